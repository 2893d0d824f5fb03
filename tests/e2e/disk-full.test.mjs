// The home folder (synchronisation folder, backing store, database and logs) on a
// small file system that fills up. Changes made while it is full (an append cut
// short, a partial copy, a folder with a file, a rename on the server) are not
// lost: once there is space and "Update" is pressed, the disk and the server
// agree, and the user was told once. What already held still holds: a first read
// without space fails and reads whole later, a failed copy starts no retry loop,
// and the database stays sound.
import assert from 'node:assert/strict'
import { execFile, execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { appendFile, chmod, lstat, mkdir, mkdtemp, readFile, readdir, rm, statfs, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { APP_URL, mountsBelow, sleep, sql, startNotificationDaemon, startPrivateBus, startProgram, storeSignIn, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Specs'
const SPACE_MIB = 48
const NOTICE_TITLE = 'Disk full'
const KiB = 1024
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')
// Never a synchronous call on the mount: it would hold this process, and with it the server
// stand-in the program is waiting for.
const exists = (file) => lstat(file).then(() => true, () => false)
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [
        { type: 'file', name: 'hello.txt', content: 'hello\n' },
        { type: 'file', name: 'log.txt', size: 100 * KiB },
        { type: 'file', name: 'large.bin', size: 2048 * KiB },
      ],
    },
  ],
}

