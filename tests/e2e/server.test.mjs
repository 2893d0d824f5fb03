// The web view talks to the server stand-in over HTTPS when its test CA is the
// program's extra trusted authority, and refuses it otherwise.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { startFakeServer } from '../fake-server/dist/index.js'
import { startProgram } from './harness.mjs'

function fetchFromPage(page, url) {
  return page.evaluate(async (url) => {
    try {
      const res = await fetch(url)
      return { ok: true, status: res.status }
    } catch (err) {
      return { ok: false, error: String(err) }
    }
  }, url)
}

describe('the server stand-in from the web view', () => {
  let server

  before(async () => {
    server = await startFakeServer({ fixture: new URL('../fake-server/fixtures/demo.json', import.meta.url).pathname })
  })
  after(async () => {
    await server?.stop()
  })

  it('is reached when its CA is trusted through the setting', async () => {
    const program = await startProgram({ name: 'trusted-ca', env: { VAULTBAYS_DRIVE_EXTRA_CA_FILE: server.caFile } })
    try {
      const answer = await fetchFromPage(program.page, `${server.url}/api/2/config/profile`)
      assert.deepEqual(answer, { ok: true, status: 200 })
    } finally {
      await program.stop()
    }
  })

  it('is refused without that setting: verification is never switched off', async () => {
    const program = await startProgram({ name: 'untrusted-ca' })
    try {
      const answer = await fetchFromPage(program.page, `${server.url}/api/2/config/profile`)
      assert.equal(answer.ok, false, JSON.stringify(answer))
    } finally {
      await program.stop()
    }
  })
})
