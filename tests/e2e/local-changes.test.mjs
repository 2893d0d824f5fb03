// Folder creations, moves, renames and deletions made in the synchronisation
// folder reach the server; whatever may not happen, or meets a change another
// user made on the server meanwhile, is put back with a notification. After
// each case the disk, table `node` and the server agree.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { lstat, readdir } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { sql, startNotificationDaemon, startPrivateBus, startProgram, startSyncEngine, startTrayHost, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOMS = ['Alpha', 'Beta']
const ICON_FILE = 'desktop.ini'
const text = (name, content) => ({ type: 'file', name, content })
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }, { username: 'bob' }],
  datarooms: [
    {
      name: 'Alpha',
      roles: { [USER]: ['OWNER'], bob: ['EDITOR'] },
      children: [
        text('Notes.txt', 'notes\n'),
        { type: 'folder', name: 'Docs', children: [text('a.txt', 'a'), text('b.txt', 'b'), text('d.txt', 'd'), { type: 'folder', name: 'Sub', children: [text('c.txt', 'c')] }] },
        { type: 'folder', name: 'Other', children: [] },
        { type: 'folder', name: 'Keep', children: [text('k.txt', 'k')] },
        { type: 'folder', name: 'Shared', children: [text('s.txt', 's')] },
      ],
    },
    { name: 'Beta', roles: { [USER]: ['EDITOR'] }, children: [text('beta.txt', 'beta')] },
  ],
}

/** path → type of everything below the folder, as the kernel shows it. */
async function diskTree(dir, prefix = '', out = new Map()) {
  for (const name of (await readdir(dir)).sort()) {
    if (name === ICON_FILE) continue
    const st = await lstat(path.join(dir, name))
    out.set(`${prefix}/${name}`, st.isDirectory() ? 'folder' : 'file')
    if (st.isDirectory()) await diskTree(path.join(dir, name), `${prefix}/${name}`, out)
  }
  return out
}

function serverTree(server) {
  const model = server.control.model()
  const out = new Map(model.datarooms.filter((r) => ROOMS.includes(r.name)).map((r) => [`/${r.name}`, 'folder']))
  // A deleted item stays in the model with the state DELETED.
  for (const item of model.items) if (item.status === 'live' && item.fileState !== 'DELETED') out.set(item.path, item.type === 'FOLDER' ? 'folder' : 'file')
  return out
}


/** path → type of the rows not marked deleted, along their local parents; `ids` maps path → id. */
async function tableTree(program) {
  const rows = await sql(program, 'SELECT id, displayName, type, local_parent_id, local_deleted FROM node')
  const byId = new Map(rows.map((r) => [r.id, r]))
  const out = new Map()
  const ids = new Map()
  for (const row of rows) {
    const names = []
    let at = row
    let live = true
    while (at) {
      if (at.local_deleted) live = false
      names.unshift(at.displayName)
      at = at.local_parent_id ? byId.get(at.local_parent_id) : null
    }
    if (!live) continue
    const p = `/${names.join('/')}`
    out.set(p, row.type === 'file' ? 'file' : 'folder')
    ids.set(p, row.id)
  }
  return { tree: out, ids }
}

const sorted = (map) => [...map.entries()].sort(([a], [b]) => (a < b ? -1 : 1))

