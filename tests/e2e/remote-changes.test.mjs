// What another user changes on the server reaches the synchronisation folder
// after "Sync now" from the tray (a StatusNotifierItem host on a private session
// bus, its menu clicked over D-Bus): new files and folders appear, deletions
// vanish, moves and renames follow, a folder made public gets its icon, a new
// version of a file read before is read anew, a name taken locally gets a
// conflicted copy, and an item the server forgot (restored to an older tree)
// stays on disk, while a file replaced by a newer version that was then deleted
// or moved goes. Nothing not uploaded yet is lost: a folder the server lost or
// another user deleted comes back there for what it holds, and the unsent files
// of a data room that can no longer be written go to the recovery folder. A
// folder renamed here while a pass's listing of its room is on its way keeps the
// new name: the pass does not rename it back to what it listed.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { lstat, mkdir, readFile, readdir, rename, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import {
  artifactsDir,
  listTree,
  sleep,
  startNotificationDaemon,
  startPrivateBus,
  startProgram,
  startSyncEngine,
  startTrayHost,
  waitFor,
} from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const USER = 'ann'
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')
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
        text('old.txt', 'to be deleted\n'),
        text('report.txt', 'first version\n'),
        { type: 'folder', name: 'Docs', children: [text('moveme.txt', 'moving\n'), text('renameme.txt', 'renaming\n')] },
        { type: 'folder', name: 'Archive', children: [] },
        { type: 'folder', name: 'Shared', children: [] },
      ],
    },
  ],
}

