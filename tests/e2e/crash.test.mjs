// A kill loses no change: the program killed (as a crash, an out-of-memory killer or
// a power cut would) right after ordinary work in the folder, the mount detached and
// the program started again. Within a minute the server holds what the disk holds,
// with no conflicted copy and no failed row, and the header says "up to date" only
// then. A start that finds the synchronisation folder gone deletes nothing.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, describe, it } from 'node:test'
import { artifactsDir, failedRows, headerTitle, invokeIn, mounted, mountsBelow, sleep, startProgram, waitFor } from './harness.mjs'
import { diskTree, differences, serverTree, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const run = promisify(execFile)
const USER = 'ann'
const ROOM = 'Budget'
const UP_TO_DATE = 'Your files are up to date'
const DELAYS_MS = [200, 1_500]
const CONVERGE_MS = 60_000

const text = (name, content) => ({ type: 'file', name, content })
const folder = (name, children = []) => ({ type: 'folder', name, children })
// Each row works on its own items, one set per delay.
const itemsFor = (ms) => [
  text(`rm-${ms}.txt`, `to be removed ${ms}\n`),
  folder(`Q-${ms}`, [text('jan.csv', 'a,b\n'), text('feb.csv', 'c,d\n'), text('mar.csv', 'e,f\n')]),
  folder(`Out-${ms}`, [text('moved.txt', `moved out ${ms}\n`), text('stays.txt', 'stays\n')]),
]
const FIXTURE = {
  time: '2026-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [{ name: ROOM, roles: { [USER]: ['OWNER'] }, children: [text('keep.txt', 'kept\n'), ...DELAYS_MS.flatMap(itemsFor)] }],
}

// What a user types in the room's folder; each answers once its commands have returned.
// `gone` and `made`: paths below the room that the end state must lack and hold.
const ROWS = [
  {
    what: 'rm of a synced file',
    act: (dir, ms) => run('rm', ['--', `rm-${ms}.txt`], { cwd: dir }),
    gone: (ms) => [`/rm-${ms}.txt`],
    made: () => [],
  },
  {
    what: 'rm -r of a synced folder with files',
    act: (dir, ms) => run('rm', ['-r', '--', `Q-${ms}`], { cwd: dir }),
    gone: (ms) => [`/Q-${ms}`, `/Q-${ms}/jan.csv`],
    made: () => [],
  },
  {
    what: 'mv of a file out of its folder, then rm of it',
    act: async (dir, ms) => {
      await run('mv', ['--', `Out-${ms}/moved.txt`, `moved-${ms}.txt`], { cwd: dir })
      await run('rm', ['--', `moved-${ms}.txt`], { cwd: dir })
    },
    gone: (ms) => [`/Out-${ms}/moved.txt`, `/moved-${ms}.txt`],
    made: (ms) => [`/Out-${ms}/stays.txt`],
  },
  {
    what: 'mkdir -p a/b/c with a file in c',
    act: async (dir, ms) => {
      await run('mkdir', ['-p', '--', `new-${ms}/b/c`], { cwd: dir })
      await writeFile(path.join(dir, `new-${ms}`, 'b', 'c', 'note.txt'), `made before a kill ${ms}\n`)
    },
    gone: () => [],
    made: (ms) => [`/new-${ms}`, `/new-${ms}/b`, `/new-${ms}/b/c`, `/new-${ms}/b/c/note.txt`],
  },
]

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `crash-${name}.png`) })
}


/**
 * Waits until the server equals the disk below the room (within `limitMs` of `since`),
 * watching the header meanwhile: "up to date" while the two still differ counts as a
 * false promise unless they agree within a moment after.
 */
async function converges(program, server, what, since, limitMs) {
  const roomDir = path.join(program.syncFolder, ROOM)
  let last = []
  const promised = []
  const equal = async () => {
    last = differences(await diskTree(roomDir), serverTree(server, ROOM))
    if (last.length > 0 && (await headerTitle(program.page)) === UP_TO_DATE) promised.push({ at: Date.now(), last })
    return last.length === 0
  }
  await waitFor(equal, { timeoutMs: Math.max(1_000, limitMs - (Date.now() - since)), intervalMs: 250, what }).catch(() => {
    throw new Error(`${what}: the server differs from the disk:\n${last.join('\n')}`)
  })
  const agreed = Date.now()
  // Still equal a moment later: nothing was left to come.
  await sleep(2_000)
  assert.equal((await equal()) || last.join('\n'), true, `${what}: the trees parted again`)
  const early = promised.filter((p) => agreed - p.at > 3_000)
  assert.deepEqual(early.map((p) => p.last), [], `${what}: the header said "${UP_TO_DATE}" while changes still waited`)
  await waitFor(async () => (await headerTitle(program.page)) === UP_TO_DATE, { timeoutMs: 30_000, what: `${what}: the header up to date` })
}

