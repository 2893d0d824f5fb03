// A large tree another user made on the server, opened while the reconciliation that
// "Sync now" started still runs: a folder the program knew but never opened gets 5 000
// files, and a new tree of 20 000 items appears beside it. `ls -l` of the one and `find`
// of the other, at once, meet the pass on its way; the disk then holds exactly what the
// server holds (paths, types, sizes), nothing under a conflict name, no notification,
// and each folder's content pages were asked once.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { lstat, mkdir, readdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import {
  artifactsDir,
  sql,
  startNotificationDaemon,
  startPrivateBus,
  startProgram,
  startSyncEngine,
  startTrayHost,
  waitFor,
} from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Projects'
const pad = (n, width = 4) => String(n).padStart(width, '0')
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      createdAt: '2023-05-01T00:00:00Z',
      roles: { [USER]: ['OWNER'] },
      children: [
        { type: 'folder', name: 'area-09', children: [] },
        { type: 'file', name: 'readme.txt', content: 'read me\n' },
      ],
    },
  ],
}
// Sizes from 0 bytes up, so that empty files are among them.
const files = (count, prefix) => Array.from({ length: count }, (_, i) => ({ type: 'file', name: `${prefix}-${pad(i)}.txt`, size: i % 97 }))
const AREA_FILES = files(5000, 'entry')
// 20 + 200 folders and 19 800 files: 20 020 items.
const TREE = {
  type: 'folder',
  name: 'tree',
  children: Array.from({ length: 20 }, (_, f) => ({
    type: 'folder',
    name: `part-${pad(f, 2)}`,
    children: Array.from({ length: 10 }, (_, s) => ({ type: 'folder', name: `sub-${pad(s, 2)}`, children: files(99, 'file') })),
  })),
}

/** What `find -printf '%y %s %P'` prints below `dir`, as path → "d" or "f <size>". */
function parseFind(stdout) {
  const out = new Map()
  for (const line of stdout.split('\n')) {
    if (line === '') continue
    const [type, size, ...rest] = line.split(' ')
    const ref = rest.join(' ')
    if (ref === '') continue
    out.set(`/${ref}`, type === 'd' ? 'd' : `f ${size}`)
  }
  return out
}

/** The server's live items below `/ROOM/<below>`, in the same form. */
function serverItems(server, below = '') {
  const top = `/${ROOM}${below}`
  const out = new Map()
  for (const item of server.control.model().items) {
    if (item.status !== 'live' || item.fileState === 'DELETED' || !item.path.startsWith(`${top}/`)) continue
    out.set(item.path.slice(top.length), item.type === 'FOLDER' ? 'd' : `f ${item.size}`)
  }
  return out
}

function differences(disk, remote) {
  const lines = []
  for (const [ref, what] of disk) if (remote.get(ref) !== what) lines.push(`disk ${ref}: ${what}; server: ${remote.get(ref) ?? 'none'}`)
  for (const [ref, what] of remote) if (!disk.has(ref)) lines.push(`server only ${ref}: ${what}`)
  return lines
}

async function find(dir) {
  const { stdout } = await run('find', [dir, '-printf', '%y %s %P\\n'], { maxBuffer: 64 * 1024 * 1024 })
  return stdout
}

async function keep(name, text) {
  await mkdir(artifactsDir(), { recursive: true })
  await writeFile(path.join(artifactsDir(), name), text)
}

