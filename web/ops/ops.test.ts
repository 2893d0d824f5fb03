import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { until } from '../sync/testing/listingFixture'
import { loadOpsEngine, synced, type ServerItem } from './testing'

const notes = vi.hoisted(() => ({ shown: [] as Array<{ eventType: string; kind: string; options: Record<string, unknown> }> }))
vi.mock('../i18n/notifications', () => ({
  NotificationType: { ERROR: 'error', INFO: 'info' },
  notifyFileSystemEvent: async (eventType: string, kind: string, options: Record<string, unknown>) => {
    notes.shown.push({ eventType, kind, options })
    return true
  },
  notifyMessage: async (key: string) => {
    notes.shown.push({ eventType: 'message', kind: 'info', options: { key } })
    return true
  },
}))

const OPERATION_DENIED = 0x21000006
const NOT_FOUND = 0x21000012
const OPERATION_ERROR = 0x21000030
const EXISTS = 'Operation error: Failed to rename file: An item with this name already exists'

type Engine = Awaited<ReturnType<typeof loadOpsEngine>>
let engine: Engine

const SERVER: ServerItem[] = [
  { id: 'd1', name: 'Docs', parentId: 'r1', type: 'FOLDER' },
  { id: 'o1', name: 'Other', parentId: 'r1', type: 'FOLDER' },
  { id: 'x1', name: 'x.txt', parentId: 'd1', type: 'FILE' },
  { id: 's1', name: 'Sub', parentId: 'd1', type: 'FOLDER' },
  { id: 'n1', name: 'n.txt', parentId: 's1', type: 'FILE' },
]