describe('a kill loses no change', { timeout: 1_200_000 }, () => {
  const cleanups = []
  after(async () => {
    for (const step of cleanups.reverse()) await step().catch(() => {})
  })
  let server
  let dirs
  let program
  const logs = []

  const start = async (name) => {
    program = await startProgram({ name, server, dirs, keepDirs: true })
    dirs = program.dirs
    cleanups.push(() => program.stop())
    await signedInWithRoom(program, server, USER, ROOM)
    await waitFor(() => mounted(program), { timeoutMs: 20_000, what: 'the mount' })
    return program
  }
  // kill -9, then the mount detached (what stop() does to a program that has ended).
  const kill = async () => {
    process.kill(program.proc.pid, 'SIGKILL')
    await program.exited
    logs.push(program.logs().text)
    await program.stop()
    assert.deepEqual(mountsBelow(dirs.root), [], 'the mount is detached')
  }

  it('synchronises the room first', async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    cleanups.push(() => server.stop())
    await start('crash.first')
    const roomDir = path.join(program.syncFolder, ROOM)
    // Every folder listed, as a user who looked through them.
    for (const ms of DELAYS_MS) for (const sub of [`Q-${ms}`, `Out-${ms}`]) await readdir(path.join(roomDir, sub))
    await converges(program, server, 'the first synchronisation', Date.now(), 60_000)
    cleanups.push(() => rm(dirs.root, { recursive: true, force: true }))
  })

  for (const row of ROWS) {
    for (const ms of DELAYS_MS) {
      it(`${row.what}, killed ${ms} ms after`, async () => {
        assert.ok(program, 'the room was synchronised')
        const roomDir = path.join(program.syncFolder, ROOM)
        for (const sub of (await readdir(roomDir)).filter((n) => !n.includes('.'))) await readdir(path.join(roomDir, sub))
        await program.page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
        await row.act(roomDir, ms)
        await sleep(ms)
        await kill()

        const startedAt = Date.now()
        await start(`crash.${ROWS.indexOf(row)}.${ms}`)
        await converges(program, server, row.what, startedAt, CONVERGE_MS)
        // Converged on what the user did: nothing removed came back, nothing made went.
        const end = await diskTree(path.join(program.syncFolder, ROOM))
        assert.deepEqual(row.gone(ms).filter((p) => end.has(p)), [], 'what was removed stays removed')
        assert.deepEqual(row.made(ms).filter((p) => !end.has(p)), [], 'what was made is there')
        assert.ok(end.has('/keep.txt'))
        assert.deepEqual([...end.keys()].filter((n) => /conflicted copy/.test(n)), [], 'no conflicted copy')
        assert.doesNotMatch(program.logs().text, /conflicted copy/)
        assert.doesNotMatch(program.logs().text, /will be resolved automatically|resolved automatically/i)
        assert.deepEqual(await failedRows(program.page), [], 'no failed row')
        await screenshot(program.page, `${ROWS.indexOf(row)}-${ms}`)
      })
    }
  }

  // The server carried the creation out, its answer never came: the kit raises the item again at
  // the next start, and the server's twin of it (same name and parent, same bytes) is that item.
  const ANSWER_LOST = [
    {
      what: 'a new file whose upload the server completed',
      fault: { route: 'POST /api/storage/v1/uploads/*/complete', stall: { at: 'response' }, times: 1 },
      act: (dir) => writeFile(path.join(dir, 'answer-lost.txt'), 'made whole on the server, its answer cut by a kill\n'),
      made: ['/answer-lost.txt'],
    },
    {
      what: 'a new folder the server made, with a file below it',
      fault: { operation: 'CreateFolder', stall: { at: 'response' }, times: 1 },
      act: async (dir) => {
        await mkdir(path.join(dir, 'made-unanswered'))
        await writeFile(path.join(dir, 'made-unanswered', 'inside.txt'), 'below a folder still being created\n')
      },
      made: ['/made-unanswered', '/made-unanswered/inside.txt'],
    },
  ]
  for (const row of ANSWER_LOST) {
    it(`${row.what}, killed before its answer was recorded`, async () => {
      assert.ok(program, 'the room was synchronised')
      const roomDir = path.join(program.syncFolder, ROOM)
      await program.page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
      server.control.fault(row.fault)
      await row.act(roomDir)
      await waitFor(() => serverTree(server, ROOM).has(row.made[0]), { timeoutMs: 30_000, what: `${row.made[0]} on the server` })
      await sleep(300)
      await kill()
      server.control.restore()

      const startedAt = Date.now()
      await start(`crash.answer-lost.${ANSWER_LOST.indexOf(row)}`)
      await converges(program, server, row.what, startedAt, CONVERGE_MS)
      const end = await diskTree(roomDir)
      assert.deepEqual(row.made.filter((p) => !end.has(p)), [], 'what was made is there')
      assert.deepEqual([...end.keys()].filter((n) => /conflicted copy/.test(n)), [], 'no conflicted copy')
      assert.doesNotMatch(program.logs().text, /conflicted copy|Parent node not found/)
      assert.deepEqual(await failedRows(program.page), [], 'no failed row')
    })
  }

  // The database connection outlives the page: what the next page records must not wait on a
  // transaction the one before left open, or a kill takes it all back.
  it('a page that went away inside a transaction, then work recorded and a kill: the restart knows that work', async () => {
    assert.ok(program, 'the room was synchronised')
    const roomDir = path.join(program.syncFolder, ROOM)
    const url = await invokeIn(program.page, 'get_database_url')
    assert.ok(url.ok, url.error)
    const begun = await invokeIn(program.page, 'sql.execute', { db: url.value, query: 'BEGIN IMMEDIATE', values: [] })
    assert.ok(begun.ok, begun.error)
    await program.page.reload({ waitUntil: 'domcontentloaded' }).catch(() => {})
    await program.page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
    await mkdir(path.join(roomDir, 'after-reload'))
    await writeFile(path.join(roomDir, 'after-reload', 'kept.txt'), 'recorded after the reload\n')
    await waitFor(() => serverTree(server, ROOM).has('/after-reload/kept.txt'), { timeoutMs: 30_000, what: 'the new file on the server' })
    await waitFor(async () => (await headerTitle(program.page)) === UP_TO_DATE, { timeoutMs: 30_000, what: 'the header up to date' })
    await kill()

    const startedAt = Date.now()
    await start('crash.abandoned-transaction')
    await converges(program, server, 'work recorded after a reload', startedAt, CONVERGE_MS)
    const end = await diskTree(roomDir)
    assert.ok(end.has('/after-reload/kept.txt'))
    assert.deepEqual([...end.keys()].filter((n) => /conflicted copy/.test(n)), [], 'no conflicted copy')
    assert.doesNotMatch(program.logs().text, /conflicted copy/)
  })

  it('a start that finds the synchronisation folder removed deletes nothing on the server', async () => {
    assert.ok(program, 'the room was synchronised')
    const before = serverTree(server, ROOM)
    const since = server.control.lastRequestSeq()
    await kill()
    await rm(path.join(dirs.home, 'Vaultbays Drive'), { recursive: true, force: true })
    await start('crash.root-removed')
    await program.page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
    await program.page.click('[data-testid="sync-now"]')
    await sleep(10_000)
    const deletions = server.control.requests({ since }).filter((r) => /delete/i.test(r.operation ?? '') || r.method === 'DELETE')
    assert.ok(server.control.requests({ since }).length > 0, 'the program talked to the server')
    assert.deepEqual(deletions.map((r) => `${r.method} ${r.operation ?? r.path}`), [], 'no deletion reached the server')
    assert.deepEqual([...serverTree(server, ROOM).keys()], [...before.keys()])
    await screenshot(program.page, 'root-removed')
    for (const text of logs) assert.doesNotMatch(text, /conflicted copy/)
  })
})
