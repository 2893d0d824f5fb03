// A server that stops answering, as a half-open connection does after a laptop
// slept or the network changed: requests it holds end on their own, the engine
// goes on by itself, and what was made in the folder meanwhile reaches the
// server once it answers again. Quitting while the server cannot be reached at
// all ends the program within 10 s with no mount left.
import assert from 'node:assert/strict'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, listTree, mountsBelow, openSignedIn, quitWithin, sleep, startProgram, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const USER = 'ann'
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: 'Projects',
      roles: { [USER]: ['OWNER'] },
      children: [{ type: 'file', name: 'readme.txt', content: 'readme\n' }],
    },
  ],
}

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `silent-server-${name}.png`) })
}

describe('a server that stops answering', () => {
  let server
  let program

  const updateEnabled = () =>
    program.page.evaluate(() => {
      const button = document.querySelector('[data-testid="sync-now"]')
      return Boolean(button) && !button.disabled
    })
  const cycles = () =>
    program.logs().text.split('\n').filter((l) => l.includes('[SyncTrigger] Sync cycle completed successfully')).length
  const onServer = (ref) => server.control.item(ref)

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'silent-server', server, env: { LANG: 'C.UTF-8', LANGUAGE: null } })
    await openSignedIn(program, server, USER)
    // Listing every folder completes the first synchronisation.
    await waitFor(async () => (await listTree(program.syncFolder).catch(() => [])).includes('/Projects/readme.txt'), {
      timeoutMs: 30_000,
      what: 'the first listing',
    })
    await waitFor(updateEnabled, { timeoutMs: 60_000, what: '"Update" after the first synchronisation' })
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  it('three GraphQL requests held for 10 minutes end on their own; a folder and file made meanwhile reach the server and "Update" works again', async () => {
    // The first three GraphQL requests, whatever they are: the reconciliation's query, the
    // folder's creation (whose answer is then lost) and whatever follows.
    const held = server.control.fault({ route: 'POST /graphql', stall: { at: 'request', ms: 600_000 }, times: 3 })
    const since = server.control.lastRequestSeq()
    await program.page.click('[data-testid="sync-now"]')
    await waitFor(() => server.control.requests({ since, path: '/graphql' }).some((r) => r.fault === held.id), {
      what: 'the first request held',
    })

    const started = Date.now()
    await mkdir(path.join(program.syncFolder, 'Projects', 'Made while silent'))
    await writeFile(path.join(program.syncFolder, 'Projects', 'Made while silent', 'note.txt'), 'written while silent\n')
    await screenshot(program.page, 'held')

    await waitFor(
      () => onServer('/Projects/Made while silent/note.txt') !== null &&
        server.control.content('/Projects/Made while silent/note.txt').toString() === 'written while silent\n',
      { timeoutMs: 180_000, intervalMs: 1000, what: 'the folder and the file on the server' },
    )
    const took = Date.now() - started
    assert.equal(onServer('/Projects/Made while silent').type, 'FOLDER')

    // The reconciliation ends once its last held request was given up.
    await waitFor(updateEnabled, { timeoutMs: 180_000, intervalMs: 1000, what: '"Update" enabled again' })
    const graphql = server.control.requests({ since, path: '/graphql' })
    const stalled = graphql.filter((r) => r.fault === held.id)
    assert.equal(stalled.length, 3, JSON.stringify(graphql.map((r) => [r.operation, r.outcome])))
    // Each ended because the program gave it up, long before the server would have answered.
    for (const r of stalled) assert.equal(r.outcome, 'aborted', JSON.stringify(r))
    process.stdout.write(`# "Update" enabled again ${Math.round((Date.now() - started) / 1000)} s after the stall began\n`)
    const before = cycles()
    await program.page.click('[data-testid="sync-now"]')
    await waitFor(() => cycles() > before, { timeoutMs: 60_000, what: 'a completed cycle after "Update"' })
    await waitFor(updateEnabled, { timeoutMs: 30_000, what: '"Update" enabled after the cycle' })
    await screenshot(program.page, 'answering-again')
    process.stdout.write(`# reached the server ${Math.round(took / 1000)} s after they were made\n`)
  })

  it('quitting while the server cannot be reached ends within 10 s and leaves no mount', async () => {
    // A part upload held by the server, then nothing answers at all: the quit cancels the
    // part, whose session abort then meets a server that accepts and never answers.
    const since = server.control.lastRequestSeq()
    server.control.fault({ route: 'PUT /api/storage/v1/uploads/*/parts/*', stall: { at: 'request' } })
    await writeFile(path.join(program.syncFolder, 'Projects', 'unsent.txt'), 'never arrives\n')
    await waitFor(() => server.control.requests({ since, method: 'PUT' }).some((r) => r.outcome === 'pending'), {
      timeoutMs: 30_000,
      what: 'the part upload held by the server',
    })
    server.control.unreachable({ mode: 'blackhole' })
    // A reconciliation waits on the server as well.
    if (await updateEnabled()) await program.page.click('[data-testid="sync-now"]')
    await sleep(2000)

    const started = Date.now()
    const exit = await quitWithin(program)
    assert.deepEqual(exit, { code: 0, signal: null }, program.logs().text.slice(-4000))
    process.stdout.write(`# the quit took ${Date.now() - started} ms\n`)
    assert.deepEqual(mountsBelow(program.dirs.root), [])
    assert.match(program.logs().text, /Cancelled 1 upload\(s\) for the quit/)
    server.control.restore()
  })
})
