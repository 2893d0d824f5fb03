// The server address comes from the machine-wide configuration file and
// reaches the page through the `baseUrl` store before the page asks.
import assert from 'node:assert/strict'
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { describe, it } from 'node:test'
import { startProgram } from './harness.mjs'

async function machineConfig(text) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'vbd-etc-'))
  await mkdir(path.join(root, 'tavex'))
  if (text !== null) await writeFile(path.join(root, 'tavex', 'Vaultbays Drive.conf'), text)
  return root
}

describe('the server address at start-up', () => {
  const cases = [
    { what: 'a valid address, normalised', conf: 'ServerURL= HTTPS://Server.Example:443/app/ \n', stored: 'https://server.example/app' },
    { what: 'plain http refused', conf: 'ServerURL=http://server.example\n', stored: '', log: 'Failed to load config during startup: URL must start with https://' },
    { what: 'credentials refused', conf: 'ServerURL=https://user:pw@server.example\n', stored: '', log: 'Failed to load config during startup: URL must not contain credentials, a query or a fragment' },
    { what: 'no configuration file', conf: null, stored: '', log: 'Failed to load config during startup: Failed to open HKLM registry key: ' },
  ]
  for (const c of cases) {
    it(c.what, async () => {
      const etc = await machineConfig(c.conf)
      const program = await startProgram({ name: `config-${c.what.replace(/\W+/g, '-')}`, env: { XDG_CONFIG_DIRS: etc } })
      try {
        assert.deepEqual(await program.invoke('store.get', { store: 'baseUrl', key: 'value' }), { ok: true, value: c.stored })
        if (c.log) assert.ok(program.logs().text.includes(c.log), program.logs().text)
        // The password of a refused address never reaches the log.
        assert.ok(!program.logs().text.includes('user:pw'))
      } finally {
        await program.stop()
        await rm(etc, { recursive: true, force: true })
      }
    })
  }
})
