// The selected data rooms and their folders appear in the synchronisation folder
// as the server has them: listed from the server on the first run (one row per
// item in the node database), from the database after a restart (no content
// listing of a known folder). Server names that cannot be names on disk are
// left out, and nothing is ever created outside the folder.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { lstat, readdir, readFile, rm, writeFile, mkdir } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, sql, startProgram, startSyncEngine, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ICON_FILE = 'desktop.ini'
const HOSTILE = ['..', '.', 'a/b', 'back\\slash', 'bell\u0007.txt', 'notes.TXT', 'é'.repeat(128)]

const text = (name, content) => ({ type: 'file', name, content, lastModified: '2024-03-01T10:00:00Z' })
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: 'Projects',
      createdAt: '2023-05-01T00:00:00Z',
      roles: { [USER]: ['OWNER'] },
      children: [
        text('Notes.txt', 'first notes\n'),
        { type: 'folder', name: 'Drawings', public: true, children: [text('Plan.pdf', 'pdf bytes'), { type: 'folder', name: 'Empty', children: [] }] },
        { type: 'file', name: 'Survey.log', size: 200_000, lastModified: '2024-04-02T12:30:00Z' },
        // Hostile names: none of them may reach the disk.
        { type: 'folder', name: '..', children: [text('escaped.txt', 'x')] },
        text('.', 'dot'),
        text('a/b', 'slash'),
        text('back\\slash', 'backslash'),
        text('bell\u0007.txt', 'control'),
        text('notes.TXT', 'a case twin of Notes.txt'),
        text('é'.repeat(128), 'over 255 bytes'),
      ],
    },
    {
      name: 'Finance',
      createdAt: '2023-06-01T00:00:00Z',
      roles: { [USER]: ['EDITOR'] },
      children: [{ type: 'folder', name: 'Q1', children: [text('report.csv', 'a,b\n1,2\n')] }, text('empty.txt', '')],
    },
    { name: 'Legal', createdAt: '2023-07-01T00:00:00Z', roles: { [USER]: ['ADMINISTRATOR'] }, children: [text('nda.txt', 'nda')] },
    { name: 'Archive', roles: { [USER]: ['EDITOR'] }, children: [text('old.txt', 'old')] },
    { name: 'Board', roles: { [USER]: ['VIEWER'] }, children: [text('minutes.txt', 'm')] },
    { name: '../escape', roles: { [USER]: ['EDITOR'] }, children: [text('x.txt', 'x')] },
  ],
}

/** Every entry below `dir` as the kernel shows it: relative path → { type, size, mtimeMs }. */
async function walk(dir, prefix = '') {
  const out = new Map()
  for (const name of (await readdir(dir)).sort()) {
    const full = path.join(dir, name)
    const st = await lstat(full)
    const rel = `${prefix}/${name}`
    out.set(rel, { type: st.isDirectory() ? 'folder' : 'file', size: st.isDirectory() ? null : st.size, mtimeMs: st.mtimeMs })
    if (st.isDirectory()) for (const [k, v] of await walk(full, rel)) out.set(k, v)
  }
  return out
}

/** What the synchronisation folder should hold: the selected, writable rooms without the hostile names. */
function expectedTree(server, shownRooms) {
  const model = server.control.model()
  const expected = new Map()
  for (const room of model.datarooms.filter((r) => shownRooms.includes(r.name))) {
    expected.set(`/${room.name}`, { type: 'folder', size: null, mtimeMs: room.createdAt })
  }
  for (const item of model.items) {
    if (item.status !== 'live') continue
    const parts = item.path.split('/').slice(1)
    if (!shownRooms.includes(parts[0])) continue
    // A path of a hostile name has more or fewer parts than its depth; skip those and their contents.
    if (HOSTILE.some((name) => item.path.includes(`/${name}`))) continue
    const isFolder = item.type === 'FOLDER'
    expected.set(item.path, { type: isFolder ? 'folder' : 'file', size: isFolder ? null : item.size, mtimeMs: item.lastModified })
    // A public folder carries the folder icon's settings file.
    if (isFolder && item.publiclyShared) expected.set(`${item.path}/${ICON_FILE}`, { type: 'file' })
  }
  return expected
}