// Private folders as the harness makes them, with home and data (where the database and
// the log file live) on a tmpfs of their own; the rest stays on the ordinary disk.
async function dirsOnSmallDisk() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'vbd-e2e-full-'))
  const space = path.join(root, 'space')
  await mkdir(space)
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${SPACE_MIB}m`, 'tmpfs', space])
  const dirs = {
    root,
    space,
    home: path.join(space, 'home'),
    data: path.join(space, 'data'),
    config: path.join(root, 'config'),
    state: path.join(root, 'state'),
    cache: path.join(root, 'cache'),
    runtime: path.join(root, 'runtime'),
  }
  for (const [name, dir] of Object.entries(dirs)) if (name !== 'root' && name !== 'space') await mkdir(dir, { recursive: true })
  await chmod(dirs.runtime, 0o700)
  return dirs
}

function unmountAll(root) {
  for (const point of mountsBelow(root)) {
    try {
      execFileSync('fusermount3', ['-u', '-z', point], { stdio: 'ignore', timeout: 5_000 })
    } catch {
      try {
        execFileSync('umount', ['-l', point], { stdio: 'ignore', timeout: 5_000 })
      } catch {
        // Reported by the check in after().
      }
    }
  }
}

describe('a full disk loses no change', { timeout: 600_000 }, () => {
  let server
  let bus
  let notifications
  let program
  let dirs
  let fillerCount = 0

  const local = (...parts) => path.join(program.syncFolder, ROOM, ...parts)
  const fillDir = () => path.join(dirs.space, 'filler')
  const logText = () => program?.logs().text ?? ''
  const count = (text) => logText().split('\n').filter((line) => line.includes(text)).length
  // A cycle on a full disk may fail; either way it has run.
  const cycles = () => logText().split('\n').filter((line) => /\[SyncTrigger\] Sync cycle (completed|failed)/.test(line)).length
  let failed = false
  /** A row whose failure prints the program's output, which lives in memory, off the small disk. */
  const row = (name, body) =>
    it(name, async () => {
      try {
        await body()
      } catch (error) {
        failed = true
        throw error
      }
    })

  // Fills what is left with files of 64 KiB, then of one page, so single pages can be given back.
  async function fill() {
    await mkdir(fillDir(), { recursive: true }).catch(() => {})
    for (const size of [64 * KiB, 4 * KiB]) {
      for (;;) {
        const file = path.join(fillDir(), `${size}-${fillerCount++}`)
        try {
          await writeFile(file, Buffer.alloc(size, 1))
        } catch (error) {
          if (error.code !== 'ENOSPC') throw error
          await rm(file, { force: true })
          break
        }
      }
    }
  }

  /** Gives back `bytes` of the filler (in whole filler files). */
  async function free(bytes) {
    let left = bytes
    for (const name of (await readdir(fillDir())).sort()) {
      if (left <= 0) break
      const size = Number(name.split('-')[0])
      if (size > left && size !== 4 * KiB) continue
      await rm(path.join(fillDir(), name))
      left -= size
    }
  }

  /** Presses "Update" once it is enabled (asking the page again and again) and waits for its cycle. */
  async function pressUpdate() {
    const before = cycles()
    await waitFor(
      () =>
        program.page.evaluate(() => {
          const button = document.querySelector('[data-testid="sync-now"]')
          if (!button || button.disabled) return false
          button.click()
          return true
        }),
      { timeoutMs: 120_000, intervalMs: 500, what: '"Update" to be enabled' },
    )
    await waitFor(() => cycles() > before, { timeoutMs: 60_000, intervalMs: 250, what: 'the cycle "Update" started' })
  }

  /** name → { size, sha } of the files directly in the room's folder and one level below, on disk. */
  async function diskFiles(dir = local(), prefix = '') {
    const out = {}
    for (const name of (await readdir(dir)).sort()) {
      if (name === 'desktop.ini') continue
      const full = path.join(dir, name)
      if ((await lstat(full)).isDirectory()) Object.assign(out, await diskFiles(full, `${prefix}${name}/`))
      else {
        const bytes = await readFile(full)
        out[`${prefix}${name}`] = { size: bytes.length, sha: sha256(bytes) }
      }
    }
    return out
  }

  function serverFiles() {
    const out = {}
    const rootPath = `/${ROOM}/`
    for (const item of server.control.model().items) {
      if (item.status !== 'live' || item.fileState === 'DELETED' || item.type !== 'FILE' || !item.path.startsWith(rootPath)) continue
      out[item.path.slice(rootPath.length)] = { size: item.size, sha: server.control.contentSha256(item.id) }
    }
    // In the disk's order, so the two compare as texts.
    return Object.fromEntries(Object.entries(out).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
  }

  async function agreement(timeoutMs) {
    let last
    try {
      await waitFor(
        async () => {
          last = { disk: await diskFiles(), server: serverFiles() }
          return JSON.stringify(last.disk) === JSON.stringify(last.server)
        },
        { timeoutMs, intervalMs: 500, what: 'disk and server to agree' },
      )
    } catch (error) {
      throw new Error(`${error.message}\n${JSON.stringify(last, null, 1)}`)
    }
    return last.disk
  }

  before(async () => {
    try {
      await setUp()
    } catch (error) {
      failed = true
      throw error
    }
  })

  async function setUp() {
    dirs = await dirsOnSmallDisk()
    server = await startFakeServer({ fixture: FIXTURE })
    bus = await startPrivateBus()
    notifications = await startNotificationDaemon(bus)
    program = await startProgram({
      name: 'disk-full',
      server,
      browser: false,
      dirs,
      env: { DBUS_SESSION_BUS_ADDRESS: bus.address, LANG: 'C', LANGUAGE: null },
    })
    // Arriving signed in, the page shows the main page (with "Update") and starts the engine.
    await storeSignIn(program, server, USER)
    await program.page.goto(APP_URL, { timeout: 60_000 })
    await waitFor(() => program.page.evaluate(() => location.pathname === '/main'), { timeoutMs: 60_000, intervalMs: 500, what: 'the main page' })
    await waitFor(() => exists(local('large.bin')), { timeoutMs: 60_000, what: 'the first listing' })
    // Read once, so the append below needs no download.
    assert.equal((await readFile(local('log.txt'))).length, 100 * KiB)
  }

  after(async () => {
    await program?.stop()
    if (dirs) {
      unmountAll(dirs.root)
      await rm(dirs.root, { recursive: true, force: true }).catch(() => {})
    }
    await bus?.stop()
    await server?.stop()
    if (failed) process.stderr.write(`--- the program's output:\n${logText()}\n--- end\n`)
    if (dirs) assert.deepEqual(mountsBelow(dirs.root), [], 'nothing stays mounted')
  })

  row('a first read without space fails, leaves the placeholder, and reads whole once there is space', async () => {
    await fill()
    await assert.rejects(readFile(local('large.bin')), (error) => error.code === 'EIO')
    assert.equal((await lstat(local('large.bin'))).size, 2048 * KiB)
    await rm(fillDir(), { recursive: true })
    const bytes = await readFile(local('large.bin'))
    assert.equal(sha256(bytes), server.control.contentSha256(`/${ROOM}/large.bin`))
  })

  row('changes made while the disk is full reach the server once there is space and "Update" is pressed, with one notice', async () => {
    await fill()
    const source = path.join(dirs.root, 'source.bin')
    await writeFile(source, Buffer.alloc(1024 * KiB, 7))

    // The server renames a file; the cycle that brings it runs on the full disk.
    server.control.rename({ item: `/${ROOM}/hello.txt`, name: 'hello-d5.txt' })
    await pressUpdate()

    // An append cut short: some of its 1 MiB goes in (the program's log takes freed pages too).
    await free(256 * KiB)
    await assert.rejects(appendFile(local('log.txt'), Buffer.alloc(1024 * KiB, 2)), (error) => error.code === 'ENOSPC')
    // A copy that fails half-way and is left as it is.
    await free(256 * KiB)
    await assert.rejects(run('cp', [source, local('copy.bin')]))
    assert.ok(await exists(local('copy.bin')), 'cp leaves its partial file')
    // A folder, and a small file in it once a page is free again.
    await mkdir(local('NewDir'))
    await free(64 * KiB)
    await writeFile(local('NewDir', 'note.txt'), '0123456789')

    await notifications.notified(NOTICE_TITLE, { timeoutMs: 60_000 })
    await waitFor(() => count('[heldChanges] Keeping') >= 2, { timeoutMs: 60_000, what: 'the changes to be kept' })

    // No retry loop while it stays full: a round of take-ups (one line per kept change, at most
    // four changes here) comes at most once a second.
    const takenUp = count('[heldChanges] Taking up')
    await sleep(5_000)
    const more = count('[heldChanges] Taking up') - takenUp
    assert.ok(more <= 6 * 4, `no retry loop on a full disk (${more} take-ups in 5 s)`)

    await rm(fillDir(), { recursive: true })
    await pressUpdate()
    const files = await agreement(60_000)
    assert.ok(files['hello-d5.txt'] && !files['hello.txt'], 'the remote rename reached the disk')
    assert.ok(files['NewDir/note.txt'], 'the folder and its file reached the server')
    assert.ok(files['copy.bin'], 'the partial copy reached the server')
    assert.ok(files['log.txt'].size > 100 * KiB, 'the append reached the server')

    const shown = (await notifications.log()).split('\n').filter((line) => line.includes(NOTICE_TITLE)).length
    assert.equal(shown, 1, 'the notice was shown once')
  })

  row('the database stays sound', async () => {
    assert.deepEqual(await sql(program, 'PRAGMA integrity_check'), [{ integrity_check: 'ok' }])
  })
})