describe('local structure changes through the mount', () => {
  let server
  let program
  let bus
  let notifications
  let tray
  const cycles = () => program.logs().text.split('\n').filter((l) => l.includes('[SyncTrigger] Sync cycle completed successfully')).length

  /** "Sync Now" from the tray, and the reconciliation it starts. */
  async function syncNow() {
    await waitFor(() => tray.menu('Sync Now', 'read'), { timeoutMs: 20_000, what: '"Sync Now" to be enabled' })
    const before = cycles()
    await tray.menu('Sync Now', 'click')
    await waitFor(() => cycles() > before, { timeoutMs: 30_000, what: 'a completed sync cycle' })
  }
  const local = (ref) => path.join(program.syncFolder, ...ref.split('/').filter(Boolean))
  const sh = (cmd, ...args) => run(cmd, args, { cwd: program.syncFolder })

  /** Waits until disk, table and server hold the same tree, and answers it. */
  async function agreement(what, timeoutMs = 20_000) {
    let last
    try {
      return await waitFor(
        async () => {
          const disk = await diskTree(program.syncFolder)
          const { tree } = await tableTree(program)
          const remote = serverTree(server)
          last = { disk: sorted(disk), table: sorted(tree), server: sorted(remote) }
          return JSON.stringify(last.disk) === JSON.stringify(last.table) && JSON.stringify(last.disk) === JSON.stringify(last.server)
            ? disk
            : null
        },
        { timeoutMs, what },
      )
    } catch (error) {
      assert.deepEqual(last.disk, last.server, `${what}: disk against server`)
      assert.deepEqual(last.table, last.disk, `${what}: table against disk`)
      throw error
    }
  }

  /** Waits for a desktop notification whose body holds the text. */
  const notified = (text) => notifications.notified(text)

  before(async () => {
    bus = await startPrivateBus()
    notifications = await startNotificationDaemon(bus)
    tray = await startTrayHost(bus)
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({
      name: 'local-changes',
      server,
      browser: false,
      env: { DBUS_SESSION_BUS_ADDRESS: bus.address, LANG: 'C', LANGUAGE: null },
    })
    await waitFor(() => tray.items.length > 0, { what: 'the tray item to register' })
    await startSyncEngine(program, server, USER)
    await waitFor(async () => (await readdir(program.syncFolder)).includes('Alpha'), { timeoutMs: 20_000, what: 'the data rooms' })
    await agreement('the first listing')
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
    await bus?.stop()
  })

  it('mkdir -p creates each folder on the server under the one before', async () => {
    await sh('mkdir', '-p', 'Alpha/A/B')
    await agreement('the new folders')
    const a = server.control.item('/Alpha/A')
    const b = server.control.item('/Alpha/A/B')
    assert.equal(b.parentId, a.id)
    // The row takes the server's id just after the server has the folder.
    await waitFor(async () => (await tableTree(program)).ids.get('/Alpha/A/B') === b.id, {
      what: "B's row with the server's id",
    })
    assert.deepEqual(await sql(program, "SELECT id FROM node WHERE id GLOB 'TEMP_*'"), [])
    const creations = server.control.requests({ operation: 'CreateFolder' }).map((r) => r.variables)
    assert.deepEqual(creations, [{ name: 'A', parentId: server.control.find('/Alpha').id }, { name: 'B', parentId: a.id }])
  })

  it('a file written into a new folder before the folder is confirmed is uploaded into it', async () => {
    await sh('sh', '-c', 'mkdir -p Alpha/U/V && printf fresh > Alpha/U/V/f.txt')
    await agreement('the file in the new folders', 40_000)
    const v = server.control.item('/Alpha/U/V')
    const f = server.control.item('/Alpha/U/V/f.txt')
    assert.equal(f.parentId, v.id)
    assert.equal(server.control.content('/Alpha/U/V/f.txt').toString(), 'fresh')
  })

  it('mv within a room, renames of files and folders, rm and rm -r reach the server', async () => {
    await sh('mv', 'Alpha/Notes.txt', 'Alpha/Other/Notes.txt')
    await agreement('the moved file')
    await sh('mv', 'Alpha/Other/Notes.txt', 'Alpha/Other/Minutes.txt')
    await sh('mv', 'Alpha/Keep', 'Alpha/Kept')
    await agreement('the renamed file and folder')
    assert.ok(server.control.item('/Alpha/Kept/k.txt'))
    await sh('mv', 'Alpha/Docs/d.txt', 'Alpha/Other/e.txt')
    const moved = await agreement('a move that also renames')
    assert.ok(moved.has('/Alpha/Other/e.txt'))
    await sh('rm', 'Alpha/Docs/a.txt')
    await sh('rm', '-r', 'Alpha/Docs/Sub')
    const tree = await agreement('the deletions')
    assert.equal(tree.has('/Alpha/Docs/Sub'), false)
    assert.equal(tree.has('/Alpha/Docs/a.txt'), false)
  })

  it('a renamed data room is renamed back, with the message that it can only be renamed in the web application', async () => {
    await sh('mv', 'Alpha', 'Gamma')
    await notified('Datarooms can only be renamed in the Web App. Please rename Dataroom')
    await waitFor(() => existsSync(local('/Alpha')) && !existsSync(local('/Gamma')), { timeoutMs: 10_000, what: 'Alpha back' })
    await agreement('after the data-room rename')
  })

  it('a move into another data room is undone', async () => {
    await sh('mv', 'Alpha/Docs/b.txt', 'Beta/b.txt')
    await notified('The file cannot be moved')
    await waitFor(() => existsSync(local('/Alpha/Docs/b.txt')) && !existsSync(local('/Beta/b.txt')), { timeoutMs: 10_000, what: 'b.txt back' })
    await agreement('after the move across rooms')
  })

  it('a folder at the top level is refused with the message to create a data room in the web application', async () => {
    await sh('mkdir', 'Top').catch(() => {})
    await notified('Folders at the root level cannot be synced. Please create Dataroom')
    assert.equal(server.control.find('/Top'), null)
    // It stays on disk as an unsynced folder with no row; removing it is not carried anywhere either.
    const { tree } = await tableTree(program)
    assert.equal(tree.has('/Top'), false)
    await sh('rmdir', 'Top')
    await agreement('after the refused top-level folder')
  })

  it('a rename of an item renamed on the server meanwhile rolls back to the server name', async () => {
    server.control.rename({ item: '/Alpha/Docs/b.txt', name: 'b-server.txt' })
    await sh('mv', 'Alpha/Docs/b.txt', 'Alpha/Docs/b-local.txt')
    await notified('cannot be renamed due to conflicts with remote changes')
    const tree = await agreement('after the rename conflict')
    assert.ok(tree.has('/Alpha/Docs/b-server.txt'))
  })

  it('a move of an item moved on the server meanwhile is moved back', async () => {
    server.control.move({ item: '/Alpha/Other/Minutes.txt', parent: '/Alpha/Kept' })
    await sh('mv', 'Alpha/Other/Minutes.txt', 'Alpha/Minutes.txt')
    await notified('The item cannot be moved.')
    await waitFor(() => existsSync(local('/Alpha/Other/Minutes.txt')), { timeoutMs: 10_000, what: 'Minutes.txt back' })
    // Disk and table agree; the server keeps the other user's move, which the next
    // reconciliation brings to the disk.
    const disk = await diskTree(program.syncFolder)
    const { tree } = await tableTree(program)
    assert.deepEqual(sorted(tree), sorted(disk))
    assert.ok(server.control.item('/Alpha/Kept/Minutes.txt'))
  })

  it('a move that also renames, refused for a conflict, returns under its old name', async () => {
    server.control.move({ item: '/Alpha/Other/e.txt', parent: '/Alpha/Kept' })
    await sh('mv', 'Alpha/Other/e.txt', 'Alpha/Docs/renamed.txt')
    await waitFor(() => existsSync(local('/Alpha/Other/e.txt')) && !existsSync(local('/Alpha/Docs/renamed.txt')), {
      timeoutMs: 10_000,
      what: 'e.txt back under its old name',
    })
    const disk = await diskTree(program.syncFolder)
    const { tree } = await tableTree(program)
    assert.deepEqual(sorted(tree), sorted(disk))
    assert.ok(server.control.item('/Alpha/Kept/e.txt'))
  })

  it('a deleted folder whose server copy holds unseen content stays on the server, and the user is told', async () => {
    server.control.createFile({ parent: '/Alpha/Shared', name: 'fresh.txt', content: 'from bob' })
    await sh('rm', '-r', 'Alpha/Shared')
    await notified('cannot be deleted due to conflicts with remote changes')
    assert.ok(server.control.item('/Alpha/Shared/fresh.txt'))
    assert.ok(server.control.item('/Alpha/Shared'))
    // rm -r reaches the engine as the folder's deletion alone, so the file the local side
    // knew stays on the server too; the folder's rows go until a reconciliation brings it back.
    assert.ok(server.control.item('/Alpha/Shared/s.txt'))
    const { tree } = await tableTree(program)
    assert.equal(tree.has('/Alpha/Shared'), false)
    assert.equal(existsSync(local('/Alpha/Shared')), false)
  })

  it('the next reconciliation brings the other user\'s changes, and disk, table and server agree again', async () => {
    await syncNow()
    const tree = await agreement('after the reconciliation', 30_000)
    assert.ok(tree.has('/Alpha/Kept/Minutes.txt'))
    assert.ok(tree.has('/Alpha/Kept/e.txt'))
    assert.ok(tree.has('/Alpha/Shared/fresh.txt'))
  })
})