async function lsLR(folder, name) {
  const { stdout } = await run('ls', ['-lR', '--time-style=+%s', folder], { maxBuffer: 64 * 1024 * 1024 })
  await mkdir(artifactsDir(), { recursive: true })
  await writeFile(path.join(artifactsDir(), `${name}.ls-lR.txt`), stdout)
  return stdout
}

const contentListings = (server, since = 0, until = Infinity) =>
  server.control
    .requests({ operation: 'getContent', since })
    .filter((r) => r.seq <= until)
    .map((r) => r.variables?.parentId)

describe('listing the data rooms through the mount', () => {
  let server
  let program
  let dirs
  let firstTree
  const SHOWN = ['Finance', 'Legal', 'Projects']

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'engine-listing', server, browser: false, keepDirs: true })
    dirs = program.dirs
    const archive = server.control.find('/Archive')
    await startSyncEngine(program, server, USER, { deselected: [archive.id] })
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
    if (dirs) await rm(dirs.root, { recursive: true, force: true })
  })

  it('ls of the folder shows the selected, writable data rooms', async () => {
    const rooms = await waitFor(async () => (await readdir(program.syncFolder)).sort(), {
      timeoutMs: 20_000,
      what: 'the data rooms',
    })
    assert.deepEqual(rooms, SHOWN)
    // Before their own listing the rooms carry the server's times (a listing writes into the
    // folder, and the kit then shows the folder's own modification time).
    const model = server.control.model()
    for (const name of SHOWN) {
      const { mtimeMs } = await lstat(path.join(program.syncFolder, name))
      assert.equal(Math.floor(mtimeMs / 1000), model.datarooms.find((r) => r.name === name).createdAt / 1000, name)
    }
  })

  it('ls -lR shows the whole tree with the server sizes and times, and nothing of a hostile name', async () => {
    const listing = await lsLR(program.syncFolder, 'engine-listing.first')
    assert.match(listing, /Survey\.log/)
    firstTree = await walk(program.syncFolder)
    const expected = expectedTree(server, SHOWN)
    assert.deepEqual([...firstTree.keys()].sort(), [...expected.keys()].sort())
    const wrong = []
    for (const [rel, want] of expected) {
      if (rel.endsWith(`/${ICON_FILE}`)) continue
      const got = firstTree.get(rel)
      const seconds = (ms) => Math.floor(ms / 1000)
      const timeDiffers = want.type === 'file' && seconds(got.mtimeMs) !== seconds(want.mtimeMs)
      if (got.type !== want.type || got.size !== want.size || timeDiffers)
        wrong.push({ rel, got, want })
    }
    assert.deepEqual(wrong, [])
    // Nothing beside the synchronisation folder: a name like ".." or "../escape" went nowhere.
    // (The web engine keeps its own dot folders in the home.)
    assert.deepEqual((await readdir(dirs.home)).filter((n) => !['.dbus', '.pki'].includes(n)), ['Vaultbays Drive'])
    for (const stray of ['escaped.txt', 'escape', 'x.txt', 'b']) {
      await assert.rejects(lstat(path.join(dirs.home, stray)), { code: 'ENOENT' }, stray)
      await assert.rejects(lstat(path.join(dirs.root, stray)), { code: 'ENOENT' }, stray)
    }
  })

  it('the database holds one row per listed item, under its server parent', async () => {
    const rows = await sql(program, 'SELECT id, type, displayName, remote_parent_id, local_parent_id, local_name FROM node ORDER BY id')
    const model = server.control.model()
    const byId = new Map(rows.map((r) => [r.id, r]))
    const expected = expectedTree(server, SHOWN)
    assert.equal(rows.length, [...expected.keys()].filter((k) => !k.endsWith(`/${ICON_FILE}`)).length)
    for (const room of model.datarooms.filter((r) => SHOWN.includes(r.name))) {
      assert.deepEqual(byId.get(room.id), { id: room.id, type: 'dataroom', displayName: room.name, remote_parent_id: null, local_parent_id: null, local_name: room.name })
    }
    for (const item of model.items.filter((i) => expected.has(i.path))) {
      const row = byId.get(item.id)
      assert.ok(row, item.path)
      assert.equal(row.remote_parent_id, item.parentId, item.path)
      assert.equal(row.local_parent_id, item.parentId, item.path)
      assert.equal(row.local_name, item.name, item.path)
    }
    const store = await program.invoke('store.get', { store: 'sync', key: 'persistedHasFirstSync' })
    assert.deepEqual(store, { ok: true, value: true })
  })

  it('after a restart the tree is listed from the database: the same tree, no content listing of a known folder', async () => {
    await program.stop()
    const since = server.control.lastRequestSeq()
    program = await startProgram({ name: 'engine-listing.restart', server, browser: false, dirs, keepDirs: true })
    await startSyncEngine(program, server, USER, { deselected: [server.control.find('/Archive').id] })
    await lsLR(program.syncFolder, 'engine-listing.restart')
    const again = await walk(program.syncFolder)
    // What the listing asked; the reconciliation that follows a restart compares every folder later.
    const listedUntil = server.control.lastRequestSeq()
    assert.deepEqual([...again.entries()], [...firstTree.entries()])
    const rows = await sql(program, 'SELECT id FROM node')
    const known = new Set(rows.map((r) => r.id))
    const listed = contentListings(server, since, listedUntil)
    assert.deepEqual(listed.filter((id) => known.has(id)), [], 'getContent for folders the database knows')
  })

  it('a start on a database the old order left (the kit took a listing, its record was lost) finds the folder\'s files', async () => {
    const drawings = server.control.find('/Projects/Drawings')
    const url = await program.invoke('get_database_url')
    // What a failed record after the kit's answer left: the children's rows without local state, the folder unmarked.
    for (const query of [
      'UPDATE node SET local_name = NULL, local_mtime = NULL, local_parent_id = NULL WHERE remote_parent_id = ?',
      'UPDATE node SET children_listed = 0 WHERE id = ?',
    ]) {
      const lost = await program.invoke('sql.execute', { db: url.value, query, values: [drawings.id] })
      assert.ok(lost.ok, lost.error)
    }
    const emptied = await sql(program, 'SELECT count(*) AS n FROM node WHERE remote_parent_id = ? AND local_name IS NULL', [drawings.id])
    assert.equal(emptied[0].n, 2)
    await program.stop()
    program = await startProgram({ name: 'engine-listing.old-order', server, browser: false, dirs, keepDirs: true })
    await startSyncEngine(program, server, USER, { deselected: [server.control.find('/Archive').id] })
    const folder = path.join(program.syncFolder, 'Projects', 'Drawings')
    // The kit holds the folder as listed and does not ask for it: the file is read through the table.
    const bytes = await waitFor(async () => (await readFile(path.join(folder, 'Plan.pdf'), 'utf8')), {
      timeoutMs: 60_000,
      what: 'the content of Plan.pdf',
    })
    assert.equal(bytes, 'pdf bytes')
    assert.deepEqual((await readdir(folder)).sort(), [ICON_FILE, 'Empty', 'Plan.pdf'].sort())
    const rows = await sql(program, 'SELECT displayName, local_name, local_parent_id FROM node WHERE remote_parent_id = ? ORDER BY displayName', [drawings.id])
    assert.deepEqual(rows, [
      { displayName: 'Empty', local_name: 'Empty', local_parent_id: drawings.id },
      { displayName: 'Plan.pdf', local_name: 'Plan.pdf', local_parent_id: drawings.id },
    ])
    assert.deepEqual(await sql(program, 'SELECT children_listed FROM node WHERE id = ?', [drawings.id]), [{ children_listed: 1 }])
  })
})
