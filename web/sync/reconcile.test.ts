import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { NodeRecord } from '../nodedb'
import type { RemoteItem } from './nodeDiff'
import { diffNodes, pairVersions } from './reconcile'
import type { RemoteContentItem } from './remoteContent'
import { until } from './testing/listingFixture'
import { file, folder, loadRemoteEngine, room, type RemoteEngine } from './testing/remoteFixture'

beforeEach(() => {
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

const lines = (level: 'warn' | 'error' | 'info', text: string) =>
  vi.mocked(console[level]).mock.calls.filter(([line]) => String(line).includes(text))

// ---- comparing one level ---------------------------------------------------------------

function remote(id: string, name: string, extra: Partial<RemoteContentItem> = {}): RemoteContentItem {
  return { id, name, type: 'file', parentId: 'p', createdAt: 1, size: 1, fileVersionSetId: null, publicLink: false, ...extra }
}

function row(id: string, name: string, extra: Partial<NodeRecord> = {}): NodeRecord {
  return {
    id,
    displayName: name,
    type: 'file',
    local_name: name,
    local_size: 1,
    local_mtime: 1,
    local_parent_id: 'p',
    local_deleted: 0,
    remote_name: name,
    remote_size: 1,
    remote_mtime: 1,
    remote_parent_id: 'p',
    remote_deleted: 0,
    file_version_set_id: null,
    is_public: 0,
    public_upload_notice_shown: 0,
    children_listed: 0,
    ...extra,
  }
}

const ids = (items: Array<{ id: string }>) => items.map((i) => i.id)
const pairs = (entries: Array<{ remote: RemoteItem; local: NodeRecord }>) => entries.map((e) => `${e.remote.id}<-${e.local.id}`)

describe('diffNodes', () => {
  it.each([
    {
      what: 'new, renamed (case only counts), unchanged and vanished',
      remotes: [remote('a', 'a.txt'), remote('b', 'B.txt'), remote('n', 'new.txt')],
      rows: [row('a', 'a.txt'), row('b', 'b.txt'), row('g', 'gone.txt')],
      expected: { create: ['n'], rename: ['b'], unchanged: ['a'], del: ['g'], update: [] },
    },
    {
      what: 'a new id in the vanished row\'s version set replaces it',
      remotes: [remote('v2', 'plan.docx', { fileVersionSetId: 'S' })],
      rows: [row('v1', 'plan.docx', { file_version_set_id: 'S' })],
      expected: { create: [], rename: [], unchanged: [], del: [], update: ['v2<-v1'] },
    },
    {
      what: 'another set but the vanished row\'s name pairs by name',
      remotes: [remote('v2', 'plan.docx', { fileVersionSetId: 'T' })],
      rows: [row('v1', 'plan.docx', { file_version_set_id: 'S' })],
      expected: { create: [], rename: [], unchanged: [], del: [], update: ['v2<-v1'] },
    },
    {
      what: 'two new files of one set and one vanished row: the first replaces it, the second is new',
      remotes: [remote('x', 'x.txt', { fileVersionSetId: 'S' }), remote('y', 'y.txt', { fileVersionSetId: 'S' })],
      rows: [row('old', 'o.txt', { file_version_set_id: 'S' })],
      expected: { create: ['y'], rename: [], unchanged: [], del: [], update: ['x<-old'] },
    },
    {
      what: 'a temporary row is never paired and stays a delete candidate',
      remotes: [remote('v2', 'up.txt', { fileVersionSetId: 'S' })],
      rows: [row('TEMP_1', 'up.txt', { file_version_set_id: 'S' })],
      expected: { create: ['v2'], rename: [], unchanged: [], del: ['TEMP_1'], update: [] },
    },
    {
      what: 'an item without a version set is never paired',
      remotes: [remote('n', 'same.txt')],
      rows: [row('o', 'same.txt')],
      expected: { create: ['n'], rename: [], unchanged: [], del: ['o'], update: [] },
    },
  ])('$what', ({ remotes, rows, expected }) => {
    const diff = diffNodes(remotes, rows)
    expect({
      create: ids(diff.nodesToCreate),
      rename: ids(diff.nodesToRename),
      unchanged: ids(diff.unchangedNodes),
      del: ids(diff.nodesToDelete),
      update: pairs(diff.nodesToUpdate),
    }).toEqual(expected)
    expect(diff.nodesToMove).toEqual([])
  })

  it('lists public-state changes in server order, renamed items included', () => {
    const diff = diffNodes(
      [remote('a', 'A', { publicLink: true }), remote('b', 'b'), remote('c', 'c', { publicLink: true })],
      [row('a', 'a'), row('b', 'b', { is_public: 1 }), row('c', 'c', { is_public: 1 })],
    )
    expect(ids(diff.nodesToUpdatePublicState)).toEqual(['a', 'b'])
  })

  it('pairVersions leaves unused rows, temporary ones included, as deletions', () => {
    const result = pairVersions(
      [remote('n1', 'x', { fileVersionSetId: 'S' })],
      [row('TEMP_9', 'x', { file_version_set_id: 'S' }), row('o1', 'y', { file_version_set_id: 'S' }), row('o2', 'z')],
    )
    expect(pairs(result.updates)).toEqual(['n1<-o1'])
    expect(ids(result.deletes)).toEqual(['TEMP_9', 'o2'])
  })
})

// ---- whole passes --------------------------------------------------------------------------

let engine: RemoteEngine

async function seeded(): Promise<RemoteEngine> {
  engine = await loadRemoteEngine()
  engine.datarooms = [room('r1', 'Room')]
  engine.seed([
    { id: 'r1', name: 'Room', type: 'dataroom' },
    { id: 'A', name: 'A', type: 'folder', parent: 'r1' },
    { id: 'B', name: 'B', type: 'folder', parent: 'r1' },
    { id: 'f1', name: 'one.txt', parent: 'A', setId: 'S1' },
  ])
  engine.content.set('r1', [folder('A', 'A', { parentId: 'r1' }), folder('B', 'B', { parentId: 'r1' })])
  engine.content.set('A', [file('f1', 'one.txt', 10, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S1' } })])
  engine.content.set('B', [])
  return engine
}

describe('runSync', () => {
  beforeEach(seeded)

  it('an unchanged tree lists every level and changes nothing on disk', async () => {
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([])
    expect(engine.requests.filter((r) => r === 'getContent')).toHaveLength(3)
    expect(lines('info', 'Sync process completed')).toHaveLength(1)
  })

  it('each pass first has the kit raise again what it holds as not in sync; a refusal of that stops no pass', async () => {
    const native = engine.native
    native.raisedUnsynced = 2
    await engine.sync.runSync()
    expect(native.callsOf('cmd_raise_unsynced_items')).toEqual([{}])
    const first = native.calls.findIndex((c) => c.name === 'cmd_raise_unsynced_items')
    expect(first).toBeLessThan(native.calls.findIndex((c) => c.name === 'sql.select'))
    expect(lines('info', 'Raised 2 local item(s) not in sync again')).toHaveLength(1)

    native.failNext('cmd_raise_unsynced_items', 'Operation error: The synchronisation root is not active')
    await engine.sync.runSync()
    expect(native.callsOf('cmd_raise_unsynced_items')).toHaveLength(2)
    expect(lines('warn', 'The synchronisation root is not active')).toHaveLength(1)
    expect(lines('info', 'Sync process completed')).toHaveLength(2)
  })

  it('creates new folders (unpopulated, not gone down into) and empty files with size 0', async () => {
    engine.content.set('B', [folder('N', 'New', { parentId: 'B', publicLink: { isPubliclyShared: true } }), file('z', 'empty.txt', 0, { parentId: 'B' })])
    engine.content.set('N', [file('d', 'deep.txt', 5, { parentId: 'N' })])
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual(
      expect.arrayContaining([
        ['cmd_create_file', expect.objectContaining({ path: 'Room/B/empty.txt', size: 0 })],
        ['cmd_create_folder', expect.objectContaining({ path: 'Room/B/New', isPublic: true })],
      ]),
    )
    expect(engine.itemCalls()).toHaveLength(2)
    expect(engine.row('z')).toMatchObject({ remote_size: 0, local_size: 0 })
    // What is below the new folder comes from its first listing, when the kit asks for it.
    expect(engine.contentRequests).not.toContain('N')
    expect(engine.row('d')).toBeUndefined()
    expect(engine.row('N')).toMatchObject({ local_name: 'New', children_listed: 0 })
  })

  it('refuses files listed without a size the server can mean: no placeholder, no row, and no new version replaces a file', async () => {
    engine.content.set('B', [
      file('n0', 'null.txt', null, { parentId: 'B' }),
      file('n1', 'huge.txt', 2 ** 53 + 1, { parentId: 'B' }),
      file('n2', 'half.txt', 2.5, { parentId: 'B' }),
      file('ok', 'sound.txt', 3, { parentId: 'B' }),
    ])
    // A new version of a file the node table has, listed without a size.
    engine.content.set('A', [file('f2', 'one.txt', null, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S1' } })])
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([['cmd_create_file', expect.objectContaining({ path: 'Room/B/sound.txt', size: 3 })]])
    for (const id of ['n0', 'n1', 'n2', 'f2']) expect(engine.row(id)).toBeUndefined()
    expect(engine.row('f1')).toMatchObject({ remote_size: 10 })
    expect(lines('error', 'Refused file n0: its size null is not a whole number of bytes')).toHaveLength(1)
    expect(lines('error', `Refused file n1: its size ${2 ** 53} is larger than ${2 ** 50} bytes`)).toHaveLength(1)
  })

  it('an item a folder listing took in while the pass ran is taken as there: no error, no report, no second placeholder', async () => {
    const telemetry = await import('../telemetry')
    const capture = vi.spyOn(telemetry, 'captureError')
    engine.content.set('B', [file('n', 'new.txt', 4, { parentId: 'B' })])
    // The kit opens B meanwhile: its listing writes the row after this pass looked the id up.
    engine.answers['sql.select'] = async (args) => {
      const answer = await engine.db.invoke('sql.select', args)
      const values = args.values as unknown[] | undefined
      const asked = String(args.query).startsWith('SELECT * FROM node WHERE id IN') ? JSON.parse(String(values?.[0])) : []
      if (asked.includes('n') && !engine.row('n'))
        engine.seed([{ id: 'n', name: 'new.txt', parent: 'B', size: 4 }])
      return answer
    }
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([])
    expect(lines('error', 'Failed to create')).toEqual([])
    expect(lines('error', 'Error creating node')).toEqual([])
    expect(capture).not.toHaveBeenCalled()
    expect(engine.row('n')).toMatchObject({ local_name: 'new.txt', local_parent_id: 'B' })
  })

  describe("and a folder's first listing", () => {
    const list = async (taskid: string, path: string) => {
      engine.native.openTasks.set(taskid, { type: 'get_parent_content', path })
      engine.sync.openTask(taskid)
      await engine.sync.listParentContent({ taskid, path, type: 'get_parent_content' } as never)
      return engine.native.finalized.find((f) => f.taskId === taskid)
    }
    const files = (n: number, parent: string) =>
      Array.from({ length: n }, (_, i) => file(`${parent}-${i}`, `f-${String(i).padStart(3, '0')}.txt`, i + 1, { parentId: parent }))
    const listed = (taskid: string) => (engine.native.listed.get(taskid) ?? []).map((e) => e.name)
    const created = () => engine.itemCalls().filter(([name]) => name === 'cmd_create_file')
    const fetchesOf = (id: string) => engine.contentRequests.filter((parent) => parent === id).length
    const onDisk = (parent: string) => engine.db.rows(`remote_parent_id = '${parent}' AND local_name IS NOT NULL`).length
    const conflicted = () => engine.db.rows().filter((r) => r.displayName.includes('conflicted copy'))

    it('a folder the pass made is left to its first listing: its pages are asked once and each child made once', async () => {
      engine.content.set('B', [folder('N', 'New', { parentId: 'B' })])
      engine.content.set('N', files(3, 'N'))
      await engine.sync.runSync()
      expect(await list('9', '/Room/B/New')).toEqual({ taskId: '9', errorCode: undefined })
      expect(listed('9')).toEqual(['f-000.txt', 'f-001.txt', 'f-002.txt'])
      expect(fetchesOf('N')).toBe(1)
      expect(created()).toEqual([])
      expect(onDisk('N')).toBe(3)
      expect(engine.row('N')).toMatchObject({ children_listed: 1 })
    })

    it('a pass that reaches a folder while its first listing runs waits for it and compares with what it fetched', async () => {
      engine.content.set('B', files(150, 'B'))
      const room = engine.holdContent('r1')
      const pass = engine.sync.runSync()
      await until(() => fetchesOf('r1') === 1, 'the room level asked')
      const pages = engine.holdContent('B')
      const listing = list('9', '/Room/B')
      await until(() => fetchesOf('B') === 1, "B's first page asked")
      room.release()
      await until(() => fetchesOf('A') === 1, 'the pass beside B')
      pages.release()
      expect(await listing).toEqual({ taskId: '9', errorCode: undefined })
      await pass
      expect(listed('9')).toHaveLength(150)
      // Two pages, asked by the listing alone: the pass compared B with them and found it in place.
      expect(fetchesOf('B')).toBe(2)
      expect(created()).toEqual([])
      expect(onDisk('B')).toBe(150)
      expect(conflicted()).toEqual([])
    })

    it("a listing that comes while the pass makes a folder's children takes over, with the pass's items", async () => {
      engine.content.set('B', files(150, 'B'))
      // The kit asks for B once the pass has made two of its files.
      let listing: ReturnType<typeof list> | undefined
      engine.answers['sql.select'] = async (args) => {
        if (!listing && created().length === 2) listing = list('9', '/Room/B')
        return engine.db.invoke('sql.select', args)
      }
      await engine.sync.runSync()
      expect(await listing).toEqual({ taskId: '9', errorCode: undefined })
      // The pass stopped making them; the listing reported every child (the kit keeps those already made).
      expect(created().length).toBeLessThan(150)
      expect(listed('9')).toHaveLength(150)
      expect(fetchesOf('B')).toBe(2)
      expect(onDisk('B')).toBe(150)
      expect(conflicted()).toEqual([])
      expect(engine.native.callsOf('notification.notify')).toEqual([])
      expect(lines('error', 'createR2LHandler')).toEqual([])
    })

    it('a level of many new items looks their rows up set-wise, with no statement or error line per item', async () => {
      engine.content.set('B', files(40, 'B'))
      engine.db.facility.resetCalls()
      await engine.sync.runSync()
      const lookups = engine.db.facility.calls.filter((c) => String(c.query).startsWith('SELECT * FROM node WHERE id IN'))
      // One for the screen of reused ids, one for the creations: never one per item.
      expect(lookups.length).toBeLessThanOrEqual(2)
      expect(lines('error', 'Error getting node by ID')).toEqual([])
      expect(onDisk('B')).toBe(40)
    })

    it.each([
      ['before its creation runs: nothing is made', false],
      ['while the kit refused its name as taken: no conflicted copy', true],
    ])('an item its folder listing placed %s', async (_what, refuse) => {
      engine.content.set('B', [file('n', 'new.txt', 4, { parentId: 'B' })])
      const place = () => engine.db.exec("UPDATE node SET local_name = 'new.txt', local_parent_id = 'B', local_size = 4 WHERE id = 'n'")
      if (refuse) engine.native.failNext('cmd_create_file', 'CBFS Sync error 553648147: An item with this name already exists')
      engine.answers['sql.select'] = async (args) => {
        const row = engine.row('n')
        if (row && row.local_name === null && (!refuse || created().length > 0)) place()
        return engine.db.invoke('sql.select', args)
      }
      await engine.sync.runSync()
      expect(created()).toHaveLength(refuse ? 1 : 0)
      expect(engine.row('n')).toMatchObject({ displayName: 'new.txt', local_name: 'new.txt' })
      expect(engine.native.callsOf('notification.notify')).toEqual([])
      expect(lines('error', 'already exists on filesystem')).toEqual([])
      expect(lines('info', 'conflict name')).toEqual([])
    })
  })

  it('a new data room named like another but for case gets a collision-free name; one that cannot be a name stays away', async () => {
    engine.datarooms.push(room('r2', 'ROOM'), room('r3', 'a/b'))
    engine.content.set('r2', [])
    await engine.sync.runSync()
    expect(engine.native.callsOf('cmd_create_folder')).toEqual([expect.objectContaining({ path: 'ROOM_1' })])
    expect(engine.row('r2')).toMatchObject({ displayName: 'ROOM_1', remote_name: 'ROOM' })
    expect(engine.row('r3')).toBeUndefined()
  })

  it('leaves out server names that cannot be names on disk and tells the user once a pass, each item once', async () => {
    const told = () => engine.native.callsOf('notification.notify').map((n) => n.body)
    engine.content.set('B', [
      file('ok', 'ok.txt', 1, { parentId: 'B' }),
      file('h1', '..', 1, { parentId: 'B' }),
      file('h2', 'a\\b', 1, { parentId: 'B' }),
      file('h3', 'OK.TXT', 1, { parentId: 'B' }),
      file('h4', 'x'.repeat(256), 1, { parentId: 'B' }),
    ])
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([['cmd_create_file', expect.objectContaining({ path: 'Room/B/ok.txt' })]])
    await vi.waitFor(() => expect(told()).toEqual([expect.stringMatching(/^4 items on the server were not synced because their names cannot be used on this computer/)]))
    // The same items in the next pass are not told again; a new one is told on its own.
    await engine.sync.runSync()
    engine.content.set('A', [...engine.content.get('A')!, file('h5', 'bell\u0007', 1, { parentId: 'A' })])
    await engine.sync.runSync()
    await vi.waitFor(() => expect(told()).toHaveLength(2))
    expect(told()[1]).toMatch(/^1 item on the server was not synced because its name cannot be used on this computer .*Rename it in the Web App/)
  })

  it('a new data room without createdAt is created with the current time', async () => {
    engine.datarooms.push(room('r2', 'Second', { createdAt: null }))
    engine.content.set('r2', [])
    await engine.sync.runSync()
    const [, args] = engine.itemCalls().find(([name]) => name === 'cmd_create_folder')!
    expect(args).toMatchObject({ path: 'Second' })
    expect(args.creationTime).toBeGreaterThan(1_700_000_000_000)
    expect(engine.row('r2')).toMatchObject({ local_name: 'Second', local_parent_id: null })
  })

  it('a name already taken in the folder gets a conflicted copy and the notification', async () => {
    engine.seed([{ id: 'TEMP_local', name: 'Plan.docx', parent: 'B', localOnly: true }])
    engine.content.set('B', [file('p', 'Plan.docx', 3, { parentId: 'B' })])
    await engine.sync.runSync()
    const [, args] = engine.itemCalls().find(([name]) => name === 'cmd_create_file')!
    expect(args.path).toMatch(/^Room\/B\/Plan \(conflicted copy \d{4}-\d\d-\d\d \d{6}\)\.docx$/)
    expect(engine.row('p')!.displayName).toBe(String(args.path).split('/').pop())
    expect(engine.native.callsOf('notification.notify')).toEqual([
      expect.objectContaining({ title: 'File already exists', body: expect.stringContaining('resolved automatically') }),
    ])
    expect(engine.row('TEMP_local')).toBeDefined()
  })

  it('a folder this program made whose creation is still on its way is no conflict: the creation takes it up', async () => {
    engine.seed([{ id: 'TEMP_mine', name: 'Made', type: 'folder', parent: 'B', localOnly: true }])
    engine.content.set('B', [folder('m', 'Made', { parentId: 'B' })])
    await engine.sync.runSync()
    expect(engine.itemCalls().filter(([name]) => name === 'cmd_create_folder')).toEqual([])
    expect(engine.native.callsOf('notification.notify')).toEqual([])
    expect(engine.row('m')).toBeUndefined()
    expect(engine.row('TEMP_mine')).toBeDefined()
  })

  it('deletes an item the server deleted, and keeps one it still lists elsewhere (moved)', async () => {
    engine.seed([{ id: 'g', name: 'gone.txt', parent: 'A' }])
    engine.states.set('g', 'DELETED')
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([['cmd_delete_file', { path: 'Room/A/gone.txt' }]])
    expect(engine.row('g')).toBeUndefined()
  })

  it.each([
    ['the server answers no item', undefined],
    ['"file.not.found"', 'file.not.found'],
    ['"folder.not.found"', 'folder.not.found'],
  ])('an item the server never had (%s) is kept and handed to the upload road', async (_what, errorCode) => {
    const uploadAgain = vi.fn(async () => {})
    engine.sync.configureEngine({ uploads: { ...engine.sync.engineDeps().uploads, uploadAgain } })
    engine.seed([{ id: 'later', name: 'later.txt', parent: 'A' }])
    if (errorCode) engine.itemErrors.set('later', errorCode)
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([])
    expect(engine.row('later')).toMatchObject({ remote_deleted: 0 })
    expect(uploadAgain).toHaveBeenCalledWith(expect.objectContaining({ id: 'later' }))
  })

  describe('a file whose version the server no longer answers for (no item)', () => {
    const newer = (parentId: string) => file('f2', 'one.txt', 20, { parentId, fileVersionInformation: { fileVersionSetId: 'S1' } })
    const otherDeleted = file('x9', 'one.txt', 5, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S9' } })
    const deleteOld = ['cmd_delete_file', { path: 'Room/A/one.txt' }]
    const createInB = ['cmd_create_file', expect.objectContaining({ path: 'Room/B/one.txt', size: 20 })]

    it.each([
      ['another user replaced it and deleted the newer version: deleted on disk', { deleted: [newer('A')] }, 'deleted', [deleteOld]],
      ['another user replaced it and moved the newer version: the old file goes, the newer one arrives', { inB: [newer('B')] }, 'deleted', [createInB, deleteOld]],
      ['the server forgot it (a deleted namesake of another set beside it): kept and uploaded again', { deleted: [otherDeleted] }, 'uploaded again', []],
      ['replaced and deleted while a local change is not uploaded yet: kept, and the user told', { deleted: [newer('A')], localChange: true }, 'kept', []],
      ['replaced and moved while a local change is not uploaded yet: kept, and the user told', { inB: [newer('B')], localChange: true }, 'kept', [createInB]],
    ] as const)('%s', async (_what, server, outcome, calls) => {
      const uploadAgain = vi.fn(async () => {})
      engine.sync.configureEngine({ uploads: { ...engine.sync.engineDeps().uploads, uploadAgain } })
      if ('localChange' in server) engine.seed([{ id: 'TEMP_edit', name: 'one.txt', parent: 'A', localOnly: true }])
      engine.content.set('A', [])
      engine.content.set('B', 'inB' in server ? [...server.inB] : [])
      engine.deletedContent.set('A', 'deleted' in server ? [...server.deleted] : [])
      await engine.sync.runSync()
      expect(engine.itemCalls()).toEqual(calls)
      expect(uploadAgain).toHaveBeenCalledTimes(outcome === 'uploaded again' ? 1 : 0)
      expect(engine.row('f1')).toEqual(outcome === 'deleted' ? undefined : expect.objectContaining({ remote_deleted: 0 }))
      expect(engine.native.callsOf('notification.notify')).toEqual(
        outcome === 'kept' ? [expect.objectContaining({ title: 'Local changes kept' })] : [],
      )
    })

    it("the previous version's row left behind at its newer version's place: only the row goes, not the file", async () => {
      engine.seed([{ id: 'f2', name: 'one.txt', parent: 'A', setId: 'S1' }])
      engine.content.set('A', [newer('A')])
      await engine.sync.runSync()
      expect(engine.itemCalls()).toEqual([])
      expect(engine.row('f1')).toBeUndefined()
      expect(engine.row('f2')).toMatchObject({ local_parent_id: 'A', displayName: 'one.txt' })
    })

    it('replaced and moved into a folder the pass makes: left to the next pass, which lists that folder', async () => {
      const uploadAgain = vi.fn(async () => {})
      engine.sync.configureEngine({ uploads: { ...engine.sync.engineDeps().uploads, uploadAgain } })
      engine.content.set('A', [])
      engine.content.set('r1', [...engine.content.get('r1')!, folder('C', 'C', { parentId: 'r1' })])
      engine.content.set('C', [newer('C')])
      await engine.sync.runSync()
      expect(engine.itemCalls()).toEqual([['cmd_create_folder', expect.objectContaining({ path: 'Room/C' })]])
      expect(engine.row('f1')).toBeDefined()
      await engine.sync.runSync()
      expect(engine.itemCalls().slice(1)).toEqual([['cmd_create_file', expect.objectContaining({ path: 'Room/C/one.txt' })], deleteOld])
      expect(uploadAgain).not.toHaveBeenCalled()
    })

    it('is left as it is while the deleted items cannot be listed, or a level fails, and decided by the next pass', async () => {
      const uploadAgain = vi.fn(async () => {})
      engine.sync.configureEngine({ uploads: { ...engine.sync.engineDeps().uploads, uploadAgain } })
      engine.content.set('A', [])
      engine.deletedContent.set('A', [newer('A')])
      engine.answerWith = (operation, variables) =>
        operation === 'getContent' && variables.fileStates.includes('DELETED') ? { data: null, errors: [{ message: 'internal.error' }] } : undefined
      await engine.sync.runSync()
      engine.answerWith = undefined
      // Moved to B, whose listing fails: the pass cannot tell a replaced file from a lost one.
      engine.deletedContent.set('A', [])
      engine.content.set('B', [newer('B')])
      engine.failingListings.add('B')
      await expect(engine.sync.runSync()).rejects.toThrow('could not be synchronised')
      expect(engine.itemCalls()).toEqual([])
      expect(uploadAgain).not.toHaveBeenCalled()
      expect(engine.row('f1')).toBeDefined()
      engine.failingListings.delete('B')
      await engine.sync.runSync()
      expect(engine.itemCalls()).toEqual([createInB, deleteOld])
      expect(uploadAgain).not.toHaveBeenCalled()
    })
  })

  it('a file the server never had is raised again; a folder is created there again, parents first, and its rows follow', async () => {
    engine.seed([
      { id: 'lost', name: 'lost.txt', parent: 'A' },
      { id: 'lostdir', name: 'lostdir', type: 'folder', parent: 'A' },
      { id: 'sub', name: 'sub', type: 'folder', parent: 'lostdir' },
      { id: 'deep', name: 'deep.txt', parent: 'sub' },
      { id: 'TEMP_new', name: 'new.txt', parent: 'lostdir', localOnly: true },
    ])
    await engine.sync.runSync()
    expect(engine.createdFolders).toEqual([
      { id: 'new-lostdir', name: 'lostdir', parentId: 'A' },
      { id: 'new-sub', name: 'sub', parentId: 'new-lostdir' },
    ])
    expect(engine.itemCalls()).toEqual([
      ['cmd_mark_file_unsynced', { path: 'Room/A/lost.txt' }],
      ['cmd_mark_file_unsynced', { path: 'Room/A/lostdir/sub/deep.txt' }],
    ])
    for (const gone of ['lost', 'lostdir', 'sub', 'deep']) expect(engine.row(gone), gone).toBeUndefined()
    expect(engine.row('new-lostdir')).toMatchObject({ displayName: 'lostdir', local_parent_id: 'A', remote_parent_id: 'A' })
    expect(engine.row('new-sub')).toMatchObject({ local_parent_id: 'new-lostdir', remote_parent_id: 'new-lostdir' })
    expect(engine.row('TEMP_new')).toMatchObject({ local_parent_id: 'new-lostdir' })
  })

  it('a folder another user deleted while it holds work not uploaded is kept, told and created again; what they deleted in it goes', async () => {
    engine.seed([{ id: 'TEMP_up', name: 'draft.txt', parent: 'A', localOnly: true }])
    engine.content.set('r1', [folder('B', 'B', { parentId: 'r1' })])
    engine.content.delete('A')
    engine.states.set('A', 'DELETED')
    engine.states.set('f1', 'DELETED')
    await engine.sync.runSync()
    expect(engine.createdFolders).toEqual([{ id: 'new-A', name: 'A', parentId: 'r1' }])
    expect(engine.native.callsOf('notification.notify')).toEqual([
      expect.objectContaining({ title: 'Local changes kept', body: expect.stringContaining('"A" was removed or replaced on the server, but 1 local change') }),
    ])
    expect(engine.itemCalls()).toEqual([['cmd_delete_file', { path: 'Room/A/one.txt' }]])
    expect(engine.row('TEMP_up')).toMatchObject({ local_parent_id: 'new-A' })
    expect(engine.row('A')).toBeUndefined()
  })

  it('a folder the server will not create again stays as it was, and is tried again on the next pass', async () => {
    engine.seed([
      { id: 'lostdir', name: 'lostdir', type: 'folder', parent: 'A' },
      { id: 'deep', name: 'deep.txt', parent: 'lostdir' },
    ])
    engine.createFolderError = 'user.is.not.authorized.to.create.folder'
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([])
    expect(engine.row('lostdir')).toMatchObject({ remote_deleted: 0 })
    expect(engine.row('deep')).toMatchObject({ local_parent_id: 'lostdir' })
    engine.createFolderError = null
    await engine.sync.runSync()
    expect(engine.row('new-lostdir')).toBeDefined()
    expect(engine.itemCalls()).toEqual([['cmd_mark_file_unsynced', { path: 'Room/A/lostdir/deep.txt' }]])
  })

  it('keeps the row when the server cannot be asked, and asks again next pass', async () => {
    engine.seed([{ id: 'g', name: 'gone.txt', parent: 'A' }])
    engine.itemErrors.set('g', 'internal.error')
    await engine.sync.runSync()
    expect(engine.row('g')).toBeDefined()
    engine.itemErrors.delete('g')
    engine.states.set('g', 'DELETED')
    await engine.sync.runSync()
    expect(engine.row('g')).toBeUndefined()
  })

  it('moves an item the server moved, with the new name, and keeps it at the old level', async () => {
    engine.content.set('A', [])
    engine.content.set('B', [file('f1', 'renamed.txt', 10, { parentId: 'B' })])
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([
      ['cmd_move_item', { oldPath: 'Room/A/one.txt', newPath: 'Room/B/renamed.txt', itemType: 'file' }],
    ])
    expect(engine.row('f1')).toMatchObject({ local_parent_id: 'B', remote_parent_id: 'B', displayName: 'renamed.txt' })
  })

  it('a move into a folder where the name is taken arrives under a conflict name', async () => {
    engine.seed([{ id: 'TEMP_b', name: 'one.txt', parent: 'B', localOnly: true }])
    engine.content.set('A', [])
    engine.content.set('B', [file('f1', 'one.txt', 10, { parentId: 'B' })])
    await engine.sync.runSync()
    const move = engine.itemCalls().find(([name]) => name === 'cmd_move_item')!
    expect(move[1].newPath).toMatch(/^Room\/B\/one \(conflicted copy .*\)\.txt$/)
  })

  it('renames an item, and retries a rename that failed on disk in the next pass', async () => {
    engine.content.set('A', [file('f1', 'One.txt', 10, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S1' } })])
    engine.native.failNext('cmd_rename_item', 'Operation error: Failed to rename file: busy')
    await engine.sync.runSync()
    expect(engine.row('f1')).toMatchObject({ remote_name: 'one.txt', displayName: 'one.txt' })
    await engine.sync.runSync()
    expect(engine.native.callsOf('cmd_rename_item')).toEqual([
      { path: 'Room/A/one.txt', newName: 'One.txt', itemType: 'file' },
      { path: 'Room/A/one.txt', newName: 'One.txt', itemType: 'file' },
    ])
    expect(engine.row('f1')).toMatchObject({ remote_name: 'One.txt', displayName: 'One.txt', local_name: 'One.txt' })
  })

  describe('a table that refuses a write half-way through a change from the server', () => {
    const FULL = 'error returned from database: (code: 13) database or disk is full'

    it('a rename renamed back on disk whose old server name could not be restored is done again by the next pass', async () => {
      engine.content.set('A', [file('f1', 'two.txt', 10, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S1' } })])
      // The server name is stored; the name's record and the store of the old server name are refused.
      let stores = 0
      const lift = engine.db.facility.failWhen((query) => {
        if (query.startsWith('UPDATE node SET displayName = ?, local_name = ?')) return true
        return query.startsWith('UPDATE node SET remote_name = ?') && ++stores > 1
      }, FULL)
      await engine.sync.runSync()
      expect(engine.native.callsOf('cmd_rename_item')).toEqual([
        { path: 'Room/A/one.txt', newName: 'two.txt', itemType: 'file' },
        { path: 'Room/A/two.txt', newName: 'one.txt', itemType: 'file' },
      ])
      expect(engine.row('f1')).toMatchObject({ remote_name: 'two.txt', displayName: 'one.txt', local_name: 'one.txt' })

      lift()
      await engine.sync.runSync()
      expect(engine.native.callsOf('cmd_rename_item').slice(2)).toEqual([{ path: 'Room/A/one.txt', newName: 'two.txt', itemType: 'file' }])
      expect(engine.row('f1')).toMatchObject({ remote_name: 'two.txt', displayName: 'two.txt', local_name: 'two.txt' })
      // Settled: a further pass leaves it alone.
      await engine.sync.runSync()
      expect(engine.native.callsOf('cmd_rename_item')).toHaveLength(3)
    })

    it('a move whose record is refused is moved back on disk and made again by the next pass', async () => {
      engine.content.set('A', [])
      engine.content.set('B', [file('f1', 'one.txt', 10, { parentId: 'B' })])
      const lift = engine.db.facility.failWhen((query) => query.startsWith('UPDATE node SET local_parent_id = ?'), FULL)
      await engine.sync.runSync()
      expect(engine.native.callsOf('cmd_move_item')).toEqual([
        { oldPath: 'Room/A/one.txt', newPath: 'Room/B/one.txt', itemType: 'file' },
        { oldPath: 'Room/B/one.txt', newPath: 'Room/A/one.txt', itemType: 'file' },
      ])
      expect(engine.row('f1')).toMatchObject({ local_parent_id: 'A', remote_parent_id: 'A' })

      lift()
      await engine.sync.runSync()
      expect(engine.native.callsOf('cmd_move_item').slice(2)).toEqual([
        { oldPath: 'Room/A/one.txt', newPath: 'Room/B/one.txt', itemType: 'file' },
      ])
      expect(engine.row('f1')).toMatchObject({ local_parent_id: 'B', remote_parent_id: 'B', local_name: 'one.txt' })
    })
  })

  it('a folder that becomes public gets its icon; a file only its row', async () => {
    engine.content.set('r1', [folder('A', 'A', { parentId: 'r1', publicLink: { isPubliclyShared: true } }), folder('B', 'B', { parentId: 'r1' })])
    engine.content.set('A', [file('f1', 'one.txt', 10, { parentId: 'A', publicLink: { isPubliclyShared: true }, fileVersionInformation: { fileVersionSetId: 'S1' } })])
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([['cmd_update_folder_public_state', { path: 'Room/A', isPublic: true }]])
    expect(engine.row('A')!.is_public).toBe(1)
    expect(engine.row('f1')!.is_public).toBe(1)
  })

  it('a new version replaces the old file: deleted on disk first, then created under its own id', async () => {
    engine.content.set('A', [file('f2', 'one.txt', 20, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S1' } })])
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([
      ['cmd_delete_file', { path: 'Room/A/one.txt' }],
      ['cmd_create_file', expect.objectContaining({ path: 'Room/A/one.txt', size: 20 })],
    ])
    expect(engine.row('f1')).toBeUndefined()
    expect(engine.row('f2')).toMatchObject({ local_name: 'one.txt', file_version_set_id: 'S1' })
  })

  it('a new version whose old file the disk would not give up is not created beside it; the next pass tries again', async () => {
    engine.content.set('A', [file('f2', 'one.txt', 20, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S1' } })])
    engine.native.failNext('cmd_delete_file', 'Operation error: Failed to delete file: CBFSSyncError 553648134 (unsynced local data)')
    await engine.sync.runSync()
    expect(engine.native.callsOf('cmd_create_file')).toEqual([])
    expect(engine.row('f2')).toBeUndefined()
    expect(engine.row('f1')).toMatchObject({ remote_deleted: 1 })
    await engine.sync.runSync()
    expect(engine.native.callsOf('cmd_create_file')).toEqual([expect.objectContaining({ path: 'Room/A/one.txt', size: 20 })])
  })

  it('a deselected data room is removed; a data room renamed into a path that is too long is removed too', async () => {
    engine.seed([{ id: 'r2', name: 'Other', type: 'dataroom' }])
    engine.datarooms.push(room('r2', 'Other'))
    engine.deselected = ['r2']
    engine.datarooms[0] = room('r1', 'R'.repeat(240))
    await engine.sync.runSync()
    expect(engine.native.callsOf('cmd_delete_folder').map((a) => a.path).sort()).toEqual(['Other', 'Room'])
    expect(engine.db.rows()).toEqual([])
  })

  it('a paired old id the server still lists elsewhere is not deleted, nor its pair created', async () => {
    engine.content.set('A', [file('f2', 'one.txt', 20, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S1' } })])
    engine.content.set('B', [file('f1', 'one.txt', 10, { parentId: 'B' })])
    await engine.sync.runSync()
    expect(engine.native.callsOf('cmd_delete_file')).toEqual([])
    expect(engine.row('f1')).toMatchObject({ local_parent_id: 'B' })
  })

  describe('a listing older than a local change that reached the server meanwhile', () => {
    type Item = ReturnType<typeof file>
    // The server's side of the three mutations, on the content lists (replaced, never changed in place).
    const serve = () => {
      const take = (id: string): Item => {
        for (const [parent, items] of engine.content) {
          const found = items.find((i) => i.id === id)
          if (found) {
            engine.content.set(parent, items.filter((i) => i !== found))
            return found
          }
        }
        throw new Error(`no item ${id}`)
      }
      const put = (item: Item) => engine.content.set(item.parentId!, [...(engine.content.get(item.parentId!) ?? []), item])
      engine.answerWith = (operation, v) => {
        if (operation === 'renameContentOnWhichIHaveAccessV2') {
          const item = { ...take(v.contentId), name: v.newContentName }
          put(item)
          return { data: { renameContentOnWhichIHaveAccessV2: { __typename: 'DataroomContentItem', id: item.id, name: item.name, type: item.type } } }
        }
        if (operation === 'MoveContents') {
          for (const id of v.contentIds) put({ ...take(id), parentId: v.newParentId })
          return { data: { moveContents: true } }
        }
        if (operation === 'DeleteContents') {
          for (const id of v.contentIds) take(id)
          for (const id of v.contentIds) engine.states.set(id, 'DELETED')
          return { data: { deleteContents: { __typename: 'DeleteContentsResult', success: true } } }
        }
        return undefined
      }
    }
    const ops = () => import('../ops')

    it.each([
      {
        what: 'a rename keeps the user\'s name',
        change: async () => (await ops()).handleRenameItemEvent({ taskid: '7', path: '/Room/A/one.txt', newName: 'two.txt', type: 'rename_item' }),
        after: { displayName: 'two.txt', remote_name: 'two.txt', local_parent_id: 'A' },
      },
      {
        what: 'a rename raised again after a restart (recorded, not carried) keeps the user\'s name',
        before: () => engine.db.exec("UPDATE node SET displayName = 'two.txt', local_name = 'two.txt' WHERE id = 'f1'"),
        change: async () => (await ops()).handleRenameItemEvent({ taskid: '4', path: '/Room/A/one.txt', newName: 'two.txt', type: 'rename_item' }),
        after: { displayName: 'two.txt', remote_name: 'two.txt', local_parent_id: 'A' },
      },
      {
        what: 'a move keeps the item where the user put it',
        change: async () =>
          (await ops()).moveL2RService({ taskid: '7', path: '/Room/A/one.txt', newPath: '/Room/B/one.txt', itemType: 'file', type: 'move_item' }),
        after: { displayName: 'one.txt', local_parent_id: 'B', remote_parent_id: 'B' },
      },
      {
        what: 'a deletion does not bring the file back',
        change: async () => (await ops()).handleDeleteItemEvent({ taskid: '7', path: '/Room/A/one.txt', itemType: 'file', type: 'delete_item' }),
        after: undefined,
      },
    ])('$what; an item nobody changed here is still renamed', async ({ before, change, after }) => {
      // Another user renamed three.txt; the pass lists A before the user's change lands.
      engine.seed([{ id: 'f3', name: 'three.txt', parent: 'A' }])
      engine.content.set('A', [...engine.content.get('A')!, file('f3', 'Three.txt', 10, { parentId: 'A' })])
      before?.()
      serve()
      const listing = engine.holdContent('A')
      const pass = engine.sync.runSync()
      await until(() => engine.contentRequests.includes('A'), 'A listed')
      await change()
      listing.release()
      await pass

      expect(engine.itemCalls()).toEqual([['cmd_rename_item', { path: 'Room/A/three.txt', newName: 'Three.txt', itemType: 'file' }]])
      if (after) expect(engine.row('f1')).toMatchObject(after)
      else expect(engine.row('f1')).toBeUndefined()
      expect(vi.mocked(console.debug).mock.calls.filter(([line]) => String(line).includes('f1 changed locally since A was listed'))).toHaveLength(1)

      // The next pass lists the server as it is now and changes nothing more.
      await engine.sync.runSync()
      expect(engine.itemCalls()).toHaveLength(1)
      if (after) expect(engine.row('f1')).toMatchObject(after)
      else expect(engine.row('f1')).toBeUndefined()
    })
  })

  it.each([
    ['a remote deletion of a folder', () => engine.states.set('A', 'DELETED'), 'A'],
    ['a superseded version', () => engine.content.set('A', [file('f2', 'one.txt', 20, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S1' } })]), 'A'],
  ])('%s keeps what was never uploaded and tells the user', async (_what, change, parent) => {
    engine.seed([{ id: 'TEMP_edit', name: 'one.txt', parent, localOnly: true }])
    if (_what.includes('folder')) engine.content.set('r1', [folder('B', 'B', { parentId: 'r1' })])
    change()
    await engine.sync.runSync()
    expect(engine.native.callsOf('cmd_delete_file')).toEqual([])
    expect(engine.native.callsOf('cmd_delete_folder')).toEqual([])
    expect(engine.row('TEMP_edit')).toBeDefined()
    expect(engine.native.callsOf('notification.notify')).toEqual([expect.objectContaining({ title: 'Local changes kept' })])
  })

  it('a data room that drops out of the list (deselected or encrypted) is removed, unless it holds unsent work', async () => {
    engine.datarooms = [room('r1', 'Room', { encrypted: true })]
    engine.seed([
      { id: 'r2', name: 'Other', type: 'dataroom' },
      { id: 'TEMP_up', name: 'draft.txt', parent: 'r2', localOnly: true },
    ])
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([['cmd_delete_folder', { path: 'Room' }]])
    expect(engine.row('r1')).toBeUndefined()
    expect(engine.row('r2')).toBeDefined()
  })

  describe('a data room that drops out of the list with work not uploaded yet', () => {
    const RECOVERY = '/home/ann/Vaultbays Drive (unsynced files)'
    let asked: unknown[]
    let rooms: unknown[]

    async function vanishedRoom(failed: string[], withUploads = true, kitOnly: string[] = []) {
      const vanished = await import('../datarooms/vanished')
      const { useUploadsStore } = await import('../transfer')
      engine.sync.configureEngine({ datarooms: { ...engine.sync.engineDeps().datarooms, keepUnsentWork: (r) => vanished.keepUnsentWork(r) } })
      engine.seed([
        { id: 'r2', name: 'Other', type: 'dataroom' },
        { id: 'd', name: 'Docs', type: 'folder', parent: 'r2' },
        { id: 'k', name: 'keep.txt', parent: 'd' },
        { id: 'e', name: 'edit.txt', parent: 'r2' },
        ...(withUploads
          ? [
              { id: 'TEMP_new', name: 'new.txt', parent: 'd', localOnly: true },
              { id: 'TEMP_dir', name: 'Fresh', type: 'folder' as const, parent: 'r2', localOnly: true },
              { id: 'TEMP_in', name: 'in.txt', parent: 'TEMP_dir', localOnly: true },
              { id: 'TEMP_edit', name: 'edit.txt', parent: 'r2', localOnly: true },
            ]
          : []),
      ])
      const uploads = useUploadsStore()
      if (withUploads) {
        uploads.addUpload('7', 'new.txt', 3, 'd', 'TEMP_new')
        uploads.setPaused('7')
        uploads.addUpload('8', 'edit.txt', 3, 'r2', 'TEMP_edit')
      }
      asked = []
      rooms = []
      // The native side adds what the kit holds as not in sync below the room.
      engine.answers.cmd_keep_unsynced_items = (args) => {
        asked.push(args.items)
        rooms.push(args.room)
        const items = [...(args.items as string[]), ...kitOnly]
        return { unsyncedItems: items.length - failed.length, recoveryFolder: items.length > 0 ? RECOVERY : null, failed }
      }
      await engine.sync.runSync()
      return uploads
    }

    it('its uploads end, its unsent items go to the recovery folder parents first, and the room is removed', async () => {
      const uploads = await vanishedRoom([])
      expect(asked).toEqual([['Other/Fresh', 'Other/edit.txt', 'Other/Docs/new.txt', 'Other/Fresh/in.txt']])
      expect(rooms).toEqual(['Other'])
      // Ended (their kit tasks failed), then off the list: the notice says where the files are.
      expect([uploads.getUpload('7'), uploads.getUpload('8')]).toEqual([undefined, undefined])
      expect(engine.native.callsOf('cmd_finalize_task')).toEqual([
        expect.objectContaining({ taskId: '7', errorCode: 0x21000030 }),
        expect.objectContaining({ taskId: '8', errorCode: 0x21000030 }),
      ])
      expect(engine.native.callsOf('cmd_delete_folder')).toEqual([{ path: 'Other' }])
      expect(engine.db.rows("id <> 'r1' AND id NOT IN ('A', 'B', 'f1')")).toEqual([])
      expect(engine.native.callsOf('notification.notify')).toEqual([
        { title: 'Files not uploaded were kept', body: `You can no longer edit the dataroom "Other". 4 items that were not uploaded yet were moved to ${RECOVERY}/Other.` },
      ])
    })

    it('an item that could not be moved keeps the room and itself in place, and the user is told', async () => {
      const uploads = await vanishedRoom(['Other/Fresh/in.txt'])
      expect([uploads.getUpload('7')?.status, uploads.getUpload('8')?.status]).toEqual(['cancelled', 'cancelled'])
      expect(engine.native.callsOf('cmd_delete_folder')).toEqual([])
      expect(engine.row('r2')).toBeDefined()
      expect(engine.row('TEMP_in')).toBeDefined()
      expect(engine.row('TEMP_edit')).toBeUndefined()
      expect(engine.native.callsOf('notification.notify')).toEqual([
        expect.objectContaining({ body: expect.stringContaining('1 item that was not uploaded yet could not be moved out') }),
      ])
    })

    it('without uploads of its own, what the kit holds as not in sync below it still goes, and the user is told', async () => {
      await vanishedRoom([], false, ['Other/refused.txt'])
      expect(asked).toEqual([[]])
      expect(rooms).toEqual(['Other'])
      expect(engine.native.callsOf('cmd_delete_folder')).toEqual([{ path: 'Other' }])
      expect(engine.native.callsOf('notification.notify')).toEqual([
        { title: 'Files not uploaded were kept', body: `You can no longer edit the dataroom "Other". 1 item that was not uploaded yet was moved to ${RECOVERY}/Other.` },
      ])
    })

    it.each([
      ['all of it went', [], `The dataroom "Other" is no longer synced on this computer. 4 items that were not uploaded yet were moved to ${RECOVERY}/Other.`],
      ['an item stayed', ['Other/Fresh/in.txt'], 'The dataroom "Other" stays on this computer for now: 1 item that was not uploaded yet could not be moved out of it. Nothing was deleted.'],
    ])('a room the user deselected is told as deselected, not as one they can no longer edit (%s)', async (_what, failed, body) => {
      engine.datarooms.push(room('r2', 'Other'))
      engine.deselected.push('r2')
      await vanishedRoom(failed)
      expect(engine.native.callsOf('notification.notify')).toEqual([{ title: 'Files not uploaded were kept', body }])
    })

    it('with nothing unsent anywhere, the room goes without a notice', async () => {
      await vanishedRoom([], false)
      expect(rooms).toEqual(['Other'])
      expect(engine.native.callsOf('cmd_delete_folder')).toEqual([{ path: 'Other' }])
      expect(engine.native.callsOf('notification.notify')).toEqual([])
    })
  })

  it('a level that fails fails the pass, while the other levels are still applied', async () => {
    engine.failingListings.add('A')
    engine.content.set('B', [file('n', 'new.txt', 1, { parentId: 'B' })])
    await expect(engine.sync.runSync()).rejects.toMatchObject({ name: 'SyncError' })
    expect(engine.row('n')).toMatchObject({ local_name: 'new.txt' })
    expect(lines('error', 'Failed to sync content of folder A')).toHaveLength(1)
    expect(lines('info', 'Sync process completed')).toHaveLength(0)
  })

  it('a new item whose path would reach 260 characters is skipped; a rename into such a path removes the item', async () => {
    const long = 'x'.repeat(240)
    engine.content.set('B', [file('n', `${long}.txt`, 1, { parentId: 'B' })])
    engine.content.set('A', [file('f1', `${long}.txt`, 10, { parentId: 'A', fileVersionInformation: { fileVersionSetId: 'S1' } })])
    await engine.sync.runSync()
    expect(engine.row('n')).toBeUndefined()
    expect(engine.itemCalls()).toEqual([['cmd_delete_file', { path: 'Room/A/one.txt' }]])
    expect(lines('warn', 'Skipping new file n')).toHaveLength(1)
  })
})