beforeEach(async () => {
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  notes.shown.length = 0
  engine = await loadOpsEngine()
  engine.db.exec(
    [
      synced('r1', 'Room A', 'dataroom', null),
      synced('r2', 'Room B', 'dataroom', null),
      synced('d1', 'Docs', 'folder', 'r1', 1),
      synced('o1', 'Other', 'folder', 'r1'),
      synced('x1', 'x.txt', 'file', 'd1'),
      synced('s1', 'Sub', 'folder', 'd1'),
      synced('n1', 'n.txt', 'file', 's1'),
    ].join('\n'),
  )
  for (const item of SERVER) engine.server.items.set(item.id, { ...item })
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

const row = (id: string) => engine.db.rows(`id = '${id}'`)[0]
const ids = () => engine.db.rows().map((r) => r.id)
const logged = (level: 'error' | 'warn' | 'debug', text: string) =>
  vi.mocked(console[level]).mock.calls.some(([line]) => String(line).includes(text))

function folderEvent(taskid: string, path: string) {
  const parent = path.slice(0, path.lastIndexOf('/')) || '/'
  const event = { taskid, path, type: 'create_folder', name: path.slice(path.lastIndexOf('/') + 1), parent }
  engine.native.emitFileSystemEvent(event) // opens the kit task; no listener runs in these tests
  return event
}

const finalized = (taskId: string) => engine.native.finalized.filter((f) => f.taskId === taskId)

describe('local folder creation', () => {
  it.each([
    { what: 'a folder directly below the root', path: '/New', code: OPERATION_DENIED, note: { context: 'dataroom', name: 'New' } },
    { what: 'a parent without a row', path: '/Room A/Gone/New', code: NOT_FOUND, note: undefined },
  ])('$what fails the task and writes no row', async ({ path, code, note }) => {
    await engine.ops.createFolderService(folderEvent('7', path))
    expect(finalized('7')).toEqual([{ taskId: '7', errorCode: code }])
    expect(notes.shown.map((n) => n.options)).toEqual(note ? [note] : [])
    expect(ids().filter((id) => id.startsWith('TEMP_'))).toEqual([])
    expect(engine.server.mutations()).toEqual([])
  })

  it('creates the folder on the server, takes its id before answering the task, then applies a public state', async () => {
    engine.parentPublic.add('d1')
    engine.server.nextIds.push('new-1')
    await engine.ops.createFolderService(folderEvent('8', '/Room A/Docs/Reports'))
    expect(engine.server.requests.find((r) => r.operationName === 'CreateFolder')?.variables).toEqual({ name: 'Reports', parentId: 'd1' })
    expect(row('new-1')).toMatchObject({ displayName: 'Reports', local_parent_id: 'd1', remote_name: 'Reports', remote_parent_id: 'd1', is_public: 1 })
    expect(finalized('8')).toEqual([{ taskId: '8', errorCode: undefined }])
    const order = engine.native.calls.map((c) => c.name).filter((n) => n === 'cmd_finalize_task' || n === 'cmd_update_folder_public_state')
    expect(order).toEqual(['cmd_finalize_task', 'cmd_update_folder_public_state'])
    expect(engine.native.callsOf('cmd_update_folder_public_state')).toEqual([{ path: 'Room A/Docs/Reports', isPublic: true }])
  })

  it('creates nested folders each under the server id of the one before (mkdir -p)', async () => {
    engine.server.nextIds.push('a-1', 'b-1')
    await engine.ops.createFolderService(folderEvent('9', '/Room A/A'))
    await engine.ops.createFolderService(folderEvent('10', '/Room A/A/B'))
    const created = engine.server.requests.filter((r) => r.operationName === 'CreateFolder').map((r) => r.variables)
    expect(created).toEqual([{ name: 'A', parentId: 'r1' }, { name: 'B', parentId: 'a-1' }])
    expect(row('b-1')).toMatchObject({ local_parent_id: 'a-1', remote_parent_id: 'a-1', is_public: 0 })
  })

  // A kill took the answer of an earlier run's creation: the kit raises the folder again.
  it.each([
    {
      what: 'whose row took the server id',
      rows: "INSERT INTO node (id, displayName, type, local_name, local_parent_id, remote_name, remote_parent_id) VALUES ('a-1', 'A', 'folder', 'A', 'r1', 'A', 'r1')",
      server: true,
      sent: [],
    },
    {
      what: 'made on the server, its row still temporary',
      rows: "INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('TEMP_a', 'A', 'folder', 'A', 'r1')",
      server: true,
      sent: [],
    },
    {
      what: 'never sent, its row temporary',
      rows: "INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('TEMP_a', 'A', 'folder', 'A', 'r1')",
      server: false,
      sent: [{ name: 'A', parentId: 'r1' }],
    },
  ])('a folder raised again after a restart, $what, is that same folder: one row, one folder on the server', async ({ rows, server, sent }) => {
    engine.db.exec(rows)
    if (server) engine.server.items.set('a-1', { id: 'a-1', name: 'A', parentId: 'r1', type: 'FOLDER' })
    else engine.server.nextIds.push('a-1')
    await engine.ops.createFolderService(folderEvent('14', '/Room A/A'))
    expect(engine.server.requests.filter((r) => r.operationName === 'CreateFolder').map((r) => r.variables)).toEqual(sent)
    expect(engine.db.rows("displayName = 'A'").map((r) => r.id)).toEqual(['a-1'])
    expect(finalized('14')).toEqual([{ taskId: '14', errorCode: undefined }])
    expect(notes.shown).toEqual([])
  })

  // Its row went with the start's clean-up of temporary rows: only the server's refusal tells.
  it.each([
    { what: 'soon after the kit started, the folder on the server: that folder is taken', sinceStart: 1_000, server: true, code: undefined },
    { what: 'soon after the kit started, nothing of that name on the server: the refusal stands', sinceStart: 1_000, server: false, code: OPERATION_ERROR },
    { what: 'long after the kit started: the refusal stands', sinceStart: 120_000, server: true, code: OPERATION_ERROR },
  ])('a folder raised again without its row, refused as a name taken, $what', async ({ sinceStart, server, code }) => {
    const twins = await import('../sync/serverTwins')
    twins.noteKitStarted(Date.now() - sinceStart)
    engine.server.refuse('CreateFolder', 'folder.name.already.exists')
    if (server) engine.server.items.set('a-1', { id: 'a-1', name: 'A', parentId: 'r1', type: 'FOLDER' })
    await engine.ops.createFolderService(folderEvent('15', '/Room A/A'))
    expect(finalized('15')).toEqual([{ taskId: '15', errorCode: code }])
    expect(engine.db.rows("displayName = 'A'").map((r) => r.id)).toEqual(code === undefined ? ['a-1'] : [expect.stringMatching(/^TEMP_/)])
    expect(engine.server.mutations()).toEqual(['CreateFolder'])
  })

  it('keeps the temporary row and fails the task with OperationError when the server refuses the folder', async () => {
    engine.server.refuse('CreateFolder', 'folder.name.already.exists')
    await engine.ops.createFolderService(folderEvent('11', '/Room A/Docs'.replace('Docs', 'Other') + '/Dup'))
    expect(finalized('11')).toEqual([{ taskId: '11', errorCode: OPERATION_ERROR }])
    expect(engine.db.rows("id GLOB 'TEMP_*'").map((r) => r.displayName)).toEqual(['Dup'])
    expect(logged('error', 'A folder with that name already exists in this location.')).toBe(true)
  })

  it.each([
    { what: 'carried out, its answer lost', carriedOut: [true], creations: 1, code: undefined },
    { what: 'lost before the server had it', carriedOut: [false], creations: 2, code: undefined },
    { what: 'lost every time', carriedOut: [false, false, false], creations: 3, code: OPERATION_ERROR },
  ])('a creation without an answer ($what): the server is asked before it is sent again, the folder made once', async ({ carriedOut, creations, code }) => {
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    try {
      const { NO_ANSWER_RETRY_DELAY_MS } = await import('./createFolder')
      engine.server.loseAnswers('CreateFolder', carriedOut)
      engine.server.nextIds.push('l-1', 'l-2', 'l-3')
      const done = engine.ops.createFolderService(folderEvent('13', '/Room A/Lost'))
      for (let i = 0; i < 10 && finalized('13').length === 0; i++) await vi.advanceTimersByTimeAsync(NO_ANSWER_RETRY_DELAY_MS * 3)
      await done
      expect(finalized('13')).toEqual([{ taskId: '13', errorCode: code }])
      expect(engine.server.requests.filter((r) => r.operationName === 'CreateFolder')).toHaveLength(creations)
      const made = [...engine.server.items.values()].filter((i) => i.name === 'Lost')
      expect(made).toHaveLength(code === undefined ? 1 : 0)
      if (code === undefined) expect(row(made[0].id)).toMatchObject({ displayName: 'Lost', remote_parent_id: 'r1' })
      else expect(engine.db.rows("id GLOB 'TEMP_*'").map((r) => r.displayName)).toEqual(['Lost'])
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    { failures: 1, code: undefined, promoted: true },
    { failures: 3, code: OPERATION_ERROR, promoted: false },
  ])('a promotion failing $failures time(s) is retried, and never answered as success with a temporary id', async ({ failures, code, promoted }) => {
    const { nodeRepository } = await import('../nodedb')
    const real = nodeRepository.promoteTempNode.bind(nodeRepository)
    let left = failures
    vi.spyOn(nodeRepository, 'promoteTempNode').mockImplementation(async (...args) => {
      if (left-- > 0) throw new Error('disk I/O error')
      return real(...args)
    })
    engine.server.nextIds.push('p-1')
    await engine.ops.createFolderService(folderEvent('12', '/Room A/P'))
    expect(finalized('12')).toEqual([{ taskId: '12', errorCode: code }])
    expect(ids().includes('p-1')).toBe(promoted)
  })
})

describe('a folder the table refuses to record', () => {
  it('keeps its task open (so the kit holds back what is made in it) and is created once a write goes through', async () => {
    const lift = engine.db.facility.failWhen(
      (query) => query.startsWith('INSERT INTO node (id, displayName, type, local_name, local_size'),
      'error returned from database: (code: 13) database or disk is full',
    )
    engine.server.nextIds.push('k-1', 'k-2')
    // The dispatch records the task as owed an answer; no listener runs here.
    engine.sync.openTask('30')
    await engine.ops.createFolderService(folderEvent('30', '/Room A/Kept'))
    expect(finalized('30')).toEqual([])
    expect(engine.server.mutations()).toEqual([])
    expect(notes.shown.map((n) => n.options)).toEqual([{ key: 'notification.kept.diskFull' }])

    lift()
    await engine.ops.createFolderService(folderEvent('31', '/Room A/Later'))
    await until(() => finalized('30').length === 1, 'the kept folder answered')
    expect(finalized('30')).toEqual([{ taskId: '30', errorCode: undefined }])
    const made = engine.server.requests.filter((r) => r.operationName === 'CreateFolder').map((r) => r.variables.name)
    expect(made.sort()).toEqual(['Kept', 'Later'])
    expect(notes.shown).toHaveLength(1)
  })
})

function moveEvent(path: string, newPath: string, itemType = 'file') {
  return { taskid: '20', path, newPath, itemType, type: 'move_item' }
}

describe('local moves', () => {
  it('moves within a room: the server is asked, and both parents follow', async () => {
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt'))
    expect(engine.server.requests.at(-1)).toEqual({ operationName: 'MoveContents', variables: { contentIds: ['x1'], newParentId: 'o1' } })
    expect(row('x1')).toMatchObject({ local_parent_id: 'o1', remote_parent_id: 'o1', displayName: 'x.txt' })
    expect(engine.native.callsOf('cmd_move_item')).toEqual([])
    expect(notes.shown).toEqual([])
  })

  it.each([
    {
      what: 'into another data room',
      event: moveEvent('/Room A/Docs/x.txt', '/Room B/x.txt'),
      note: { context: 'file', name: 'x.txt' },
    },
    {
      what: 'a data room into another',
      event: moveEvent('/Room A', '/Room B/Room A', 'folder'),
      note: { context: 'dataroom', name: 'Room A' },
    },
    {
      what: 'an unknown top-level item',
      event: moveEvent('/stray', '/Room B/stray', 'folder'),
      note: { context: 'not_synced', name: 'stray' },
    },
    {
      what: 'a folder to the top level',
      event: moveEvent('/Room A/Docs', '/Docs', 'folder'),
      note: { context: 'default', name: 'Docs' },
    },
  ])('$what is refused and moved back, without asking the server', async ({ event, note }) => {
    await engine.ops.moveL2RService(event)
    expect(notes.shown.map((n) => [n.kind, n.options])).toEqual([['error', note]])
    expect(engine.native.callsOf('cmd_move_item')).toEqual([{ oldPath: event.newPath, newPath: event.path, itemType: event.itemType }])
    expect(engine.server.requests).toEqual([])
    expect(row('x1')).toMatchObject({ local_parent_id: 'd1', remote_parent_id: 'd1' })
  })

  it.each([
    { what: 'already there (raised again after a restart)', there: true },
    { what: 'not reported yet', there: false },
  ])('a new item moved into another data room with no row where it was, $what, stays there for its creation', async ({ there }) => {
    if (there) engine.db.exec(synced('b9', 'new.txt', 'file', 'r2'))
    engine.native.recordedChanges.add('20')
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/new.txt', '/Room B/new.txt'))
    expect(engine.native.callsOf('cmd_move_item')).toEqual([])
    expect(engine.server.requests).toEqual([])
    expect(notes.shown).toEqual([])
    expect(finalized('20')).toEqual([{ taskId: '20', errorCode: undefined }])
  })

  it.each([
    { what: 'moved on the server meanwhile', change: () => void (engine.server.items.get('x1')!.parentId = 's1'), key: 'notification.error.move_item.default' },
    { what: 'renamed on the server meanwhile', change: () => void (engine.server.items.get('x1')!.name = 'z.txt'), key: 'notification.error.move_item.default' },
    { what: 'whose new parent was deleted', change: () => void (engine.server.items.get('o1')!.fileState = 'DELETED'), key: 'notification.error.move_item.newParentDeleted' },
    { what: 'deleted on the server', change: () => void (engine.server.items.get('x1')!.fileState = 'DELETED'), key: 'notification.error.move_item.itemDeleted' },
    { what: 'refused by the server', change: () => engine.server.refuse('MoveContents', 'file.name.already.exists'), key: 'notification.error.move_item.default' },
  ])('an item $what is moved back on disk and in the table', async ({ change, key }) => {
    change()
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt'))
    expect(notes.shown.map((n) => n.options)).toEqual([{ rawTranslationKey: key }])
    expect(engine.native.callsOf('cmd_move_item')).toEqual([{ oldPath: '/Room A/Other/x.txt', newPath: '/Room A/Docs/x.txt', itemType: 'file' }])
    expect(row('x1')).toMatchObject({ local_parent_id: 'd1', remote_parent_id: 'd1' })
  })

  it('a move that also renames carries the name to the server; its rollback restores the old name', async () => {
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/y.txt'))
    expect(engine.server.mutations()).toEqual(['MoveContents', 'renameContentOnWhichIHaveAccessV2'])
    expect(engine.server.items.get('x1')).toMatchObject({ name: 'y.txt', parentId: 'o1' })
    expect(row('x1')).toMatchObject({ displayName: 'y.txt', local_name: 'y.txt', remote_name: 'y.txt', remote_parent_id: 'o1' })

    engine.server.items.get('x1')!.parentId = 'd1' // moved back by someone else
    await engine.ops.moveL2RService(moveEvent('/Room A/Other/y.txt', '/Room A/Docs/Sub/w.txt'))
    expect(engine.native.callsOf('cmd_move_item')).toEqual([{ oldPath: '/Room A/Docs/Sub/w.txt', newPath: '/Room A/Other/y.txt', itemType: 'file' }])
    expect(row('x1')).toMatchObject({ displayName: 'y.txt', local_name: 'y.txt', local_parent_id: 'o1' })
  })

  it.each([
    {
      what: 'the old name is taken in the new folder',
      others: [{ id: 'x2', name: 'x.txt', parentId: 'o1' }],
      mutations: ['MoveContents', 'renameContentOnWhichIHaveAccessV2', 'MoveContents'],
    },
    {
      what: 'the new name is taken in the old folder',
      others: [{ id: 'y2', name: 'Y.TXT', parentId: 'd1' }],
      mutations: ['MoveContents', 'renameContentOnWhichIHaveAccessV2'],
    },
    {
      what: 'the old name is taken in the new folder and the new one in the old',
      others: [
        { id: 'x2', name: 'x.txt', parentId: 'o1' },
        { id: 'y2', name: 'y.txt', parentId: 'd1' },
      ],
      mutations: ['MoveContents', 'renameContentOnWhichIHaveAccessV2', 'renameContentOnWhichIHaveAccessV2', 'MoveContents', 'renameContentOnWhichIHaveAccessV2'],
    },
  ])('a move that renames reaches the server when $what', async ({ others, mutations }) => {
    for (const other of others) {
      engine.server.items.set(other.id, { ...other, type: 'FILE' })
      engine.db.exec(synced(other.id, other.name, 'file', other.parentId))
    }
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/y.txt'))
    expect(engine.server.mutations()).toEqual(mutations)
    expect(engine.server.items.get('x1')).toMatchObject({ name: 'y.txt', parentId: 'o1' })
    for (const other of others) expect(engine.server.items.get(other.id)).toMatchObject(other)
    expect(row('x1')).toMatchObject({ displayName: 'y.txt', local_name: 'y.txt', remote_name: 'y.txt', local_parent_id: 'o1', remote_parent_id: 'o1' })
    expect(engine.native.callsOf('cmd_move_item').concat(engine.native.callsOf('cmd_rename_item'))).toEqual([])
    expect(notes.shown).toEqual([])
  })

  it('a move whose new name the server refuses is renamed back on disk to the server name and the user is told', async () => {
    engine.server.refuse('renameContentOnWhichIHaveAccessV2', 'file.name.already.exists')
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/y.txt'))
    expect(engine.server.items.get('x1')).toMatchObject({ name: 'x.txt', parentId: 'o1' })
    expect(engine.native.callsOf('cmd_rename_item')).toEqual([{ path: '/Room A/Other/y.txt', newName: 'x.txt', itemType: 'file' }])
    expect(row('x1')).toMatchObject({ displayName: 'x.txt', local_name: 'x.txt', remote_parent_id: 'o1' })
    expect(notes.shown.map((n) => [n.kind, n.options])).toEqual([['info', { context: 'file', name: 'y.txt' }]])
  })

  it('a rollback never moves over an item that took the old place: it uses a conflict name', async () => {
    engine.server.items.get('x1')!.parentId = 's1'
    engine.native.failNext('cmd_move_item', EXISTS)
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt'))
    const [first, second] = engine.native.callsOf('cmd_move_item')
    expect(first.newPath).toBe('/Room A/Docs/x.txt')
    expect(second.newPath).toMatch(/^\/Room A\/Docs\/x \(conflicted copy \d{4}-\d\d-\d\d \d{6}\)\.txt$/)
    expect(row('x1')).toMatchObject({ local_parent_id: 'd1', displayName: String(second.newPath).split('/').at(-1) })
  })

  it('a file the server already has in the new folder (its upload registered it there) is not moved again', async () => {
    engine.db.exec("UPDATE node SET remote_parent_id = 'o1' WHERE id = 'x1'")
    engine.server.items.get('x1')!.parentId = 'o1'
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt'))
    expect(engine.server.mutations()).toEqual([])
    expect(row('x1')).toMatchObject({ local_parent_id: 'o1', remote_parent_id: 'o1' })
    expect(notes.shown).toEqual([])
  })

  it('a file that never reached the server stays where the user put it', async () => {
    engine.db.exec("INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('TEMP_1', 't.txt', 'file', 't.txt', 'd1')")
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/t.txt', '/Room A/Other/t.txt'))
    expect(notes.shown.map((n) => n.options)).toEqual([{ rawTranslationKey: 'notification.error.move_item.default' }])
    expect(engine.native.callsOf('cmd_move_item')).toEqual([])
    expect(row('TEMP_1').local_parent_id).toBe('o1')
  })

  it("a move that renames a file whose upload promotes the row right after the row's first write reaches the server whole", async () => {
    engine.db.exec("INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('TEMP_8', 'a.txt', 'file', 'a.txt', 'd1')")
    engine.server.items.set('up-1', { id: 'up-1', name: 'a.txt', parentId: 'd1', type: 'FILE' })
    const { recordPromotion } = await import('../transfer/promotions')
    const facility = engine.db.facility
    const send = facility.invoke.bind(facility)
    let promoted = false
    vi.spyOn(facility, 'invoke').mockImplementation(async (name, args) => {
      const answer = await send(name, args)
      const { query = '', values = [] } = (args ?? {}) as { query?: string; values?: unknown[] }
      if (!promoted && name === 'sql.execute' && query.startsWith('UPDATE node SET local_parent_id') && values.includes('TEMP_8')) {
        promoted = true
        engine.db.exec("UPDATE node SET id = 'up-1', remote_name = 'a.txt', remote_parent_id = 'd1' WHERE id = 'TEMP_8'")
        recordPromotion('TEMP_8', 'up-1')
      }
      return answer
    })
    await engine.ops.moveL2RService(moveEvent('/Room A/Docs/a.txt', '/Room A/Other/b.txt'))
    expect(promoted).toBe(true)
    expect(engine.server.mutations()).toEqual(['MoveContents', 'renameContentOnWhichIHaveAccessV2'])
    expect(engine.server.items.get('up-1')).toMatchObject({ name: 'b.txt', parentId: 'o1' })
    expect(engine.db.rows("displayName IN ('a.txt', 'b.txt')")).toMatchObject([
      { id: 'up-1', displayName: 'b.txt', local_name: 'b.txt', remote_name: 'b.txt', local_parent_id: 'o1', remote_parent_id: 'o1' },
    ])
    expect(engine.native.callsOf('cmd_move_item').concat(engine.native.callsOf('cmd_rename_item'))).toEqual([])
    expect(notes.shown).toEqual([])
  })

  it.each([
    { what: 'the new folder has no row', event: moveEvent('/Room A/Docs/x.txt', '/Room A/Gone/x.txt'), fault: undefined },
    { what: 'the table refuses the write', event: moveEvent('/Room A/Docs/x.txt', '/Room A/Other/y.txt'), fault: 'UPDATE node SET local_parent_id' },
  ])('a move the table cannot record ($what) is put back on disk with the notice, and the server is not asked', async ({ event, fault }) => {
    if (fault) engine.db.facility.failWhen((query) => query.startsWith(fault))
    await engine.ops.moveL2RService(event)
    expect(engine.native.callsOf('cmd_move_item')).toEqual([{ oldPath: event.newPath, newPath: event.path, itemType: 'file' }])
    expect(notes.shown.map((n) => [n.kind, n.options])).toEqual([['error', { context: 'file', name: event.path.split('/').at(-1) }]])
    expect(engine.server.mutations()).toEqual([])
    expect(row('x1')).toMatchObject({ local_parent_id: 'd1', displayName: 'x.txt' })
  })

  it('a move and a rename queued behind each other both reach the server, in either order', async () => {
    // Each event arrives once the one before has written the table, as the user's second step follows the first.
    const a = engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt'))
    await until(() => row('x1').local_parent_id === 'o1')
    const b = engine.ops.handleRenameItemEvent({ taskid: '21', path: '/Room A/Other/x.txt', newName: 'q.txt', type: 'rename_item' })
    await Promise.all([a, b])
    const c = engine.ops.handleRenameItemEvent({ taskid: '22', path: '/Room A/Other/q.txt', newName: 'r.txt', type: 'rename_item' })
    await until(() => row('x1').local_name === 'r.txt')
    const d = engine.ops.moveL2RService(moveEvent('/Room A/Other/r.txt', '/Room A/Docs/r.txt'))
    await Promise.all([c, d])
    expect(engine.server.items.get('x1')).toMatchObject({ name: 'r.txt', parentId: 'd1' })
    expect(row('x1')).toMatchObject({ displayName: 'r.txt', local_name: 'r.txt', remote_name: 'r.txt', local_parent_id: 'd1', remote_parent_id: 'd1' })
    expect(notes.shown).toEqual([])
    expect(engine.native.callsOf('cmd_move_item').concat(engine.native.callsOf('cmd_rename_item'))).toEqual([])
  })
})

const renameEvent = (path: string, newName: string) => ({ taskid: '30', path, newName, type: 'rename_item' })

describe('local renames', () => {
  it('renames on the server, and all three names become the new one', async () => {
    await engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs', 'Papers'))
    expect(engine.server.requests.at(-1)?.variables).toEqual({ contentId: 'd1', newContentName: 'Papers', contentType: 'FOLDER' })
    expect(row('d1')).toMatchObject({ displayName: 'Papers', local_name: 'Papers', remote_name: 'Papers' })
  })

  it('a change of case the server already has is no request: the remote name stays', async () => {
    engine.server.items.get('x1')!.name = 'X.txt'
    await engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs/x.txt', 'X.TXT'))
    expect(engine.server.mutations()).toEqual([])
    expect(row('x1')).toMatchObject({ displayName: 'X.TXT', local_name: 'X.TXT', remote_name: 'x.txt' })
  })

  it.each([
    { what: 'a name taken on the server', change: () => engine.server.refuse('renameContentOnWhichIHaveAccessV2', 'file.name.already.exists'), back: 'x.txt' },
    { what: 'an item moved on the server', change: () => void (engine.server.items.get('x1')!.parentId = 's1'), back: 'x.txt' },
    { what: 'an item renamed on the server', change: () => void (engine.server.items.get('x1')!.name = 'z.txt'), back: 'z.txt' },
    { what: 'an item the server no longer has', change: () => void engine.server.items.delete('x1'), back: 'x.txt' },
  ])('$what renames the item back to the server name with the conflict notification', async ({ change, back }) => {
    change()
    await engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs/x.txt', 'y.txt'))
    expect(engine.native.callsOf('cmd_rename_item')).toEqual([{ path: '/Room A/Docs/y.txt', newName: back, itemType: 'file' }])
    expect(row('x1')).toMatchObject({ displayName: back, local_name: back, remote_name: back })
    expect(notes.shown.map((n) => n.options)).toEqual([{ context: 'conflict', name: 'y.txt', itemType: 'file' }])
    expect(engine.server.items.get('x1')?.name ?? back).toBe(back)
  })

  it('a rename back never replaces a newer item under the old name: it takes a conflict name', async () => {
    engine.server.refuse('renameContentOnWhichIHaveAccessV2', 'file.name.already.exists')
    engine.native.failNext('cmd_rename_item', EXISTS)
    await engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs/x.txt', 'y.txt'))
    const names = engine.native.callsOf('cmd_rename_item').map((c) => c.newName)
    expect(names[0]).toBe('x.txt')
    expect(names[1]).toMatch(/^x \(conflicted copy \d{4}-\d\d-\d\d \d{6}\)\.txt$/)
    expect(row('x1').displayName).toBe(names[1])
  })

  it('a renamed data room is renamed back after a second, with the data-room notification', async () => {
    const started = Date.now()
    await engine.ops.handleRenameItemEvent(renameEvent('/Room A', 'Room X'))
    expect(Date.now() - started).toBeGreaterThanOrEqual(990)
    expect(engine.native.callsOf('cmd_rename_item')).toEqual([{ path: '/Room X', newName: 'Room A', itemType: 'folder' }])
    expect(notes.shown.map((n) => n.options)).toEqual([{ context: 'dataroom', name: 'Room A' }])
    expect(row('r1').displayName).toBe('Room A')
  })

  it.each([
    { name: 'report.pdf', itemType: 'file' },
    { name: 'Drafts', itemType: 'folder' },
  ])('an unknown top-level $name stays renamed with the not_synced notification', async ({ name, itemType }) => {
    await engine.ops.handleRenameItemEvent(renameEvent(`/${name}`, 'other'))
    expect(notes.shown.map((n) => n.options)).toEqual([{ context: 'not_synced', itemType }])
    expect(engine.native.callsOf('cmd_rename_item')).toEqual([])
  })

  it('a file whose upload has not finished keeps its new name', async () => {
    engine.db.exec("INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('TEMP_2', 't.txt', 'file', 't.txt', 'd1')")
    await engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs/t.txt', 'u.txt'))
    expect(row('TEMP_2')).toMatchObject({ displayName: 'u.txt', local_name: 'u.txt' })
    expect(engine.native.callsOf('cmd_rename_item')).toEqual([])
  })
})

const deleteEvent = (path: string, itemType = 'file') => ({ taskid: '40', path, itemType, type: 'delete_item' })

describe('local deletions', () => {
  it.each([
    { what: 'an accessible file', path: '/Room A/Docs/x.txt', gone: ['x1'], server: true },
    { what: 'a file differing only in case', path: '/Room A/Docs/x.txt', gone: ['x1'], server: true, change: () => void (engine.server.items.get('x1')!.name = 'X.TXT') },
    { what: 'a shared file', path: '/Room A/Docs/x.txt', gone: ['x1'], server: false, change: () => void (engine.server.items.get('x1')!.fileState = 'SHARED') },
    { what: 'a folder whose content is all known', path: '/Room A/Docs', itemType: 'folder', gone: ['d1', 'x1', 's1', 'n1'], server: true },
    {
      what: 'a folder holding a file its own upload made there, the row not carrying its id yet',
      path: '/Room A/Docs',
      itemType: 'folder',
      gone: ['d1', 'x1', 's1', 'n1', 'TEMP_5'],
      server: true,
      change: async () => {
        engine.db.exec("INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('TEMP_5', 'late.txt', 'file', 'late.txt', 's1')")
        engine.server.items.set('u5', { id: 'u5', name: 'late.txt', parentId: 's1', type: 'FILE' })
        ;(await import('../transfer/promotions')).registrationAnswered('TEMP_5', 'u5')
      },
    },
  ])('$what: its rows go, and the server deletes it when it may', async ({ path, itemType, gone, server, change }) => {
    await change?.()
    await engine.ops.handleDeleteItemEvent(deleteEvent(path, itemType))
    expect(engine.server.mutations()).toEqual(server ? ['DeleteContents'] : [])
    for (const id of gone) expect(ids()).not.toContain(id)
    expect(notes.shown).toEqual([])
  })

  it('a file renamed on the server meanwhile comes back as a placeholder with its size and time', async () => {
    engine.server.items.get('x1')!.name = 'b.txt'
    await engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs/x.txt'))
    expect(engine.server.mutations()).toEqual([])
    expect(engine.native.callsOf('cmd_create_file')).toEqual([
      { path: '/Room A/Docs/x.txt', attributes: 0, size: 10, creationTime: 1_700_000_000_000, lastModifiedTime: 1_700_000_000_000 },
    ])
    expect(row('x1').local_deleted).toBe(0)
    expect(notes.shown.map((n) => [n.kind, n.options])).toEqual([['info', { context: 'conflict', name: 'x.txt', itemType: 'file' }]])
  })

  it('a refused file without size or time stays deleted, and the log says why', async () => {
    engine.db.exec("UPDATE node SET local_size = 0, remote_size = 0 WHERE id = 'x1'")
    engine.server.refuse('DeleteContents', 'user.is.not.authorized.to.delete.content')
    await engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs/x.txt'))
    expect(engine.native.callsOf('cmd_create_file')).toEqual([])
    expect(logged('error', "[ROLLBACK deleteL2R] Cannot process node x1: missing size, creationTime or lastModifiedTime")).toBe(true)
  })

  it.each([
    { what: 'refused by the server', change: () => engine.server.refuse('DeleteContents', 'folder.not.found') },
    { what: 'holding content another user added', change: () => void engine.server.items.set('u1', { id: 'u1', name: 'new.txt', parentId: 's1', type: 'FILE' }) },
  ])('a folder $what is kept on the server; its rows go and the user is told', async ({ change }) => {
    change()
    await engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs', 'folder'))
    expect(engine.server.items.has('d1')).toBe(true)
    expect(ids()).not.toContain('d1')
    expect(ids()).not.toContain('n1')
    expect(notes.shown.map((n) => n.options)).toEqual([{ context: 'conflict', name: 'Docs', itemType: 'folder' }])
  })

  it('a file whose upload is still waiting loses its row, and the server is not asked', async () => {
    engine.db.exec("INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('TEMP_3', 't.txt', 'file', 't.txt', 'd1')")
    const removeUploadsFor = vi.fn(async () => {})
    engine.sync.configureEngine({ uploads: { ...engine.sync.engineDeps().uploads, removeUploadsFor } })
    await engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs/t.txt'))
    expect(ids()).not.toContain('TEMP_3')
    expect(removeUploadsFor).toHaveBeenCalledWith('t.txt', 'd1')
    expect(engine.server.requests).toEqual([])
  })

  it('a deleted data room loses its rows with the data-room notification; the server keeps it', async () => {
    await engine.ops.handleDeleteItemEvent(deleteEvent('/Room A', 'folder'))
    expect(ids()).toEqual(['r2'])
    expect(notes.shown.map((n) => n.options)).toEqual([{ context: 'dataroom', name: 'Room A' }])
    expect(engine.server.requests).toEqual([])
    await engine.ops.handleDeleteItemEvent(deleteEvent('/Nothing', 'folder'))
    expect(logged('debug', '[deleteL2RService] Deleted unsynced dataroom at')).toBe(true)
  })
})

// The kit keeps a deletion, rename or move it accepted until the page answers it, and
// raises it again after a kill: the page answers each once it dealt with it, and one
// carried before the kill is carried no second time.
describe('deletions, renames and moves answered to the kit', () => {
  const answers = (taskId: string) => engine.native.finalized.filter((f) => f.taskId === taskId)

  it.each([
    {
      what: 'a deletion, once the server deleted the item',
      run: () => engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs/x.txt')),
      taskId: '40',
      mutations: ['DeleteContents'],
    },
    {
      what: 'a deletion the server refused, once the file is back',
      run: () => {
        engine.server.items.get('x1')!.name = 'b.txt'
        return engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs/x.txt'))
      },
      taskId: '40',
      mutations: [],
    },
    {
      what: 'a move, once the server moved the item',
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt')),
      taskId: '20',
      mutations: ['MoveContents'],
    },
    {
      what: 'a rename, once the server renamed the item',
      run: () => engine.ops.handleRenameItemEvent({ taskid: '21', path: '/Room A/Docs/x.txt', newName: 'y.txt', type: 'rename_item' }),
      taskId: '21',
      mutations: ['renameContentOnWhichIHaveAccessV2'],
    },
  ])('$what is answered once, with success', async ({ run, taskId, mutations }) => {
    engine.native.recordedChanges.add(taskId)
    await run()
    expect(engine.server.mutations()).toEqual(mutations)
    expect(answers(taskId)).toEqual([{ taskId, errorCode: undefined }])
  })

  it.each([
    {
      what: 'a deletion carried before the kill (its row is gone)',
      before: () => engine.db.exec("DELETE FROM node WHERE id = 'x1'"),
      run: () => engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs/x.txt')),
      taskId: '40',
    },
    {
      what: 'a move carried before the kill (its row is at the new place)',
      before: () => engine.db.exec("UPDATE node SET local_parent_id = 'o1', remote_parent_id = 'o1' WHERE id = 'x1'"),
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt')),
      taskId: '20',
    },
    {
      what: 'a move of a new file whose creation is raised again, or still to come, at the new place (no row at either place)',
      before: () => {},
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/new.csv', '/Room A/new.csv')),
      taskId: '20',
    },
    {
      what: 'a move of a new folder whose creation is raised again, or still to come, at the new place (no row at either place)',
      before: () => {},
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/New', '/Room A/Other/New', 'folder')),
      taskId: '20',
    },
    {
      what: 'a rename carried before the kill (no row has the old name)',
      before: () => engine.db.exec("UPDATE node SET local_name = 'y.txt', displayName = 'y.txt', remote_name = 'y.txt' WHERE id = 'x1'"),
      run: () => engine.ops.handleRenameItemEvent({ taskid: '21', path: '/Room A/Docs/x.txt', newName: 'y.txt', type: 'rename_item' }),
      taskId: '21',
    },
  ])('$what, raised again, asks the server nothing, changes nothing on disk and is answered', async ({ before, run, taskId }) => {
    engine.native.recordedChanges.add(taskId)
    before()
    await run()
    expect(engine.server.mutations()).toEqual([])
    expect(engine.native.callsOf('cmd_move_item').concat(engine.native.callsOf('cmd_rename_item'), engine.native.callsOf('cmd_create_file'))).toEqual([])
    expect(notes.shown).toEqual([])
    expect(answers(taskId)).toEqual([{ taskId, errorCode: undefined }])
  })
})


// A quit dropped the change after its row was written: the table has the new name or
// place, the server the old one, and the kit raises the change again at the next start.
describe('changes recorded but not carried before the program ended', () => {
  const answers = (taskId: string) => engine.native.finalized.filter((f) => f.taskId === taskId)

  it.each([
    {
      what: 'a rename (the row has the new name, the server the old)',
      before: () => engine.db.exec("UPDATE node SET local_name = 'y.txt', displayName = 'y.txt' WHERE id = 'x1'"),
      run: () => engine.ops.handleRenameItemEvent({ taskid: '21', path: '/Room A/Docs/x.txt', newName: 'y.txt', type: 'rename_item' }),
      taskId: '21',
      mutations: ['renameContentOnWhichIHaveAccessV2'],
      server: { name: 'y.txt', parentId: 'd1' },
      row: { local_parent_id: 'd1', remote_parent_id: 'd1', remote_name: 'y.txt' },
    },
    {
      what: 'a move (the row is at the new place, the server at the old)',
      before: () => engine.db.exec("UPDATE node SET local_parent_id = 'o1' WHERE id = 'x1'"),
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt')),
      taskId: '20',
      mutations: ['MoveContents'],
      server: { name: 'x.txt', parentId: 'o1' },
      row: { local_parent_id: 'o1', remote_parent_id: 'o1', remote_name: 'x.txt' },
    },
    {
      what: 'a move that renames (the row at the new place under the new name)',
      before: () => engine.db.exec("UPDATE node SET local_parent_id = 'o1', displayName = 'z.txt' WHERE id = 'x1'"),
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/z.txt')),
      taskId: '20',
      mutations: ['MoveContents', 'renameContentOnWhichIHaveAccessV2'],
      server: { name: 'z.txt', parentId: 'o1' },
      row: { local_parent_id: 'o1', remote_parent_id: 'o1', remote_name: 'z.txt' },
    },
    {
      what: 'a move the server carried, its answer lost (the row still has the old server parent)',
      before: () => {
        engine.db.exec("UPDATE node SET local_parent_id = 'o1' WHERE id = 'x1'")
        engine.server.items.get('x1')!.parentId = 'o1'
      },
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt')),
      taskId: '20',
      mutations: [],
      server: { name: 'x.txt', parentId: 'o1' },
      row: { local_parent_id: 'o1', remote_parent_id: 'o1', remote_name: 'x.txt' },
    },
  ])('$what, raised again, reaches the server and is answered', async ({ before, run, taskId, mutations, server, row: expected }) => {
    engine.native.recordedChanges.add(taskId)
    before()
    await run()
    expect(engine.server.mutations()).toEqual(mutations)
    expect(engine.server.items.get('x1')).toMatchObject(server)
    expect(row('x1')).toMatchObject(expected)
    expect(engine.native.callsOf('cmd_move_item').concat(engine.native.callsOf('cmd_rename_item'))).toEqual([])
    expect(notes.shown).toEqual([])
    expect(answers(taskId)).toEqual([{ taskId, errorCode: undefined }])
  })
})

describe('changes that meet a burst of server errors', () => {
  const answers = (taskId: string) => engine.native.finalized.filter((f) => f.taskId === taskId)
  // Every read the change makes fails, as far as the client's own retries go.
  const readsFail = () => engine.server.failWith('dataroomContentItem', [503, 503, 503])

  /** Runs the change with the pauses between attempts let by at once. */
  async function carried(change: Promise<void>): Promise<void> {
    let done = false
    void change.finally(() => (done = true))
    for (let i = 0; i < 40 && !done; i++) await vi.advanceTimersByTimeAsync(1_000)
    await change
  }

  beforeEach(() => {
    vi.spyOn(Math, 'random').mockReturnValue(0)
    vi.useFakeTimers({ toFake: ['setTimeout'], shouldAdvanceTime: true })
  })
  afterEach(() => vi.useRealTimers())

  it.each([
    {
      what: 'a rename whose mutation is answered 503',
      fail: () => engine.server.failWith('renameContentOnWhichIHaveAccessV2', [503]),
      run: () => engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs/x.txt', 'y.txt')),
      taskId: '30',
      server: () => expect(engine.server.items.get('x1')).toMatchObject({ name: 'y.txt', parentId: 'd1' }),
      table: () => expect(row('x1')).toMatchObject({ local_name: 'y.txt', remote_name: 'y.txt' }),
    },
    {
      what: 'a rename whose reads fail',
      fail: readsFail,
      run: () => engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs/x.txt', 'y.txt')),
      taskId: '30',
      server: () => expect(engine.server.items.get('x1')).toMatchObject({ name: 'y.txt' }),
      table: () => expect(row('x1')).toMatchObject({ local_name: 'y.txt', remote_name: 'y.txt' }),
    },
    {
      what: 'a rename carried by the server whose answer was lost',
      fail: () => engine.server.loseAnswers('renameContentOnWhichIHaveAccessV2', [true]),
      run: () => engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs/x.txt', 'y.txt')),
      taskId: '30',
      server: () => expect(engine.server.items.get('x1')).toMatchObject({ name: 'y.txt' }),
      table: () => expect(row('x1')).toMatchObject({ local_name: 'y.txt', remote_name: 'y.txt' }),
    },
    {
      what: 'a move whose mutation is answered 502',
      fail: () => engine.server.failWith('MoveContents', [502]),
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt')),
      taskId: '20',
      server: () => expect(engine.server.items.get('x1')).toMatchObject({ parentId: 'o1' }),
      table: () => expect(row('x1')).toMatchObject({ local_parent_id: 'o1', remote_parent_id: 'o1' }),
    },
    {
      what: 'a move whose reads fail',
      fail: readsFail,
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/Sub', '/Room A/Other/Sub', 'folder')),
      taskId: '20',
      server: () => expect(engine.server.items.get('s1')).toMatchObject({ parentId: 'o1' }),
      table: () => expect(row('s1')).toMatchObject({ local_parent_id: 'o1', remote_parent_id: 'o1' }),
    },
    {
      what: 'a move and rename carried by the server whose answers were lost',
      fail: () => {
        engine.server.loseAnswers('MoveContents', [true])
        engine.server.loseAnswers('renameContentOnWhichIHaveAccessV2', [true])
      },
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/y.txt')),
      taskId: '20',
      server: () => expect(engine.server.items.get('x1')).toMatchObject({ name: 'y.txt', parentId: 'o1' }),
      table: () => expect(row('x1')).toMatchObject({ local_name: 'y.txt', remote_name: 'y.txt', remote_parent_id: 'o1' }),
    },
    {
      what: 'a move that renames, its old name taken in the new folder, whose second move meets a burst',
      fail: () => {
        engine.server.items.set('x2', { id: 'x2', name: 'x.txt', parentId: 'o1', type: 'FILE' })
        engine.db.exec(synced('x2', 'x.txt', 'file', 'o1'))
        // The server is down from the second move on: a rename back would fail too.
        engine.server.failWith('MoveContents', [0, 503])
        engine.server.failWith('renameContentOnWhichIHaveAccessV2', [0, 503])
      },
      run: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/y.txt')),
      taskId: '20',
      server: () => expect(engine.server.items.get('x1')).toMatchObject({ name: 'y.txt', parentId: 'o1' }),
      table: () => expect(row('x1')).toMatchObject({ local_name: 'y.txt', remote_name: 'y.txt', remote_parent_id: 'o1' }),
    },
    {
      what: 'a file deletion whose mutation is answered 503',
      fail: () => engine.server.failWith('DeleteContents', [503]),
      run: () => engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs/x.txt')),
      taskId: '40',
      server: () => expect(engine.server.items.get('x1')).toMatchObject({ fileState: 'DELETED' }),
      table: () => expect(ids()).not.toContain('x1'),
    },
    {
      what: 'a folder deletion carried by the server whose answer was lost',
      fail: () => engine.server.loseAnswers('DeleteContents', [true]),
      run: () => engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs', 'folder')),
      taskId: '40',
      server: () => expect(engine.server.items.get('d1')).toMatchObject({ fileState: 'DELETED' }),
      table: () => expect(ids().filter((id) => ['d1', 'x1', 's1', 'n1'].includes(id))).toEqual([]),
    },
  ])('$what is sent again and reaches the server: nothing is put back', async ({ fail, run, taskId, server, table }) => {
    engine.native.recordedChanges.add(taskId)
    fail()
    await carried(run())
    server()
    table()
    expect(engine.native.callsOf('cmd_rename_item')).toEqual([])
    expect(engine.native.callsOf('cmd_move_item')).toEqual([])
    expect(engine.native.callsOf('cmd_create_file')).toEqual([])
    expect(notes.shown).toEqual([])
    expect(answers(taskId)).toEqual([{ taskId, errorCode: undefined }])
  })

  it('a definite refusal (HTTP 400) still puts the rename back, with the conflict notification', async () => {
    engine.server.failWith('renameContentOnWhichIHaveAccessV2', [400])
    await carried(engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs/x.txt', 'y.txt')))
    expect(engine.server.requests.filter((r) => r.operationName === 'renameContentOnWhichIHaveAccessV2')).toHaveLength(1)
    expect(engine.native.callsOf('cmd_rename_item')).toEqual([{ path: '/Room A/Docs/y.txt', newName: 'x.txt', itemType: 'file' }])
    expect(notes.shown.map((n) => n.options)).toEqual([{ context: 'conflict', name: 'y.txt', itemType: 'file' }])
  })

  it('a change waiting for the server when the program ends is left to the kit, unanswered', async () => {
    engine.native.recordedChanges.add('20')
    engine.server.failWith('MoveContents', [503, 503, 503, 503, 503, 503, 503, 503])
    const change = engine.ops.moveL2RService(moveEvent('/Room A/Docs/x.txt', '/Room A/Other/x.txt'))
    await vi.advanceTimersByTimeAsync(2_500)
    const { beginSyncTeardown } = await import('../sync')
    await beginSyncTeardown()
    await carried(change)
    expect(engine.server.items.get('x1')).toMatchObject({ parentId: 'd1' })
    expect(engine.native.callsOf('cmd_move_item')).toEqual([])
    expect(answers('20')).toEqual([])
  })
})

// The kit raises a change of a new folder right after its creation; both handlers run side by side.
describe('changes meeting a folder creation on its way', () => {
  const NEW = '/Room A/Docs/New'
  it.each([
    { what: 'deleted', change: () => engine.ops.handleDeleteItemEvent(deleteEvent(NEW, 'folder')), mutations: ['CreateFolder', 'DeleteContents'], left: undefined },
    { what: 'renamed', change: () => engine.ops.handleRenameItemEvent(renameEvent(NEW, 'Renamed')), mutations: ['CreateFolder', 'renameContentOnWhichIHaveAccessV2'], left: { displayName: 'Renamed', remote_name: 'Renamed', local_parent_id: 'd1' } },
    { what: 'moved', change: () => engine.ops.moveL2RService(moveEvent(NEW, '/Room A/Other/New', 'folder')), mutations: ['CreateFolder', 'MoveContents'], left: { displayName: 'New', local_parent_id: 'o1', remote_parent_id: 'o1' } },
  ])('a folder $what before its creation was answered is $what on the server, under the id the server gave', async ({ change, mutations, left }) => {
    engine.server.nextIds.push('new-9')
    await Promise.all([engine.ops.createFolderService(folderEvent('50', NEW)), change()])
    expect(engine.server.mutations()).toEqual(mutations)
    const last = engine.server.requests.at(-1)?.variables ?? {}
    expect(JSON.stringify(last)).toContain('new-9')
    if (left) expect(row('new-9')).toMatchObject(left)
    else expect(ids()).not.toContain('new-9')
    expect(ids().filter((id) => id.startsWith('TEMP_'))).toEqual([])
    expect(logged('error', 'CONFLICT')).toBe(false)
    expect(logged('error', 'Node not found')).toBe(false)
  })

  it.each([
    {
      what: 'deleted',
      change: () => engine.ops.handleDeleteItemEvent(deleteEvent('/Room A/Docs/Late', 'folder')),
      mutations: ['DeleteContents'],
      left: undefined,
    },
    {
      what: 'renamed',
      change: () => engine.ops.handleRenameItemEvent(renameEvent('/Room A/Docs/Late', 'Later')),
      mutations: ['renameContentOnWhichIHaveAccessV2'],
      left: { displayName: 'Later', local_name: 'Later' },
    },
    {
      what: 'moved',
      change: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/Late', '/Room A/Other/Late', 'folder')),
      mutations: ['MoveContents'],
      left: { local_parent_id: 'o1', remote_parent_id: 'o1' },
    },
    {
      what: 'moved and renamed',
      change: () => engine.ops.moveL2RService(moveEvent('/Room A/Docs/Late', '/Room A/Other/Later', 'folder')),
      mutations: ['MoveContents', 'renameContentOnWhichIHaveAccessV2'],
      left: { displayName: 'Later', remote_name: 'Later', local_parent_id: 'o1', remote_parent_id: 'o1' },
    },
  ])('a folder $what the moment its creation promotes the row is $what on the server under the new id', async ({ change, mutations, left }) => {
    engine.db.exec("INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('TEMP_7', 'Late', 'folder', 'Late', 'd1')")
    engine.server.items.set('late-1', { id: 'late-1', name: 'Late', parentId: 'd1', type: 'FOLDER' })
    const { nodeRepository } = await import('../nodedb')
    const lookUp = nodeRepository.getNodeByPath.bind(nodeRepository)
    // The promotion lands between the path's lookup and the row's write.
    vi.spyOn(nodeRepository, 'getNodeByPath').mockImplementation(async (path: string) => {
      const found = await lookUp(path)
      if (path === '/Room A/Docs/Late')
        engine.db.exec("UPDATE node SET id = 'late-1', remote_name = 'Late', remote_parent_id = 'd1' WHERE id = 'TEMP_7'")
      return found
    })
    await change()
    expect(engine.server.mutations()).toEqual(mutations)
    expect(JSON.stringify(engine.server.requests.at(-1)?.variables ?? {})).toContain('late-1')
    if (left) expect(row('late-1')).toMatchObject(left)
    else expect(ids()).not.toContain('late-1')
    expect(ids()).not.toContain('TEMP_7')
  })

  it('a folder deleted while the server refuses its creation loses its row, and nothing else is asked', async () => {
    engine.server.refuse('CreateFolder', 'folder.name.already.exists')
    await Promise.all([engine.ops.createFolderService(folderEvent('51', NEW)), engine.ops.handleDeleteItemEvent(deleteEvent(NEW, 'folder'))])
    expect(engine.server.mutations()).toEqual(['CreateFolder'])
    expect(ids().filter((id) => id.startsWith('TEMP_'))).toEqual([])
  })
})
