// The home folder (synchronisation folder, backing store, database and logs) on a
// small file system that fills up. Changes made while it is full (an append cut
// short, a partial copy, a folder with a file, a rename on the server) are not
// lost: once there is space and "Update" is pressed, the disk and the server
// agree, and the user was told once. What already held still holds: a first read
// without space fails and reads whole later, a copy into the full folder fails with
// ENOSPC and starts no retry loop, and the database stays sound over a restart.
// "Update" pressed while a new file's upload is between the server's answer and its
// row taking the server's id makes no second copy of it. The notice is kept as the
// desktop received it and the main page beside it as a screenshot, in English,
// German and French.
import assert from 'node:assert/strict'
import { execFile, execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { appendFile, chmod, lstat, mkdir, mkdtemp, open, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import {
  artifactsDir,
  mountsBelow,
  unmountBelowSync,
  openSignedIn,
  quitWithin,
  sleep,
  sql,
  startNotificationDaemon,
  startPrivateBus,
  startProgram,
  waitFor,
} from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Specs'
const SPACE_MIB = 48
const KiB = 1024
const LANGUAGES = {
  en: { env: { LANG: 'C.UTF-8', LANGUAGE: null }, title: 'Disk full' },
  de: { env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' }, title: 'Datenträger voll' },
  fr: { env: { LANG: 'fr_FR.UTF-8', LANGUAGE: 'fr_FR:fr' }, title: 'Disque plein' },
}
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

// Private folders as the harness makes them, with home and data (the backing store, the
// database and the log file) on a tmpfs of their own; the rest stays on the ordinary disk.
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

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `disk-full-${name}.png`) })
}

/**
 * One user's program with its home on its own small disk, signed in and through its first
 * listing, with helpers to fill and free the disk and to compare it with the server.
 */
