// One copy per user: a second start hands its arguments to the running one,
// which passes deep links to the page, and registers the URL scheme.
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { runProgramToExit, startProgram, waitFor } from './harness.mjs'

describe('a second start', () => {
  let program

  before(async () => {
    program = await startProgram({ name: 'single-instance' })
    // Collect what the page hears on both deep-link events.
    await program.page.evaluate(async () => {
      window.__heard = []
      for (const name of ['deep-link://new-url', 'deep-link']) {
        await window.__vaultbaysBridge.listen(name, (e) => window.__heard.push({ name: e.event, payload: e.payload }))
      }
    })
  })
  after(async () => {
    await program?.stop()
  })

  it('hands a sign-in link over, ends with code 0, and the page receives the link unchanged', async () => {
    const link = 'vaultbays-drive://callback?code=secret-code&state=secret-state'
    const second = await runProgramToExit([link], {}, { dirs: program.dirs, timeoutMs: 20_000 })
    assert.equal(second.code, 0, second.stderr)
    const heard = await waitFor(
      async () => {
        const h = await program.page.evaluate(() => window.__heard)
        return h.length >= 2 ? h : null
      },
      { what: 'deep-link events' },
    )
    assert.deepEqual(
      heard.find((e) => e.name === 'deep-link://new-url'),
      { name: 'deep-link://new-url', payload: [link] },
    )
    assert.deepEqual(heard.find((e) => e.name === 'deep-link'), { name: 'deep-link', payload: link })
    const current = await program.invoke('deep_link.get_current', {})
    assert.deepEqual(current, { ok: true, value: [link] })
    // The sign-in code and state never reach the log.
    const text = program.logs().text
    assert.ok(!text.includes('secret-code') && !text.includes('secret-state'), 'query logged')
    assert.ok(text.includes('Handling deep link from single instance: vaultbays-drive://callback'), text)
  })

  it('without arguments only hands over and ends; nothing is sent to the page', async () => {
    await program.page.evaluate(() => {
      window.__heard = []
    })
    const second = await runProgramToExit([], {}, { dirs: program.dirs, timeoutMs: 20_000 })
    assert.equal(second.code, 0, second.stderr)
    assert.deepEqual(await program.page.evaluate(() => window.__heard), [])
    assert.equal(program.proc.exitCode, null, 'the first copy ended')
  })

  it('registers the URL scheme with the desktop at start-up', async () => {
    const desktop = await readFile(path.join(program.dirs.data, 'applications/vaultbays-drive.desktop'), 'utf8')
    assert.match(desktop, /^MimeType=x-scheme-handler\/vaultbays-drive;$/m)
    assert.match(desktop, /^Exec=".*vaultbays-drive" %u$/m)
    const mimeapps = await readFile(path.join(program.dirs.config, 'mimeapps.list'), 'utf8')
    assert.match(mimeapps, /^\[Default Applications\]$/m)
    assert.match(mimeapps, /^x-scheme-handler\/vaultbays-drive=vaultbays-drive\.desktop$/m)
  })
})
