// A quit loses no change: a rename, a move, a deletion, a new file or an
// overwrite made in the room's folder, followed at once (0 s, 0.5 s) by Quit
// from the tray menu, while the server is slow to answer. Where uploads still run the program asks first and the
// user agrees. After the next start the server holds, within a minute, what the
// disk holds: nothing is put back on disk, nothing made is gone, no row failed.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { after, describe, it } from 'node:test'
import { artifactsDir, exitWithin, failedRows, mounted, mountsBelow, sleep, startPrivateBus, startProgram, startTrayHost, waitFor, windowsNamed } from './harness.mjs'
import { diskTree, differences, serverTree, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const here = path.dirname(fileURLToPath(import.meta.url))
const PYTHON = process.env.VBD_PYTHON || '/usr/bin/python3'
const run = promisify(execFile)
const desk = (...args) => run(PYTHON, [path.join(here, 'x11desk.py'), ...args], { timeout: 15_000 })

const USER = 'ann'
const ROOM = 'Ledger'
const DELAYS_MS = [0, 500]
const CONVERGE_MS = 60_000
const EXIT_QUESTION = 'Uploads in progress'

const text = (name, content) => ({ type: 'file', name, content })
const folder = (name, children = []) => ({ type: 'folder', name, children })
// Each row works on its own items, one set per delay.
const itemsFor = (ms) => [
  text(`ren-${ms}.txt`, `renamed ${ms}\n`),
  folder(`RenF-${ms}`, [text('inside.txt', 'inside\n')]),
  folder(`Src-${ms}`, [text('moved.txt', `moved ${ms}\n`), text('moved 2.txt', `moved too ${ms}\n`), text('stays.txt', 'stays\n')]),
  folder(`Dst-${ms}`),
  text(`rm-${ms}.txt`, `removed ${ms}\n`),
  text(`rm2-${ms}.txt`, `removed too ${ms}\n`),
  text(`over-${ms}.txt`, `old content ${ms}\n`),
]
const FIXTURE = {
  time: '2026-03-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [{ name: ROOM, roles: { [USER]: ['OWNER'] }, children: [text('keep.txt', 'kept\n'), ...DELAYS_MS.flatMap(itemsFor)] }],
}

const NEW_CONTENT = (ms) => `new content ${ms}\n`.repeat(4096)

// `gone`: paths below the room the end state must lack; `made`: paths it must hold, with their content where given.
const ROWS = [
  {
    what: 'mv renaming a file and a folder',
    act: async (dir, ms) => {
      await run('mv', ['--', `ren-${ms}.txt`, `ren-${ms} new.txt`], { cwd: dir })
      await run('mv', ['--', `RenF-${ms}`, `RenF-${ms} new`], { cwd: dir })
    },
    gone: (ms) => [`/ren-${ms}.txt`, `/RenF-${ms}`],
    made: (ms) => ({ [`/ren-${ms} new.txt`]: `renamed ${ms}\n`, [`/RenF-${ms} new/inside.txt`]: 'inside\n' }),
  },
  {
    what: 'mv of two files into another folder',
    act: (dir, ms) => run('mv', ['--', `Src-${ms}/moved.txt`, `Src-${ms}/moved 2.txt`, `Dst-${ms}/`], { cwd: dir }),
    gone: (ms) => [`/Src-${ms}/moved.txt`, `/Src-${ms}/moved 2.txt`],
    made: (ms) => ({ [`/Dst-${ms}/moved.txt`]: `moved ${ms}\n`, [`/Dst-${ms}/moved 2.txt`]: `moved too ${ms}\n`, [`/Src-${ms}/stays.txt`]: 'stays\n' }),
  },
  {
    what: 'rm of two synced files',
    act: (dir, ms) => run('rm', ['--', `rm-${ms}.txt`, `rm2-${ms}.txt`], { cwd: dir }),
    gone: (ms) => [`/rm-${ms}.txt`, `/rm2-${ms}.txt`],
    made: () => ({}),
  },
  {
    what: 'a new file',
    act: (dir, ms) => writeFile(path.join(dir, `new-${ms}.txt`), NEW_CONTENT(ms)),
    gone: () => [],
    made: (ms) => ({ [`/new-${ms}.txt`]: NEW_CONTENT(ms) }),
  },
  {
    what: 'an overwrite of a synced file',
    act: (dir, ms) => writeFile(path.join(dir, `over-${ms}.txt`), NEW_CONTENT(ms)),
    gone: () => [],
    made: (ms) => ({ [`/over-${ms}.txt`]: NEW_CONTENT(ms) }),
  },
]

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `quit-changes-${name}.png`) })
}