async function session(lang) {
  const s = { lang, title: LANGUAGES[lang].title, fillerCount: 0 }
  s.dirs = await dirsOnSmallDisk()
  s.server = await startFakeServer({ fixture: FIXTURE })
  s.bus = await startPrivateBus()
  s.notifications = await startNotificationDaemon(s.bus)
  s.env = { DBUS_SESSION_BUS_ADDRESS: s.bus.address, ...LANGUAGES[lang].env }
  s.start = async (name) => {
    // Rooted at the home folder: a stop unmounts what the program mounted there, and leaves the
    // small disk (the home's parent) mounted for a restart.
    const dirs = { ...s.dirs, root: s.dirs.home }
    s.program = await startProgram({ name, server: s.server, browser: false, dirs, keepDirs: true, env: s.env })
    await openSignedIn(s.program, s.server, USER)
    await waitFor(() => s.program.page.evaluate(() => location.pathname === '/main'), {
      timeoutMs: 60_000,
      intervalMs: 500,
      what: 'the main page',
    })
    // Opening the folder asks for its listing; the first sync ends with it.
    await waitFor(() => exists(s.local('large.bin')), { timeoutMs: 60_000, what: 'the first listing' })
  }
  s.local = (...parts) => path.join(s.program.syncFolder, ROOM, ...parts)
  s.fillDir = () => path.join(s.dirs.space, 'filler')
  // Every program's output so far (they live in memory, off the small disk).
  s.earlierLogs = ''
  s.logText = () => s.earlierLogs + (s.program?.logs().text ?? '')
  s.count = (text) => s.logText().split('\n').filter((line) => line.includes(text)).length
  // A cycle on a full disk may fail; either way it has run.
  s.cycles = () => s.logText().split('\n').filter((line) => /\[SyncTrigger\] Sync cycle (completed|failed)/.test(line)).length
  s.shown = async () => (await s.notifications.log()).split('\n').filter((line) => line.includes(s.title)).length

  // Fills what is left with files of 64 KiB, then of one page, so single pages can be given back.
  s.fill = async () => {
    await mkdir(s.fillDir(), { recursive: true }).catch(() => {})
    for (const size of [64 * KiB, 4 * KiB]) {
      for (;;) {
        const file = path.join(s.fillDir(), `${size}-${s.fillerCount++}`)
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
  s.free = async (bytes) => {
    let left = bytes
    for (const name of (await readdir(s.fillDir())).sort()) {
      if (left <= 0) break
      const size = Number(name.split('-')[0])
      if (size > left && size !== 4 * KiB) continue
      await rm(path.join(s.fillDir(), name))
      left -= size
    }
  }
  s.emptyDisk = () => rm(s.fillDir(), { recursive: true, force: true })
  /**
   * Writes a small file on the full disk: frees a few pages first and, when the
   * program's own log took them before the write, frees a few more.
   */
  s.writeSmall = async (file, data) => {
    for (let attempt = 1; ; attempt++) {
      await s.free(64 * KiB)
      try {
        return await writeFile(file, data)
      } catch (error) {
        if (error.code !== 'ENOSPC' || attempt === 5) throw error
      }
    }
  }

  /** Presses "Update" once it is enabled (asking the page again and again) and waits for its cycle. */
  s.pressUpdate = async () => {
    const before = s.cycles()
    await waitFor(
      () =>
        s.program.page.evaluate(() => {
          const button = document.querySelector('[data-testid="sync-now"]')
          if (!button || button.disabled) return false
          button.click()
          return true
        }),
      { timeoutMs: 120_000, intervalMs: 500, what: '"Update" to be enabled' },
    )
    await waitFor(() => s.cycles() > before, { timeoutMs: 60_000, intervalMs: 250, what: 'the cycle "Update" started' })
  }

  /** name → { size, sha } of the files in the room's folder and below, on disk. */
  s.diskFiles = async (dir = s.local(), prefix = '') => {
    const out = {}
    for (const name of (await readdir(dir)).sort()) {
      if (name === 'desktop.ini') continue
      const full = path.join(dir, name)
      if ((await lstat(full)).isDirectory()) Object.assign(out, await s.diskFiles(full, `${prefix}${name}/`))
      else {
        const bytes = await readFile(full)
        out[`${prefix}${name}`] = { size: bytes.length, sha: sha256(bytes) }
      }
    }
    return out
  }
  s.serverFiles = () => {
    const out = {}
    const rootPath = `/${ROOM}/`
    for (const item of s.server.control.model().items) {
      if (item.status !== 'live' || item.fileState === 'DELETED' || item.type !== 'FILE' || !item.path.startsWith(rootPath)) continue
      out[item.path.slice(rootPath.length)] = { size: item.size, sha: s.server.control.contentSha256(item.id) }
    }
    // In the disk's order, so the two compare as texts.
    return Object.fromEntries(Object.entries(out).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
  }
  s.agreement = async (timeoutMs) => {
    let last
    try {
      await waitFor(
        async () => {
          last = { disk: await s.diskFiles(), server: s.serverFiles() }
          return JSON.stringify(last.disk) === JSON.stringify(last.server)
        },
        { timeoutMs, intervalMs: 500, what: 'disk and server to agree' },
      )
    } catch (error) {
      throw new Error(`${error.message}\n${JSON.stringify(last, null, 1)}`)
    }
    return last.disk
  }
  /** No conflicted copy, no temporary row left and no failed upload row. */
  s.nothingDoubled = async (what) => {
    assert.doesNotMatch(s.logText(), /conflicted copy/, `${what}: a conflicted copy was made`)
    assert.deepEqual(await sql(s.program, "SELECT id, displayName FROM node WHERE id LIKE 'TEMP%'"), [], `${what}: temporary rows`)
    const failed = await s.program.page.$$eval('[data-testid="file-transfer-center-file"]', (rows) =>
      rows.map((r) => r.textContent.replace(/\s+/g, ' ')).filter((t) => /failed|fehlgeschlagen|échoué/i.test(t)),
    )
    assert.deepEqual(failed, [], `${what}: failed upload rows`)
  }

  s.stop = async () => {
    await s.program?.stop()
    unmountBelowSync(s.dirs.root)
    await rm(s.dirs.root, { recursive: true, force: true }).catch(() => {})
    await s.bus?.stop()
    await s.server?.stop()
    assert.deepEqual(mountsBelow(s.dirs.root), [], 'nothing stays mounted')
  }

  try {
    await s.start(`disk-full.${lang}`)
    // Read once, so the append below needs no download.
    assert.equal((await readFile(s.local('log.txt'))).length, 100 * KiB)
  } catch (error) {
    process.stderr.write(`--- the program's output:\n${s.logText()}\n--- end\n`)
    await s.stop().catch(() => {})
    throw error
  }
  return s
}

describe('a full disk loses no change', { timeout: 900_000 }, () => {
  let s
  let failed = false
  /** A row whose failure prints the program's output. */
  const row = (name, body) =>
    it(name, async () => {
      try {
        await body()
      } catch (error) {
        failed = true
        throw error
      }
    })

  before(async () => {
    s = await session('en')
  })

  after(async () => {
    if (failed && s) process.stderr.write(`--- the program's output:\n${s.logText()}\n--- end\n`)
    await s?.stop()
  })

  row('a first read without space fails with EIO, leaves the placeholder, and reads whole once there is space', async () => {
    await s.fill()
    await assert.rejects(readFile(s.local('large.bin')), (error) => error.code === 'EIO')
    assert.equal((await lstat(s.local('large.bin'))).size, 2048 * KiB)
    await s.emptyDisk()
    const bytes = await readFile(s.local('large.bin'))
    assert.equal(sha256(bytes), s.server.control.contentSha256(`/${ROOM}/large.bin`))
  })

  row('changes made while the disk is full reach the server once there is space and "Update" is pressed, with one notice', async () => {
    await s.fill()
    const source = path.join(s.dirs.root, 'source.bin')
    await writeFile(source, Buffer.alloc(1024 * KiB, 7))

    // The server renames a file; the cycle that brings it runs on the full disk.
    s.server.control.rename({ item: `/${ROOM}/hello.txt`, name: 'hello-d5.txt' })
    await s.pressUpdate()

    // An append cut short: some of its 1 MiB goes in (the program's log takes freed pages too).
    await s.free(256 * KiB)
    await assert.rejects(appendFile(s.local('log.txt'), Buffer.alloc(1024 * KiB, 2)), (error) => error.code === 'ENOSPC')
    // A copy into the full folder that fails half-way with ENOSPC and is left as it is.
    await s.free(256 * KiB)
    await assert.rejects(run('cp', [source, s.local('copy.bin')]), (error) => /No space left on device/.test(error.stderr))
    assert.ok(await exists(s.local('copy.bin')), 'cp leaves its partial file')
    // A folder, and a small file in it once a page is free again.
    await mkdir(s.local('NewDir'))
    await s.writeSmall(s.local('NewDir', 'note.txt'), '0123456789')

    await s.notifications.notified(s.title, { timeoutMs: 60_000 })
    await waitFor(() => s.count('[heldChanges] Keeping') >= 2, { timeoutMs: 60_000, what: 'the changes to be kept' })
    await screenshot(s.program.page, 'while-full-en')

    // No retry loop while it stays full: a round of take-ups (one line per kept change, at most
    // four changes here) comes at most once a second, and nothing is registered again and again.
    const takenUp = s.count('[heldChanges] Taking up')
    const registrations = () =>
      s.server.control.requests({ operation: 'registerFileV2' }).length + s.server.control.requests({ operation: 'registerFile' }).length
    const registeredBefore = registrations()
    await sleep(5_000)
    const more = s.count('[heldChanges] Taking up') - takenUp
    assert.ok(more <= 6 * 4, `no retry loop on a full disk (${more} take-ups in 5 s)`)
    const registered = registrations() - registeredBefore
    assert.ok(registered <= 4, `no retry loop on a full disk (${registered} registrations in 5 s)`)

    await s.emptyDisk()
    await s.pressUpdate()
    const files = await s.agreement(60_000)
    assert.ok(files['hello-d5.txt'] && !files['hello.txt'], 'the remote rename reached the disk')
    assert.ok(files['NewDir/note.txt'], 'the folder and its file reached the server')
    assert.ok(files['copy.bin'], 'the partial copy reached the server')
    assert.ok(files['log.txt'].size > 100 * KiB, 'the append reached the server')
    await s.nothingDoubled('after the full disk')
    assert.equal(await s.shown(), 1, 'the notice was shown once')
    await writeFile(path.join(artifactsDir(), 'disk-full-notifications-en.log'), await s.notifications.log())
  })

  row('"Update" pressed while a new file is on the server and its row not yet under the server id makes no copy of it', async () => {
    // The server has taken the whole file and holds its answer: the row keeps its temporary id.
    s.server.control.fault({ route: 'POST /api/storage/v1/uploads/*/complete', stall: { at: 'response', ms: 25_000 }, times: 1 })
    await writeFile(s.local('NewDir', 'late.txt'), 'written while the answer is held\n')
    await waitFor(() => s.serverFiles()['NewDir/late.txt'], { timeoutMs: 60_000, what: 'the server to list the new file' })
    await s.pressUpdate()
    const [during] = await sql(s.program, "SELECT id FROM node WHERE displayName = 'late.txt'")
    assert.match(during?.id ?? '', /^TEMP/, 'the pass ran before the row took the server id')
    // Once the held answer comes, the upload ends as usual: the row takes the server's id.
    await waitFor(async () => (await sql(s.program, "SELECT id FROM node WHERE id LIKE 'TEMP%'")).length === 0, {
      timeoutMs: 60_000,
      intervalMs: 500,
      what: 'the row to take the server id',
    })
    const files = await s.agreement(60_000)
    assert.ok(files['NewDir/late.txt'], 'the new file is there once')
    await s.pressUpdate()
    await s.agreement(30_000)
    await s.nothingDoubled('after "Update" met the upload')
    assert.equal(
      (await sql(s.program, "SELECT id FROM node WHERE displayName = 'late.txt'")).length,
      1,
      'one row for the new file',
    )
  })

  row('a change kept while the disk is full, then a newer change of the file: taken up within 30 s of the space coming back, the newest bytes uploaded once, no failed row', () =>
    // Whatever happens, the rows after this one start with space.
    keptThenNewer().finally(() => s.emptyDisk()),
  )

  async function keptThenNewer() {
    const registrations = () =>
      [...s.server.control.requests({ operation: 'registerFileV2' }), ...s.server.control.requests({ operation: 'registerFile' })].filter(
        (r) => r.variables?.fileInput?.name === 'log.txt',
      ).length
    const keptBefore = s.count('[heldChanges] Keeping')
    const supersedes = () => s.count('[heldChanges] A newer event supersedes') + s.count('A newer local change supersedes')
    const supersededBefore = supersedes()
    await s.fill()
    // An append cut short by the full disk: the change is kept.
    await s.free(256 * KiB)
    await assert.rejects(appendFile(s.local('log.txt'), Buffer.alloc(1024 * KiB, 3)), (error) => error.code === 'ENOSPC')
    await waitFor(() => s.count('[heldChanges] Keeping') > keptBefore, { timeoutMs: 60_000, what: 'the append to be kept' })
    // A newer change of the same file, written in place, so it needs no space of the full disk.
    const handle = await open(s.local('log.txt'), 'r+')
    await handle.write(Buffer.from('the newest bytes'), 0, 16, 0)
    await handle.close()
    await waitFor(() => supersedes() > supersededBefore, { timeoutMs: 60_000, what: 'the newer change to meet the kept one' })
    const registeredBefore = registrations()
    await screenshot(s.program.page, 'kept-then-newer-en')
    // Space comes back, and nobody presses "Update".
    await s.emptyDisk()
    const freed = Date.now()
    await s.agreement(30_000)
    await waitFor(async () => (await sql(s.program, "SELECT id FROM node WHERE id LIKE 'TEMP%'")).length === 0, {
      timeoutMs: Math.max(1000, 30_000 - (Date.now() - freed)),
      intervalMs: 500,
      what: 'the row to take the server id',
    })
    assert.equal((await readFile(s.local('log.txt'))).subarray(0, 16).toString(), 'the newest bytes')
    await sleep(3000)
    assert.equal(registrations() - registeredBefore, 1, 'the newest bytes were uploaded once')
    await s.nothingDoubled('after the kept change met a newer one')
    assert.doesNotMatch(s.logText(), /promotion failed/, 'no promotion failed')
  }

  row('after a quit and a restart the database passes its integrity check and the disk still agrees with the server', async () => {
    const exit = await quitWithin(s.program, 30_000)
    assert.equal(typeof exit, 'object', `the program quits (${exit})`)
    s.earlierLogs += s.program.logs().text
    await s.program.stop()
    await s.start('disk-full.en.restart')
    assert.deepEqual(await sql(s.program, 'PRAGMA integrity_check'), [{ integrity_check: 'ok' }])
    await s.pressUpdate()
    await s.agreement(60_000)
    await s.nothingDoubled('after the restart')
  })
})

for (const lang of ['de', 'fr']) {
  describe(`(${lang}) the disk-full notice`, { timeout: 600_000 }, () => {
    let s
    let failed = false
    after(async () => {
      if (failed && s) process.stderr.write(`--- the program's output:\n${s.logText()}\n--- end\n`)
      await s?.stop()
    })

    it('is shown once in the user\'s language, and the file made meanwhile reaches the server once there is space', async () => {
      try {
        s = await session(lang)
        await s.fill()
        await mkdir(s.local('Ordner'))
        await s.writeSmall(s.local('Ordner', 'notiz.txt'), '0123456789')
        await s.notifications.notified(s.title, { timeoutMs: 60_000 })
        await screenshot(s.program.page, `while-full-${lang}`)
        await writeFile(path.join(artifactsDir(), `disk-full-notifications-${lang}.log`), await s.notifications.log())
        await s.emptyDisk()
        await s.pressUpdate()
        const files = await s.agreement(60_000)
        assert.equal(files['Ordner/notiz.txt']?.size, 10)
        assert.equal(await s.shown(), 1, 'the notice was shown once')
      } catch (error) {
        failed = true
        throw error
      }
    })
  })
}