describe('remote changes reach the synchronisation folder', () => {
  let server
  let bus
  let tray
  let program
  let notifications

  const menu = (label, action) => tray.menu(label, action)
  async function temporaryRows(name) {
    const url = await program.invoke('get_database_url')
    const rows = await program.invoke('sql.select', {
      db: url.value,
      query: "SELECT id FROM node WHERE id GLOB 'TEMP_*' AND displayName = ?",
      values: [name],
    })
    return rows.ok && rows.value.length > 0
  }
  const cycles = () => program.logs().text.split('\n').filter((l) => l.includes('[SyncTrigger] Sync cycle completed successfully')).length

  /** Clicks "Sync Now" once it is enabled and waits for the cycle it starts. */
  async function syncNow() {
    await waitFor(() => menu('Sync Now', 'read'), { timeoutMs: 20_000, what: '"Sync Now" to be enabled' })
    const before = cycles()
    await menu('Sync Now', 'click')
    await waitFor(() => cycles() > before, { timeoutMs: 30_000, what: 'a completed sync cycle' })
  }

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    bus = await startPrivateBus()
    notifications = await startNotificationDaemon(bus)
    tray = await startTrayHost(bus)
    program = await startProgram({
      name: 'remote-changes',
      server,
      browser: false,
      env: { DBUS_SESSION_BUS_ADDRESS: bus.address, LANG: 'C', LANGUAGE: null },
    })
    await waitFor(() => tray.items.length > 0, { what: 'the tray item to register' })
    await startSyncEngine(program, server, USER)
    // Listing every folder completes the initial synchronisation, which starts the trigger.
    await waitFor(async () => (await listTree(program.syncFolder)).includes('/Projects/Docs/moveme.txt'), {
      timeoutMs: 30_000,
      what: 'the first listing',
    })
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/report.txt'), 'utf8'), 'first version\n')
  })

  after(async () => {
    await program?.stop()
    await bus?.stop()
    await server?.stop()
  })

  it('creations, deletions, moves, renames, a public folder and a new version follow "Sync now"', async () => {
    const c = server.control
    c.createFolder({ parent: '/Projects', name: 'New folder' })
    c.createFile({ parent: '/Projects/New folder', name: 'hello.txt', content: 'hello\n' })
    c.createFile({ parent: '/Projects', name: 'empty.txt', content: '' })
    c.delete({ item: '/Projects/old.txt' })
    c.move({ item: '/Projects/Docs/moveme.txt', parent: '/Projects/Archive' })
    c.rename({ item: '/Projects/Docs/renameme.txt', name: 'renamed.txt' })
    c.setPublic({ item: '/Projects/Shared', public: true })
    c.newVersion({ item: '/Projects/report.txt', content: 'second version, longer\n' })

    await syncNow()
    const tree = await listTree(program.syncFolder)
    for (const present of [
      '/Projects/New folder',
      '/Projects/New folder/hello.txt',
      '/Projects/empty.txt',
      '/Projects/Archive/moveme.txt',
      '/Projects/Docs/renamed.txt',
      '/Projects/Shared/desktop.ini',
      '/Projects/report.txt',
    ])
      assert.ok(tree.includes(present), `${present} in ${tree.join(', ')}`)
    for (const gone of ['/Projects/old.txt', '/Projects/Docs/moveme.txt', '/Projects/Docs/renameme.txt'])
      assert.ok(!tree.includes(gone), `${gone} still there`)
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/New folder/hello.txt'), 'utf8'), 'hello\n')
    assert.equal((await lstat(path.join(program.syncFolder, 'Projects/empty.txt'))).size, 0)
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/report.txt'), 'utf8'), 'second version, longer\n')
  })

  it('a file the server forgot (restored to an older tree) stays and is uploaded again; a deleted one goes, a replaced and then deleted or moved one too', async () => {
    const c = server.control
    c.createFile({ parent: '/Projects/Docs', name: 'kept.txt', content: 'mine\n' })
    c.createFile({ parent: '/Projects/Docs', name: 'dropped.txt', content: 'theirs\n' })
    c.createFile({ parent: '/Projects/Docs', name: 'replaced.txt', content: 'old version\n' })
    c.createFile({ parent: '/Projects/Docs', name: 'moved.txt', content: 'old version\n' })
    await syncNow()
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Docs/kept.txt'), 'utf8'), 'mine\n')
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Docs/replaced.txt'), 'utf8'), 'old version\n')
    c.forget({ item: '/Projects/Docs/kept.txt' })
    c.delete({ item: '/Projects/Docs/dropped.txt' })
    // The server no longer answers for the version this side holds: only its newer version was deleted.
    c.newVersion({ item: '/Projects/Docs/replaced.txt', content: 'new version\n' })
    c.delete({ item: '/Projects/Docs/replaced.txt' })
    c.newVersion({ item: '/Projects/Docs/moved.txt', content: 'new version\n' })
    c.move({ item: '/Projects/Docs/moved.txt', parent: '/Projects/Archive' })
    await syncNow()
    const docs = await readdir(path.join(program.syncFolder, 'Projects/Docs'))
    assert.ok(docs.includes('kept.txt'), docs.join(', '))
    for (const gone of ['dropped.txt', 'replaced.txt', 'moved.txt']) assert.ok(!docs.includes(gone), `${gone} in ${docs.join(', ')}`)
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Docs/kept.txt'), 'utf8'), 'mine\n')
    // Raised again as a new file after the create debounce, then uploaded.
    const item = await waitFor(() => c.item('/Projects/Docs/kept.txt'), { timeoutMs: 30_000, what: 'kept.txt on the server again' })
    await waitFor(async () => !(await temporaryRows('kept.txt')), { timeoutMs: 30_000, what: 'the upload to end' })
    assert.equal(sha256(Buffer.from(await c.content(item.id))), sha256(Buffer.from('mine\n')))
    // Raised in the same pass, it would be back by now.
    assert.equal(c.item('/Projects/Docs/replaced.txt'), null)
    assert.equal(c.item('/Projects/Docs/moved.txt'), null)
    const after = await readdir(path.join(program.syncFolder, 'Projects/Docs'))
    for (const gone of ['replaced.txt', 'moved.txt']) assert.ok(!after.includes(gone), `${gone} in ${after.join(', ')}`)
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Archive/moved.txt'), 'utf8'), 'new version\n')
  })

  /** Waits until the file is on the server with these bytes and its temporary row is gone; answers its item. */
  async function uploaded(ref, bytes) {
    const c = server.control
    const name = path.basename(ref)
    await waitFor(async () => c.item(ref) && !(await temporaryRows(name)), { timeoutMs: 30_000, what: `${ref} uploaded` })
    const item = c.item(ref)
    assert.equal(sha256(Buffer.from(await c.content(item.id))), sha256(bytes), `${ref} bytes`)
    return item
  }

  it('a folder made here that the server forgot (restored to an older tree) is created there again, and its file uploads', async () => {
    const c = server.control
    const bytes = Buffer.from('made here, then forgotten\n')
    await mkdir(path.join(program.syncFolder, 'Projects/Made'))
    await writeFile(path.join(program.syncFolder, 'Projects/Made/inside.txt'), bytes)
    await uploaded('/Projects/Made/inside.txt', bytes)
    const first = c.item('/Projects/Made').id
    c.forget({ item: '/Projects/Made' })
    assert.equal(c.item('/Projects/Made'), null)

    await syncNow()
    const again = await waitFor(() => c.item('/Projects/Made'), { timeoutMs: 30_000, what: 'the folder on the server again' })
    assert.notEqual(again.id, first)
    await uploaded('/Projects/Made/inside.txt', bytes)
    assert.equal(c.item('/Projects/Made/inside.txt').parentId, again.id)
    assert.deepEqual(await readdir(path.join(program.syncFolder, 'Projects/Made')), ['inside.txt'])
    assert.deepEqual(await readFile(path.join(program.syncFolder, 'Projects/Made/inside.txt')), bytes)
  })

  it('a folder another user deletes while a file in it waits to upload is kept, created again, and the file uploads', async () => {
    const c = server.control
    c.createFolder({ parent: '/Projects', name: 'Team' })
    await syncNow()
    const first = c.item('/Projects/Team').id
    // Every registration waits (uploads go several at a time), so the file in Team stays unsent.
    const held = ['registerFile', 'registerFileV2'].map((operation) => c.fault({ operation, stall: { at: 'request' } }))
    const ahead = Buffer.from('ahead in the queue\n')
    const waiting = Buffer.from('waits in Team\n')
    await writeFile(path.join(program.syncFolder, 'Projects/ahead.txt'), ahead)
    await waitFor(() => held.some((rule) => c.faults().find((f) => f.id === rule.id)?.hits > 0), { timeoutMs: 20_000, what: 'the first upload to be held' })
    await writeFile(path.join(program.syncFolder, 'Projects/Team/waiting.txt'), waiting)
    await waitFor(() => temporaryRows('waiting.txt'), { timeoutMs: 20_000, what: 'the waiting file in the node table' })
    c.delete({ item: '/Projects/Team' })

    await syncNow()
    await notifications.notified('"Team" was removed or replaced on the server, but 1 local change in it is not uploaded yet.')
    const again = await waitFor(() => c.item('/Projects/Team'), { timeoutMs: 30_000, what: 'Team on the server again' })
    assert.notEqual(again.id, first)
    for (const rule of held) c.removeFault(rule.id)
    await c.restore()
    await uploaded('/Projects/ahead.txt', ahead)
    const item = await uploaded('/Projects/Team/waiting.txt', waiting)
    assert.equal(item.parentId, again.id)
    assert.deepEqual(await readFile(path.join(program.syncFolder, 'Projects/Team/waiting.txt')), waiting)
  })

  it('the unsent file of a data room the user may no longer edit goes to the recovery folder, and the room goes', async () => {
    const c = server.control
    c.createDataroom({ name: 'Scratch', createdAt: '2023-06-01T00:00:00Z', roles: { [USER]: ['EDITOR'] }, children: [] })
    await syncNow()
    await waitFor(async () => (await readdir(program.syncFolder)).includes('Scratch'), { timeoutMs: 20_000, what: 'the new data room' })
    const bytes = Buffer.from('never reached the server\n')
    await mkdir(path.join(program.syncFolder, 'Scratch/notes'))
    await waitFor(() => c.item('/Scratch/notes'), { timeoutMs: 20_000, what: 'the folder on the server' })
    // The registration is refused, so the file stays local, not uploaded, when the rights go.
    const refused = ['registerFile', 'registerFileV2'].map((operation) =>
      c.fault({ operation, graphqlError: { code: 'user.is.not.authorized.to.register.file' } }),
    )
    await writeFile(path.join(program.syncFolder, 'Scratch/notes/draft.txt'), bytes)
    await waitFor(() => refused.some((rule) => c.faults().find((f) => f.id === rule.id)?.hits > 0), { timeoutMs: 20_000, what: 'the refused upload' })
    await waitFor(() => temporaryRows('draft.txt'), { timeoutMs: 20_000, what: 'the unsent file in the node table' })
    c.setRoles({ dataroom: '/Scratch', username: USER, roles: ['VIEWER'] })

    await syncNow()
    const recovery = `${program.syncFolder} (unsynced files)`
    const kept = path.join(recovery, 'Scratch/notes/draft.txt')
    await waitFor(async () => (await readFile(kept).catch(() => null))?.equals(bytes), { timeoutMs: 20_000, what: 'the file in the recovery folder' })
    await waitFor(async () => !(await readdir(program.syncFolder)).includes('Scratch'), { timeoutMs: 20_000, what: 'the room to go' })
    await notifications.notified(`You can no longer edit the dataroom "Scratch". 1 item that was not uploaded yet was moved to ${recovery}/Scratch.`)
    for (const rule of refused) c.removeFault(rule.id)
    assert.equal(c.item('/Scratch/notes/draft.txt'), null, 'nothing reached the room')
    await mkdir(artifactsDir(), { recursive: true })
    await sleep(300)
    await program.page.screenshot({ path: path.join(artifactsDir(), 'remote-changes-room-gone.png') })
    // The desktop notices as the notification service received them.
    await writeFile(path.join(artifactsDir(), 'remote-changes-notifications.log'), await notifications.log())
  })

  it('a name taken by a local file not yet uploaded gets a conflicted copy', async () => {
    // The upload is refused, so the local file stays local under its name.
    for (const operation of ['registerFile', 'registerFileV2'])
      server.control.fault({ operation, graphqlError: { code: 'user.is.not.authorized.to.register.file' } })
    await writeFile(path.join(program.syncFolder, 'Projects/Archive/Taken.txt'), 'local words\n')
    await waitFor(() => temporaryRows('Taken.txt'), { timeoutMs: 20_000, what: 'the local file in the node table' })
    server.control.createFile({ parent: '/Projects/Archive', name: 'Taken.txt', content: 'server words\n' })
    await syncNow()
    const names = await readdir(path.join(program.syncFolder, 'Projects/Archive'))
    const copy = names.find((n) => /^Taken \(conflicted copy \d{4}-\d\d-\d\d \d{6}\)\.txt$/.test(n))
    assert.ok(copy, names.join(', '))
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Archive/Taken.txt'), 'utf8'), 'local words\n')
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Archive', copy), 'utf8'), 'server words\n')
  })

  it('a folder renamed here while "Sync now" lists its room keeps the new name; the pass leaves it to the next', async () => {
    const c = server.control
    c.createFolder({ parent: '/Projects', name: 'plans' })
    c.createFile({ parent: '/Projects/plans', name: 'plan.txt', content: 'the plan\n' })
    await syncNow()
    await waitFor(async () => (await listTree(program.syncFolder)).includes('/Projects/plans/plan.txt'), { timeoutMs: 20_000, what: 'plans on disk' })
    // The pass's listing of the room is made now and answered once the rename is on the server.
    const room = c.find('/Projects')
    const held = c.fault({ operation: 'getContent', variables: { parentId: room.id }, stall: { at: 'response' }, times: 1 })
    await waitFor(() => menu('Sync Now', 'read'), { timeoutMs: 20_000, what: '"Sync Now" to be enabled' })
    const before = cycles()
    await menu('Sync Now', 'click')
    await waitFor(() => c.faults().find((f) => f.id === held.id)?.hits > 0, { timeoutMs: 20_000, what: "the pass's listing of the room" })
    await rename(path.join(program.syncFolder, 'Projects/plans'), path.join(program.syncFolder, 'Projects/data'))
    await waitFor(() => c.item('/Projects/data'), { timeoutMs: 20_000, what: 'the rename on the server' })
    await c.restore()
    await waitFor(() => cycles() > before, { timeoutMs: 30_000, what: 'the pass to end' })

    const tree = await listTree(program.syncFolder)
    assert.ok(tree.includes('/Projects/data/plan.txt'), tree.join(', '))
    assert.ok(!tree.some((p) => p.startsWith('/Projects/plans')), tree.join(', '))
    assert.match(program.logs().text, /changed locally since \S+ was listed; the next pass compares it/)
    // The next pass lists the server as it is now: nothing to change.
    await syncNow()
    assert.deepEqual(await listTree(path.join(program.syncFolder, 'Projects/data')), ['/plan.txt'])
    assert.equal(c.item('/Projects/plans'), null)
  })

  it('a download waiting behind another still gives the reader the bytes when the server renames its file and moves its folder first', async () => {
    const c = server.control
    c.createFolder({ parent: '/Projects', name: 'Reading' })
    c.createFile({ parent: '/Projects/Reading', name: 'first.txt', content: 'held first\n' })
    c.createFile({ parent: '/Projects/Reading', name: 'second.txt', content: 'overtaken\n' })
    await syncNow()
    const first = c.item('/Projects/Reading/first.txt')
    const downloads = (id) => c.requests({ path: '/datarooms/downloadfile' }).filter((r) => r.query?.fileId === id)
    // The first download is held at the server, so the second waits behind it.
    c.fault({ route: '/datarooms/downloadfile', query: { fileId: first.id }, stall: { at: 'request' } })
    const held = readFile(path.join(program.syncFolder, 'Projects/Reading/first.txt'), 'utf8')
    await waitFor(() => downloads(first.id).some((r) => r.outcome === 'pending'), { timeoutMs: 20_000, what: 'the held download' })
    const overtaken = readFile(path.join(program.syncFolder, 'Projects/Reading/second.txt'), 'utf8')
    await waitFor(async () => (await program.page.evaluate(() => window.__vaultbaysSync.openTasks())).length === 2, {
      timeoutMs: 20_000,
      what: 'both downloads asked for',
    })

    c.rename({ item: '/Projects/Reading/second.txt', name: 'second renamed.txt' })
    c.move({ item: '/Projects/Reading', parent: '/Projects/Archive' })
    await syncNow()
    c.restore()
    assert.equal(await overtaken, 'overtaken\n')
    assert.equal(await held, 'held first\n')
    const tree = await listTree(program.syncFolder)
    assert.ok(tree.includes('/Projects/Archive/Reading/second renamed.txt'), tree.join(', '))
    assert.doesNotMatch(program.logs().text, /Rolling back: file not found/)
  })
})