/** Waits until the server equals the disk below the room and still does a moment later. */
async function converges(program, server, what, since, limitMs) {
  const roomDir = path.join(program.syncFolder, ROOM)
  let last = []
  const equal = async () => {
    last = differences(await diskTree(roomDir), serverTree(server, ROOM))
    return last.length === 0
  }
  await waitFor(equal, { timeoutMs: Math.max(1_000, limitMs - (Date.now() - since)), intervalMs: 250, what }).catch(() => {
    throw new Error(`${what}: the server differs from the disk:\n${last.join('\n')}`)
  })
  await sleep(2_000)
  assert.equal((await equal()) || last.join('\n'), true, `${what}: the trees parted again`)
}

describe('a quit loses no change', { timeout: 1_500_000 }, () => {
  const cleanups = []
  after(async () => {
    for (const step of cleanups.reverse()) await step().catch(() => {})
  })
  let server
  let dirs
  let program
  let bus
  let tray

  const start = async (name) => {
    const before = tray.items.length
    program = await startProgram({ name, server, dirs, keepDirs: true, env: { DBUS_SESSION_BUS_ADDRESS: bus.address, LANG: 'C', LANGUAGE: null } })
    dirs = program.dirs
    cleanups.push(() => program.stop())
    await signedInWithRoom(program, server, USER, ROOM)
    await waitFor(() => mounted(program), { timeoutMs: 20_000, what: 'the mount' })
    await waitFor(() => tray.items.length > before, { timeoutMs: 20_000, what: 'the tray item to register with the host' })
    return program
  }

  // Quit from the tray menu, as the user does it; agreed to where uploads still run.
  const quit = async () => {
    await tray.menu('Quit', 'click')
    const ended = program.exited.then(() => true)
    const asked = waitFor(async () => (await windowsNamed(EXIT_QUESTION)).some((w) => w.map_state === 'viewable'), {
      timeoutMs: 20_000,
      intervalMs: 50,
      what: 'the quit question',
    }).then(
      () => false,
      () => true,
    )
    if (!(await Promise.race([ended, asked]))) await desk('key', EXIT_QUESTION, 'Return')
    const exit = await exitWithin(program, 20_000)
    assert.deepEqual(exit, { code: 0, signal: null }, program.logs().text.slice(-4000))
    await program.stop()
    assert.deepEqual(mountsBelow(dirs.root), [], 'the mount is gone')
  }

  it('synchronises the room first', async () => {
    bus = await startPrivateBus()
    cleanups.push(() => bus.stop())
    tray = await startTrayHost(bus)
    server = await startFakeServer({ fixture: FIXTURE })
    cleanups.push(() => server.stop())
    await start('quit-changes.first')
    const roomDir = path.join(program.syncFolder, ROOM)
    for (const name of await readdir(roomDir)) if (!name.includes('.')) await readdir(path.join(roomDir, name))
    await converges(program, server, 'the first synchronisation', Date.now(), 60_000)
    cleanups.push(() => rm(dirs.root, { recursive: true, force: true }))
  })

  for (const row of ROWS) {
    for (const ms of DELAYS_MS) {
      it(`${row.what}, quit ${ms} ms after`, async () => {
        assert.ok(program, 'the room was synchronised')
        const roomDir = path.join(program.syncFolder, ROOM)
        for (const name of await readdir(roomDir)) if (!name.includes('.')) await readdir(path.join(roomDir, name))
        await program.page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
        // A server slow to answer the read each change starts with: the first change is on its way at
        // the quit, the second still waits behind it.
        const slow = server.control.fault({ operation: 'dataroomContentItem', latencyMs: 1_500 })
        try {
          await row.act(roomDir, ms)
          if (ms > 0) await sleep(ms)
          await quit()
        } finally {
          server.control.removeFault(slow.id)
        }

        const startedAt = Date.now()
        await start(`quit-changes.${ROWS.indexOf(row)}.${ms}`)
        await converges(program, server, row.what, startedAt, CONVERGE_MS)
        // Converged on what the user did: nothing removed came back, nothing made went.
        const end = await diskTree(path.join(program.syncFolder, ROOM))
        assert.deepEqual(row.gone(ms).filter((p) => end.has(p)), [], 'what was removed or renamed stays so')
        const made = row.made(ms)
        assert.deepEqual(Object.keys(made).filter((p) => !end.has(p)), [], 'what was made is there')
        for (const [ref, content] of Object.entries(made))
          assert.equal(await readFile(path.join(program.syncFolder, ROOM, ref), 'utf8'), content, `${ref} holds what was written`)
        assert.ok(end.has('/keep.txt'))
        assert.deepEqual([...end.keys()].filter((n) => /conflicted copy/.test(n)), [], 'no conflicted copy')
        assert.deepEqual(await failedRows(program.page), [], 'no failed row')
        await screenshot(program.page, `${ROWS.indexOf(row)}-${ms}`)
      })
    }
  }
})
