// Quitting with the synchronisation running: the process ends and its
// synchronisation folder is no longer mounted.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { after, before, describe, it } from 'node:test'
import { mountsBelow, quitWithin, sleep, startProgram, waitFor } from './harness.mjs'

/** The entries of /proc/mounts at `point`, as [source, type] ("\\040"-style escapes undone). */
function mountedAt(point) {
  const unescape = (field) => field.replace(/\\([0-7]{3})/g, (m, octal) => String.fromCharCode(parseInt(octal, 8)))
  return readFileSync('/proc/mounts', 'utf8')
    .split('\n')
    .map((line) => line.split(' '))
    .filter((fields) => fields.length > 2 && unescape(fields[1]) === point)
    .map((fields) => [unescape(fields[0]), fields[2]])
}

describe('quitting with the synchronisation running', () => {
  let program

  before(async () => {
    program = await startProgram({ name: 'quit-with-sync' })
  })
  after(async () => {
    await program?.stop()
  })

  it('mounts the synchronisation folder on start', async () => {
    const started = await program.invoke('cmd_install_and_start_sync', {})
    assert.deepEqual(started, { ok: true, value: null }, program.logs().text.slice(-4000))
    await waitFor(() => mountedAt(program.syncFolder).length === 1, { what: `a mount at ${program.syncFolder}` })
    assert.match(mountedAt(program.syncFolder)[0][1], /^fuse/)
  })

  it('the page may acknowledge a quit request, which ends nothing by itself', async () => {
    assert.deepEqual(await program.invoke('cmd_ack_quit_request', {}), { ok: true, value: null })
    await sleep(300)
    assert.equal(program.proc.exitCode, null)
    assert.equal(mountedAt(program.syncFolder).length, 1)
  })

  it('cmd_quit_app ends the process and leaves no mount behind', async () => {
    const exit = await quitWithin(program)
    assert.deepEqual(exit, { code: 0, signal: null }, program.logs().text.slice(-4000))
    assert.deepEqual(mountedAt(program.syncFolder), [])
    assert.deepEqual(mountsBelow(program.dirs.root), [])
  })
})