describe('a large tree made on the server, opened while a pass runs', () => {
  let server
  let bus
  let tray
  let program
  let notifications

  const cycles = () => program.logs().text.split('\n').filter((l) => l.includes('[SyncTrigger] Sync cycle completed successfully')).length

  async function clickSyncNow() {
    await waitFor(() => tray.menu('Sync Now', 'read'), { timeoutMs: 30_000, what: '"Sync Now" to be enabled' })
    await tray.menu('Sync Now', 'click')
  }

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    bus = await startPrivateBus()
    notifications = await startNotificationDaemon(bus)
    tray = await startTrayHost(bus)
    program = await startProgram({
      name: 'large-trees',
      server,
      browser: false,
      env: { DBUS_SESSION_BUS_ADDRESS: bus.address, LANG: 'C', LANGUAGE: null },
    })
    await waitFor(() => tray.items.length > 0, { what: 'the tray item to register' })
    await startSyncEngine(program, server, USER)
    // The room is listed; area-09 is known to the program but never opened.
    const roomDir = path.join(program.syncFolder, ROOM)
    await waitFor(async () => (await readdir(roomDir).catch(() => [])).includes('area-09'), { timeoutMs: 30_000, what: 'the room listed' })
  })

  after(async () => {
    await program?.stop()
    await bus?.stop()
    await server?.stop()
  })

  it('ls -l and find at once as "Sync now" runs: the disk equals the server, no conflicted copy, no notice, each page asked once', async () => {
    const c = server.control
    const roomDir = path.join(program.syncFolder, ROOM)
    const area = c.find(`/${ROOM}/area-09`).id
    // The room's listing reads area-09 ahead; that read belongs to before the change.
    await waitFor(() => c.requests({ operation: 'getContent' }).some((r) => r.variables?.parentId === area), { what: 'area-09 read ahead' })
    c.createTree({ parent: `/${ROOM}/area-09`, children: AREA_FILES })
    c.createTree({ parent: `/${ROOM}`, children: [TREE] })
    const since = c.lastRequestSeq()
    const noticesBefore = (await notifications.log()).length
    const before = cycles()

    await clickSyncNow()
    // At once: as soon as the pass has made the new tree's folder.
    await waitFor(async () => (await readdir(roomDir)).includes('tree'), { timeoutMs: 30_000, intervalMs: 20, what: 'the new tree on disk' })
    const [ls, found] = await Promise.all([
      run('ls', ['-l', path.join(roomDir, 'area-09')], { maxBuffer: 16 * 1024 * 1024 }).then((r) => r.stdout),
      find(path.join(roomDir, 'tree')),
    ])
    await keep('large-trees.ls-l.txt', ls)
    await keep('large-trees.find.txt', found)
    await waitFor(() => cycles() > before, { timeoutMs: 180_000, what: 'the pass to end' })
    const pagesUntil = c.lastRequestSeq()

    // What the two commands saw.
    const lsNames = ls.split('\n').filter((line) => /^[-d]/.test(line)).map((line) => line.split(/\s+/).slice(8).join(' '))
    assert.deepEqual(lsNames.sort(), AREA_FILES.map((f) => f.name).sort())
    assert.deepEqual(differences(parseFind(found), serverItems(server, '/tree')), [])

    // The whole room, then and after one more pass.
    const room = () => find(roomDir).then(parseFind)
    assert.deepEqual(differences(await room(), serverItems(server)), [])
    const again = cycles()
    await clickSyncNow()
    await waitFor(() => cycles() > again, { timeoutMs: 180_000, what: 'the second pass to end' })
    assert.deepEqual(differences(await room(), serverItems(server)), [])
    const conflicted = await sql(program, "SELECT count(*) AS n FROM node WHERE displayName LIKE '%conflicted copy%'")
    assert.equal(conflicted[0].n, 0)
    const notices = (await notifications.log()).slice(noticesBefore)
    assert.equal(notices.includes('Notify'), false, notices)
    for (const line of ['Retrying with conflict name', 'already exists on filesystem'])
      assert.equal(program.logs().text.includes(line), false, line)

    // Each folder's content pages were asked once, by the pass or by the listing of the folder.
    const asked = new Map()
    for (const r of await c.requests({ operation: 'getContent', since }))
      if (r.seq <= pagesUntil) {
        const key = `${r.variables?.parentId} page ${r.variables?.page?.page}`
        asked.set(key, (asked.get(key) ?? 0) + 1)
      }
    assert.deepEqual([...asked].filter(([, n]) => n > 1), [])
    assert.equal([...asked.keys()].filter((key) => key.startsWith(`${area} `)).length, 50)

    await program.page.screenshot({ path: path.join(artifactsDir(), 'large-trees.main-page.png') })
    const { size } = await lstat(path.join(roomDir, 'area-09', 'entry-0000.txt'))
    assert.equal(size, 0)
  })
})
