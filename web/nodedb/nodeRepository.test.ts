import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../shell/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }))

import { invoke } from '../shell/bridge'
import { DatabaseManager } from './databaseManager'
import { redactPath, setLogger } from './log'
import { INSERT_BATCH_ROWS, MAX_TREE_DEPTH, insertedRemoteRow, nodeRepository as repo } from './nodeRepository'
import { createNodeDbFake, resetDatabaseManager, type NodeDbFake } from './testing'
import { DBError, type NodeRecord, type RemoteNodeInput } from './types'

let db: NodeDbFake
let logged: { level: string; message: string }[]

function insert(rows: Partial<NodeRecord>[]): void {
  for (const row of rows) {
    const cols = Object.keys(row)
    const values = cols.map((c) => {
      const v = (row as Record<string, unknown>)[c]
      return v === null ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replace(/'/g, "''")}'`
    })
    db.exec(`INSERT INTO node (${cols.join(', ')}) VALUES (${values.join(', ')})`)
  }
}

// Room ─┬─ A (both links) ─┬─ b.txt
//       │                  └─ TEMP_1 (upload in progress)
//       ├─ R1 (remote link only: not on disk yet)
//       └─ X (local link only) ── c.txt (local X, remote A: moved on disk)
// Other ── TEMP_2
function seed(): void {
  insert([
    { id: 'room', displayName: 'Room', type: 'dataroom', local_name: 'Room', remote_name: 'Room' },
    { id: 'other', displayName: 'Other', type: 'dataroom', remote_name: 'Other', is_public: 1 },
    { id: 'A', displayName: 'A', type: 'folder', local_name: 'A', remote_name: 'A', local_parent_id: 'room', remote_parent_id: 'room' },
    { id: 'b', displayName: 'b.txt', type: 'file', local_name: 'b.txt', remote_name: 'b.txt', local_parent_id: 'A', remote_parent_id: 'A', remote_size: 5 },
    { id: 'TEMP_1', displayName: 'new.txt', type: 'file', local_name: 'new.txt', local_parent_id: 'A' },
    { id: 'R1', displayName: 'R1', type: 'folder', remote_name: 'R1', remote_parent_id: 'room' },
    { id: 'X', displayName: 'X', type: 'folder', local_name: 'X', local_parent_id: 'room' },
    { id: 'c', displayName: 'c.txt', type: 'file', local_name: 'c.txt', remote_name: 'c.txt', local_parent_id: 'X', remote_parent_id: 'A' },
    { id: 'TEMP_2', displayName: 'd.txt', type: 'file', local_name: 'd.txt', local_parent_id: 'other' },
  ])
}

const ids = (rows: { id: string }[]) => rows.map((r) => r.id).sort()
const errorsLogged = () => logged.filter((l) => l.level === 'error').map((l) => l.message)

beforeEach(async () => {
  db = await createNodeDbFake()
  vi.mocked(invoke).mockImplementation(db.invoke)
  logged = []
  setLogger({
    error: (message) => logged.push({ level: 'error', message }),
    warn: (message) => logged.push({ level: 'warn', message }),
    info: (message) => logged.push({ level: 'info', message }),
    debug: (message) => logged.push({ level: 'debug', message }),
  })
  seed()
})

afterEach(() => {
  resetDatabaseManager()
  setLogger(console)
})

describe('reading rows', () => {
  it('reads a row by id, and names the id it did not find', async () => {
    await expect(repo.getNodeById('b')).resolves.toMatchObject({ id: 'b', displayName: 'b.txt', remote_size: 5, local_deleted: 0 })
    const err = await repo.getNodeById('nope').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(DBError)
    expect(err).toMatchObject({ code: 'NODE_NOT_FOUND', message: "Node with ID 'nope' not found" })
    expect(errorsLogged()).toEqual(["Error getting node by ID: DBError: Node with ID 'nope' not found"])
  })

  it.each([
    ['/Room/A/b.txt', 'b'],
    ['/room/a', 'A'],
    ['Room/X/c.txt', 'c'],
    ['/Room', 'room'],
    ['/Room//A/./', 'A'],
  ])('finds %s along local parents', async (path, id) => {
    await expect(repo.getNodeByPath(path)).resolves.toMatchObject({ id })
  })

  it.each([
    ['/Room/R1', 'a row only on the server'],
    ['/Room/A/c.txt', 'a row whose local parent is elsewhere'],
    ['/Nowhere', 'an unknown data room'],
    ['/Room/A/b.txt/more', 'a path below a file'],
  ])('does not find %s (%s)', async (path) => {
    await expect(repo.getNodeByPath(path)).rejects.toMatchObject({ code: 'NODE_NOT_FOUND', message: 'No node found for given path' })
    expect(logged.map((l) => l.message)).toContain(`No node found for path ${redactPath(path)}`)
  })

  it('refuses "/" and the empty path', async () => {
    await expect(repo.getNodeByPath('/')).rejects.toMatchObject({ code: 'OPERATION', message: 'No parsable path found for given path' })
    await expect(repo.getNodeByPath('  ')).rejects.toThrow('Input path is empty')
    expect(errorsLogged()).toEqual([
      'Error getting node by path: DBError: No parsable path found for given path',
      'Error getting node by path: Error: Input path is empty',
    ])
  })

  it('reads a folder to list with the rows whose remote parent it is, and only those, while it was never listed', async () => {
    const first = await repo.getFolderToList('/Room/A')
    expect(first.folder).toMatchObject({ id: 'A', children_listed: 0 })
    expect(first.folder).not.toHaveProperty('listed_folder')
    // c.txt lies under X on disk but under A on the server; the upload in progress has no server parent.
    expect(ids(first.remoteChildren!)).toEqual(['b', 'c'])
    expect(first.remoteChildren!.find((r) => r.id === 'b')).toEqual(await repo.getNodeById('b'))
    db.exec("UPDATE node SET children_listed = 1 WHERE id = 'A'")
    expect(await repo.getFolderToList('/Room/A')).toEqual({ folder: await repo.getNodeById('A') })
    await expect(repo.getFolderToList('/Room/X')).resolves.toEqual({ folder: await repo.getNodeById('X'), remoteChildren: [] })
    await expect(repo.getFolderToList('/Room/R1')).rejects.toMatchObject({ code: 'NODE_NOT_FOUND' })
  })

  it('prefers the exact-case sibling and takes a case-insensitive match only when it is the one', async () => {
    insert([
      { id: 'up', displayName: 'Doc', type: 'file', local_name: 'Doc', local_parent_id: 'A' },
      { id: 'low', displayName: 'doc', type: 'file', local_name: 'doc', local_parent_id: 'A' },
    ])
    await expect(repo.getNodeByPath('/Room/A/doc')).resolves.toMatchObject({ id: 'low' })
    await expect(repo.getNodeByPath('/Room/A/Doc')).resolves.toMatchObject({ id: 'up' })
    await expect(repo.getNodeByPath('/Room/A/DOC')).rejects.toMatchObject({ code: 'NODE_NOT_FOUND' })
    await expect(repo.getNodeByPath('/ROOM/a/B.TXT')).resolves.toMatchObject({ id: 'b' })
  })

  it('looks a path up in one statement, however deep', async () => {
    await repo.getNodeByPath('/Room/A/b.txt')
    expect(db.facility.count('select')).toBe(1)
  })

  it('finds the data room of a row along local parents', async () => {
    await expect(repo.getDataroomIdOfNode('c')).resolves.toBe('room')
    await expect(repo.getDataroomIdOfNode('room')).resolves.toBe('room')
    await expect(repo.getDataroomIdOfNode('R1')).resolves.toBeNull()
    await expect(repo.getDataroomIdOfNode('nope')).resolves.toBeNull()
  })

  it('builds paths from display names along each side', async () => {
    await expect(repo.getRemotePathOfNode('c')).resolves.toBe('Room/A/c.txt')
    await expect(repo.getLocalPathOfNode('c')).resolves.toBe('Room/X/c.txt')
    await expect(repo.getRemotePathOfNode('room')).resolves.toBe('Room')
    await expect(repo.getRemotePathOfNode('nope')).resolves.toBeNull()
    // No remote parent: the path begins at the last row found.
    await expect(repo.getRemotePathOfNode('X')).resolves.toBe('X')
  })

  it('refuses to build a path through a name that is no path part', async () => {
    insert([{ id: 'dots', displayName: '..', type: 'folder', remote_name: '..', remote_parent_id: 'A' }])
    insert([{ id: 'f', displayName: 'f', type: 'file', remote_name: 'f', remote_parent_id: 'dots' }])
    await expect(repo.getRemotePathOfNode('f')).rejects.toMatchObject({ code: 'INTEGRITY' })
    expect(errorsLogged()[0]).toMatch(/^Error getting node path: DBError: /)
  })

  it('ends every walk up or down a tree whose parents form a cycle', async () => {
    // Moved on disk into its own child: A → X is A's local parent, X → A is X's.
    db.exec("UPDATE node SET local_parent_id = 'A' WHERE id = 'X'")
    db.exec("UPDATE node SET local_parent_id = 'X' WHERE id = 'A'")
    await expect(repo.getDataroomIdOfNode('c')).resolves.toBeNull()
    await expect(repo.getLocalPathOfNode('c')).rejects.toMatchObject({ code: 'INTEGRITY' })
    await expect(repo.findTempNodesUnder(['X'])).resolves.toMatchObject([{ id: 'TEMP_1' }])
    expect(MAX_TREE_DEPTH).toBeGreaterThan(100)
  })

  it('lists rows by parent, by side and by name', async () => {
    expect(ids(await repo.getChildren('A'))).toEqual(['TEMP_1', 'b', 'c'])
    expect(ids(await repo.getLocalChildren('room'))).toEqual(['A', 'X'])
    expect(ids(await repo.getNodesByParentAndName('A', 'c.txt'))).toEqual(['c'])
    expect(ids(await repo.getNodesByParentAndName('A', 'C.TXT'))).toEqual([])
    expect(ids(await repo.getDataroomNodes())).toEqual(['other', 'room'])
    db.exec("UPDATE node SET local_deleted = 1 WHERE id = 'X'")
    expect(ids(await repo.getLocalChildren('room'))).toEqual(['A'])
  })

  it('finds temporary rows below the given rows, each once, in one statement', async () => {
    insert([
      { id: 'TEMP_3', displayName: 'deep', type: 'folder', local_name: 'deep', local_parent_id: 'A', remote_parent_id: 'A' },
      { id: 'TEMP_4', displayName: 'e', type: 'file', local_name: 'e', local_parent_id: 'TEMP_3' },
      { id: 'temp_lower', displayName: 'l', type: 'file', local_name: 'l', local_parent_id: 'A' },
    ])
    db.facility.resetCalls()
    expect(ids(await repo.findTempNodesUnder(['room']))).toEqual(['TEMP_1', 'TEMP_3', 'TEMP_4'])
    expect(db.facility.calls.filter((c) => c.operation !== 'load')).toHaveLength(1)
    expect(ids(await repo.findTempNodesUnder(['room', 'other']))).toEqual(['TEMP_1', 'TEMP_2', 'TEMP_3', 'TEMP_4'])
    expect(await repo.findTempNodesUnder(['nope'])).toEqual([])
  })

  it('answers an empty list of roots without opening the database', async () => {
    await expect(repo.findTempNodesUnder([])).resolves.toEqual([])
    expect(db.facility.count()).toBe(0)
    expect(DatabaseManager.db).toBeNull()
  })
})


describe('checks', () => {
  it.each([
    ['A', 'b.txt', null, true],
    ['A', 'b.txt', 'b', false],
    ['A', 'c.txt', null, true], // c hangs below A by its remote link
    ['A', 'B.TXT', null, false],
    ['room', 'R1', 'other-id', true],
    ['X', 'b.txt', null, false],
  ])('isNameTakenInParent(%s, %s, %s) → %s', async (parent, name, exclude, taken) => {
    await expect(repo.isNameTakenInParent(parent, name, exclude)).resolves.toBe(taken)
  })

  it('does not count a name deleted on disk', async () => {
    db.exec("UPDATE node SET local_deleted = 1 WHERE id = 'b'")
    await expect(repo.isNameTakenInParent('A', 'b.txt')).resolves.toBe(false)
  })

  it.each([
    ['room', null, true],
    ['ROOM', null, true],
    ['Room', 'room', false],
    ['Elsewhere', null, false],
  ])('isDataroomNameTaken(%s, %s) → %s', async (name, exclude, taken) => {
    await expect(repo.isDataroomNameTaken(name, exclude)).resolves.toBe(taken)
  })

  it('never reads a database error as a free name', async () => {
    db.facility.failWhen((q) => q.includes('count(*)'))
    await expect(repo.isNameTakenInParent('A', 'free')).rejects.toMatch(/disk I\/O error/)
    await expect(repo.isDataroomNameTaken('free')).rejects.toMatch(/disk I\/O error/)
    expect(errorsLogged()).toEqual([
      'Error checking displayName in parent: error returned from database: (code: 10) disk I/O error',
      'Error checking dataroom displayName: error returned from database: (code: 10) disk I/O error',
    ])
  })

  it('tells whether a row is on disk, and answers false when the database fails', async () => {
    await expect(repo.existsLocally('b')).resolves.toBe(true)
    await expect(repo.existsLocally('R1')).resolves.toBe(false)
    db.exec("UPDATE node SET local_deleted = 1 WHERE id = 'b'")
    await expect(repo.existsLocally('b')).resolves.toBe(false)
    db.facility.failWhen(() => true)
    await expect(repo.existsLocally('A')).resolves.toBe(false)
    expect(errorsLogged()).toEqual(['Error checking if node exists locally: error returned from database: (code: 10) disk I/O error'])
  })
})

describe('writing rows', () => {
  it('inserts a row known only on the server, and one known only on disk', async () => {
    await repo.insertRemoteNode({ id: 'n1', displayName: 'N', type: 'folder', remote_name: 'N', remote_parent_id: 'A', remote_mtime: 1734000000000, is_public: true })
    await repo.insertLocalNode({ id: 'TEMP_n2', displayName: 'M', type: 'file', local_name: 'M', local_parent_id: 'A', local_size: 3, local_mtime: 7 })
    expect(db.rows("id IN ('n1', 'TEMP_n2')")).toEqual([
      {
        id: 'TEMP_n2', displayName: 'M', type: 'file', local_name: 'M', local_size: 3, local_mtime: 7, local_parent_id: 'A', local_deleted: 0,
        remote_name: null, remote_size: null, remote_mtime: null, remote_parent_id: null, remote_deleted: 0,
        file_version_set_id: null, is_public: 0, public_upload_notice_shown: 0, children_listed: 0,
      },
      {
        id: 'n1', displayName: 'N', type: 'folder', local_name: null, local_size: null, local_mtime: null, local_parent_id: null, local_deleted: 0,
        remote_name: 'N', remote_size: null, remote_mtime: 1734000000000, remote_parent_id: 'A', remote_deleted: 0,
        file_version_set_id: null, is_public: 1, public_upload_notice_shown: 0, children_listed: 0,
      },
    ])
  })

  it.each([
    ['a duplicate id', { id: 'b', displayName: 'x', type: 'file', remote_name: 'x', remote_parent_id: 'A' }, 1555],
    ['no id', { id: null, displayName: 'x', type: 'file', remote_name: 'x', remote_parent_id: 'A' }, 1299],
    ['a parent that names no row', { id: 'z', displayName: 'x', type: 'file', remote_name: 'x', remote_parent_id: 'ghost' }, 787],
    ['a file without a parent', { id: 'z', displayName: 'x', type: 'file', remote_name: 'x' }, 275],
  ])('refuses %s with the engine error', async (_what, record, code) => {
    await expect(repo.insertRemoteNode(record as unknown as RemoteNodeInput)).rejects.toMatch(`(code: ${code})`)
    expect(errorsLogged()[0]).toMatch(/^Error creating node with remote state: error returned from database: \(code: \d+\)/)
  })

  it('inserts a batch in a few statements, all or none, parents in any order', async () => {
    const n = INSERT_BATCH_ROWS * 2 + 1
    const batch: RemoteNodeInput[] = []
    for (let i = n - 1; i >= 0; i--)
      batch.push({ id: `f${i}`, displayName: `F${i}`, type: 'folder', remote_name: `F${i}`, remote_parent_id: i === 0 ? 'room' : `f${i - 1}` })
    db.facility.resetCalls()
    await repo.insertRemoteNodes(batch)
    expect(db.rows("id GLOB 'f*'")).toHaveLength(n)
    const statements = db.facility.calls.filter((c) => c.operation === 'execute').map((c) => c.query!.split(' ')[0])
    expect(statements).toEqual(['BEGIN', 'PRAGMA', 'INSERT', 'INSERT', 'INSERT', 'COMMIT'])

    const broken = batch.map((r) => ({ ...r, id: `g${r.id}`, remote_parent_id: r.remote_parent_id === 'room' ? 'room' : `g${r.remote_parent_id}` }))
    broken[broken.length - 1] = { ...broken[0] }
    await expect(repo.insertRemoteNodes(broken)).rejects.toMatch('(code: 1555)')
    expect(db.rows("id GLOB 'g*'")).toEqual([])
    expect(errorsLogged()).toHaveLength(1)
  })

  it('keeps rows already there when asked, answers how many it wrote, and each written row is as insertedRemoteRow says', async () => {
    const fresh: RemoteNodeInput[] = [
      { id: 'k1', displayName: 'K1', type: 'file', remote_name: 'K1', remote_size: 5, remote_mtime: 7, remote_parent_id: 'room', file_version_set_id: 's', is_public: true },
      { id: 'k2', displayName: 'K2', type: 'folder', remote_name: 'K2', remote_parent_id: 'room' },
    ]
    const before = db.rows("id = 'b'")[0]
    expect(await repo.insertRemoteNodes([...fresh, { id: 'b', displayName: 'other', type: 'file', remote_name: 'other', remote_parent_id: 'room' }], { keepExisting: true })).toBe(2)
    expect(db.rows("id = 'b'")[0]).toEqual(before)
    for (const input of fresh) expect(db.rows(`id = '${input.id}'`)[0]).toEqual(insertedRemoteRow(input))
  })

  it('keeps other statements out of a batch that is being written', async () => {
    const batch: RemoteNodeInput[] = Array.from({ length: INSERT_BATCH_ROWS + 1 }, (_, i) => ({
      id: `h${i}`, displayName: `H${i}`, type: 'file', remote_name: `H${i}`, remote_parent_id: 'room',
    }))
    batch.push({ ...batch[0] })
    const failing = repo.insertRemoteNodes(batch)
    const rename = repo.setDisplayName('b', 'renamed.txt')
    await expect(failing).rejects.toMatch('(code: 1555)')
    await rename
    // The rename ran after the rollback, so it was not undone with the batch.
    expect(db.rows("id = 'b'")[0].displayName).toBe('renamed.txt')
    expect(db.rows("id GLOB 'h*'")).toEqual([])
  })

  it.each([
    ['setLocalName', () => repo.setLocalName('b', 'n.txt'), { displayName: 'n.txt', local_name: 'n.txt' }],
    ['setDisplayNameFromRemote', () => repo.setDisplayNameFromRemote('b', 'n.txt'), { displayName: 'n.txt', local_name: 'n.txt', remote_name: 'b.txt' }],
    ['setDisplayName', () => repo.setDisplayName('b', 'n.txt'), { displayName: 'n.txt', local_name: 'b.txt' }],
    ['setLocalParent', () => repo.setLocalParent('b', 'X'), { local_parent_id: 'X', remote_parent_id: 'A' }],
    ['setLocalParentAndName', () => repo.setLocalParentAndName('b', 'X', 'n.txt'), { local_parent_id: 'X', displayName: 'n.txt', local_name: 'b.txt', remote_parent_id: 'A' }],
    ['setRemoteParent', () => repo.setRemoteParent('b', 'X'), { local_parent_id: 'A', remote_parent_id: 'X' }],
    ['setPublicState', () => repo.setPublicState('b', true), { is_public: 1 }],
    ['setRemoteName', () => repo.setRemoteName('b', 'r.txt'), { remote_name: 'r.txt', displayName: 'b.txt' }],
    ['setLocalState', () => repo.setLocalState('b', { local_name: 'l.txt', local_size: 9 }), { local_name: 'l.txt', local_size: 9, local_mtime: null, local_parent_id: null }],
    ['markRemoteDeleted', () => repo.markRemoteDeleted('b'), { remote_deleted: 1 }],
    ['markLocalDeleted', () => repo.markLocalDeleted('b'), { local_deleted: 1 }],
  ])('%s changes its columns', async (_name, call, expected) => {
    await call()
    expect(db.rows("id = 'b'")[0]).toMatchObject(expected)
  })

  it('clears the removal mark when the remote state is written again', async () => {
    db.exec("UPDATE node SET remote_deleted = 1, local_deleted = 1 WHERE id = 'b'")
    await repo.setRemoteState('b', { remote_name: 'b2.txt', remote_size: 8, remote_mtime: 3 })
    expect(db.rows("id = 'b'")[0]).toMatchObject({ remote_name: 'b2.txt', remote_size: 8, remote_mtime: 3, remote_deleted: 0, local_deleted: 1 })
    await repo.unmarkLocalDeleted('b')
    expect(db.rows("id = 'b'")[0].local_deleted).toBe(0)
  })

  it.each([
    ['setLocalName', () => repo.setLocalName('nope', 'x'), 'Error updating node to local state: '],
    ['setDisplayNameFromRemote', () => repo.setDisplayNameFromRemote('nope', 'x'), 'Error updating displayName from remote: '],
    ['setDisplayName', () => repo.setDisplayName('nope', 'x'), "Error updating node column 'displayName': "],
    ['setLocalParent', () => repo.setLocalParent('nope', 'A'), 'Error updating local parent ID of node: '],
    ['setLocalParentAndName', () => repo.setLocalParentAndName('nope', 'A', 'x'), null],
    ['setRemoteParent', () => repo.setRemoteParent('nope', 'A'), 'Error updating remote parent ID of node: '],
    ['setPublicState', () => repo.setPublicState('nope', false), 'Error updating public state of node: '],
    ['setRemoteName', () => repo.setRemoteName('nope', 'x'), 'Error updating node remote state: '],
    ['setLocalState', () => repo.setLocalState('nope', {}), 'Error updating node to local state: '],
    ['setRemoteState', () => repo.setRemoteState('nope', {}), 'Error updating node remote state: '],
    ['deleteNode', () => repo.deleteNode('nope'), 'Error removing node entry: '],
    ['markRemoteDeleted', () => repo.markRemoteDeleted('nope'), null],
    ['markLocalDeleted', () => repo.markLocalDeleted('nope'), null],
    ['unmarkLocalDeleted', () => repo.unmarkLocalDeleted('nope'), null],
  ])('%s of an unknown id fails as not found', async (_name, call, logText) => {
    await expect(call()).rejects.toMatchObject({ code: 'NODE_NOT_FOUND', message: "Node with ID 'nope' not found" })
    expect(errorsLogged()).toEqual(logText ? [`${logText}DBError: Node with ID 'nope' not found`] : [])
  })

  it('promotes a temporary row to its server id', async () => {
    await repo.promoteTempNode('TEMP_1', { newUUID: 'srv-1', remote_name: 'new.txt', remote_size: 4, remote_lastModified: 99, remote_parent_id: 'A', file_version_set_id: 'fvs' })
    expect(db.rows("id = 'srv-1'")[0]).toMatchObject({ remote_name: 'new.txt', remote_size: 4, remote_mtime: 99, remote_parent_id: 'A', file_version_set_id: 'fvs', local_name: 'new.txt' })
    await expect(repo.promoteTempNode('TEMP_1', { newUUID: 'srv-2' })).rejects.toMatchObject({ code: 'NODE_NOT_FOUND', message: "Node with temporary ID 'TEMP_1' not found" })
  })

  it('cannot promote a row that another row names as its parent', async () => {
    insert([{ id: 'TEMP_dir', displayName: 'D', type: 'folder', local_name: 'D', local_parent_id: 'A' }])
    insert([{ id: 'TEMP_in', displayName: 'i', type: 'file', local_name: 'i', local_parent_id: 'TEMP_dir' }])
    await expect(repo.promoteTempNode('TEMP_dir', { newUUID: 'srv-d' })).rejects.toMatch('(code: 787) FOREIGN KEY constraint failed')
    expect(errorsLogged()).toEqual(['Error updating node to remote state: error returned from database: (code: 787) FOREIGN KEY constraint failed'])
  })

  it('renumbers a folder: the rows below it follow along both parents, and an unknown id changes nothing', async () => {
    // A holds b.txt (both links), TEMP_1 (local link) and c.txt (remote link, moved to X on disk).
    await repo.renumberNode('A', { newUUID: 'A2', remote_name: 'A', remote_parent_id: 'room' })
    expect(db.rows("id = 'A'")).toEqual([])
    expect(db.rows("id = 'A2'")[0]).toMatchObject({ local_parent_id: 'room', remote_parent_id: 'room', remote_deleted: 0, local_name: 'A' })
    const parents = (id: string) => {
      const row = db.rows(`id = '${id}'`)[0]
      return [row.local_parent_id, row.remote_parent_id]
    }
    expect([parents('b'), parents('TEMP_1'), parents('c')]).toEqual([['A2', 'A2'], ['A2', null], ['X', 'A2']])
    await expect(repo.renumberNode('nope', { newUUID: 'n2' })).rejects.toMatchObject({ code: 'NODE_NOT_FOUND' })
    expect(db.rows("id = 'n2'")).toEqual([])
  })

  it('lets one caller claim the upload notice of a public data room', async () => {
    await expect(repo.claimPublicUploadNotice('other')).resolves.toBe(true)
    await expect(repo.claimPublicUploadNotice('other')).resolves.toBe(false)
    await expect(repo.claimPublicUploadNotice('room')).resolves.toBe(false)
    await expect(repo.claimPublicUploadNotice('A')).resolves.toBe(false)
    await repo.releasePublicUploadNotice('other')
    await repo.releasePublicUploadNotice('nope')
    await expect(repo.claimPublicUploadNotice('other')).resolves.toBe(true)
  })

  it('deletes a folder with everything below it along both links', async () => {
    await repo.deleteNode('A')
    // c hangs below A by its remote link only.
    expect(ids(db.rows())).toEqual(['R1', 'TEMP_2', 'X', 'other', 'room'])
  })

  it('removes the row an upload overwrote', async () => {
    insert([{ id: 'srv-b', displayName: 'b.txt', type: 'file', remote_name: 'b.txt', remote_parent_id: 'A' }])
    await expect(repo.removeOverwrittenNode('A', 'b.txt', 'srv-b')).resolves.toBe('b')
    await expect(repo.removeOverwrittenNode('A', 'b.txt', 'srv-b')).rejects.toMatchObject({
      code: 'NODE_NOT_FOUND',
      message: "No existing node found with parent_id 'A' (excluding new node 'srv-b')",
    })
    insert([{ id: 'b2', displayName: 'b.txt', type: 'file', remote_name: 'b.txt', remote_parent_id: 'A' }])
    insert([{ id: 'b3', displayName: 'b.txt', type: 'file', local_name: 'b.txt', local_parent_id: 'A' }])
    await expect(repo.removeOverwrittenNode('A', 'b.txt', 'srv-b')).rejects.toMatchObject({
      code: 'INTEGRITY',
      message: "Database integrity error: Found 2 nodes for overwritten file in parent 'A'. Expected at most 1 existing node.",
    })
    expect(errorsLogged()).toContain(
      "Database integrity error: Found 2 nodes with parent_id 'A' and the overwritten name (excluding new node 'srv-b'). Expected at most 1 existing node.",
    )
  })

  it('removes temporary rows with everything below them and counts them', async () => {
    insert([
      { id: 'TEMP_dir', displayName: 'D', type: 'folder', local_name: 'D', local_parent_id: 'A' },
      { id: 'srv-in', displayName: 'i', type: 'file', local_name: 'i', remote_name: 'i', local_parent_id: 'TEMP_dir', remote_parent_id: 'TEMP_dir' },
      { id: 'srv-deeper', displayName: 'j', type: 'file', remote_name: 'j', remote_parent_id: 'srv-in' },
    ])
    await expect(repo.removeTempNodes()).resolves.toBe(5)
    expect(ids(db.rows())).toEqual(['A', 'R1', 'X', 'b', 'c', 'other', 'room'])
    db.facility.resetCalls()
    await expect(repo.removeTempNodes()).resolves.toBe(0)
    expect(db.facility.count('execute')).toBe(0)
  })

  it('empties the table, and only logs when it cannot', async () => {
    await repo.clearAllNodes()
    expect(db.rows()).toEqual([])
    db.facility.failWhen((q) => q.startsWith('DELETE'))
    await expect(repo.clearAllNodes()).resolves.toBeUndefined()
    expect(errorsLogged()).toEqual(['Error cleaning up nodes: error returned from database: (code: 10) disk I/O error'])
  })
})

describe('a new file recorded in one statement', () => {
  const record = { id: 'TEMP_9', displayName: 'n.txt', type: 'file' as const, local_name: 'n.txt', local_size: 7, local_mtime: 3, is_public: 0 as const }

  it.each([
    ['/Room/A', 'A'],
    ['/room/a', 'A'],
    ['/Room/X', 'X'],
  ])('below %s: the row is written under %s and that folder is answered whole, in one call', async (path, parentId) => {
    db.facility.resetCalls()
    const parent = await repo.insertLocalNodeAtPath(path, record)
    expect(db.facility.calls.filter((c) => c.operation === 'select' || c.operation === 'execute')).toHaveLength(1)
    expect(parent).toEqual(db.rows(`id = '${parentId}'`)[0])
    expect(db.rows(`id = 'TEMP_9'`)[0]).toMatchObject({ ...record, local_parent_id: parentId, remote_name: null, local_deleted: 0 })
  })

  it.each(['/Room/R1', '/Room/nowhere', '/Nope/A'])('below %s, a folder not on disk: NODE_NOT_FOUND and nothing written', async (path) => {
    const before = db.rows()
    const failed = await repo.insertLocalNodeAtPath(path, record).catch((e: unknown) => e)
    expect(failed).toBeInstanceOf(DBError)
    expect((failed as DBError).code).toBe('NODE_NOT_FOUND')
    expect(db.rows()).toEqual(before)
  })

  it('tells the write hook of a write, and not of a refused one, which fails with the engine error', async () => {
    const written = vi.fn()
    const before = DatabaseManager.onWriteSucceeded
    DatabaseManager.onWriteSucceeded = written
    try {
      const lift = db.facility.failWhen((q) => q.startsWith('INSERT INTO node'), 'error returned from database: (code: 13) database or disk is full')
      await expect(repo.insertLocalNodeAtPath('/Room/A', record)).rejects.toMatch(/disk is full/)
      expect(written).not.toHaveBeenCalled()
      lift()
      await repo.insertLocalNodeAtPath('/Room/A', record)
      expect(written).toHaveBeenCalledTimes(1)
    } finally {
      DatabaseManager.onWriteSucceeded = before
    }
  })
})

describe('a row with its namesakes', () => {
  it.each([
    ['a row alone with its name', 'b', 'A', 'b.txt', { node: 'b', parentId: 'A', name: 'b.txt', namesakes: 1 }],
    // c.txt lies in X on disk: counted there, not under the parent asked for.
    ['a row moved on disk', 'c', 'A', 'c.txt', { node: 'c', parentId: 'X', name: 'c.txt', namesakes: 1 }],
    ['no row: counted where asked', 'TEMP_gone', 'A', 'b.txt', { node: null, parentId: 'A', name: 'b.txt', namesakes: 1 }],
    ['no row and no namesake', 'TEMP_gone', 'A', 'z.txt', { node: null, parentId: 'A', name: 'z.txt', namesakes: 0 }],
  ])('%s', async (_, id, parentId, name, expected) => {
    insert([{ id: 'b2', displayName: 'b.txt', type: 'file', remote_name: 'b.txt', remote_parent_id: 'X' }])
    const found = await repo.getNodeWithNamesakes(id, parentId, name)
    expect({ ...found, node: found.node?.id ?? null }).toEqual(expected)
    if (found.node) expect(found.node).toEqual(db.rows(`id = '${id}'`)[0])
  })

  it('counts every row of the name along either parent link', async () => {
    insert([{ id: 'b3', displayName: 'b.txt', type: 'file', remote_name: 'b.txt', remote_parent_id: 'A' }])
    expect((await repo.getNodeWithNamesakes('TEMP_1', 'A', 'new.txt')).namesakes).toBe(1)
    expect((await repo.getNodeWithNamesakes('b', 'A', 'b.txt')).namesakes).toBe(2)
  })
})
