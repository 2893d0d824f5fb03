import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { NodeDbFake } from '../nodedb/testing'
import { CbfsErrorCode } from './errors'
import type { LoadedEngine } from './testing/harness'
import { loadEngineWithNodeDb } from './testing/listingFixture'

let engine: LoadedEngine
let db: NodeDbFake

beforeEach(async () => {
  ;({ db, ...engine } = await loadEngineWithNodeDb())
  engine.native.openTasks.set('7', { type: 'get_parent_content', path: '/Room' })
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

const ROOT = 'C:\\Users\\ann\\Vaultbays Drive' // 28 characters

describe('local path length', () => {
  it.each([
    [ROOT, '/Reports', 221, 258, false],
    [ROOT, '/Reports/2024', 218, 260, true],
    [ROOT, '/Reports/2024', 217, 259, false],
    [ROOT, '/', 230, 28 + 1 + 230, false],
    [ROOT, '//Reports///2024/', 218, 260, true],
    [ROOT + '\\', '/Reports', 221, 258, false],
    [ROOT, 'Reports', 221, 258, false],
  ])('root %s, parent %s, name of %i: %i, too long %s', (root, parent, nameLength, length, tooLong) => {
    const name = 'n'.repeat(nameLength)
    expect(engine.sync.localPathLength(root, parent, name)).toBe(length)
    expect(engine.sync.isLocalPathTooLong(root, parent, name)).toBe(tooLong)
  })

  it('counts UTF-16 code units', () => {
    expect(engine.sync.localPathLength('R', '/', '\u{1F600}')).toBe(4)
  })

  it('an empty sync root makes nothing too long; the partition keeps the order of both lists', () => {
    const items = [{ name: 'a'.repeat(300) }, { name: 'b' }, { name: 'c'.repeat(240) }, { name: 'd' }]
    expect(engine.sync.isLocalPathTooLong('', '/', items[0].name)).toBe(false)
    expect(engine.sync.partitionByPathLength(items, '', '/')).toEqual({ kept: items, skipped: [] })
    expect(engine.sync.partitionByPathLength(items, ROOT, '/')).toEqual({ kept: [items[1], items[3]], skipped: [items[0], items[2]] })
  })
})

describe('name and size checks', () => {
  it.each([
    [undefined, 'Invalid folder name for folder ID x: name cannot be empty or null'],
    [42, 'Invalid folder name for folder ID x: name cannot be empty or null'],
    ['  ', 'Invalid folder name for folder ID x: name cannot be empty or null'],
    ['  Plan  ', 'Plan'],
  ])('name %j: %s', (name, outcome) => {
    const check = () => engine.sync.validateItemName({ id: 'x', name }, 'folder')
    if (outcome === 'Plan') expect(check()).toBe('Plan')
    else expect(check).toThrow(outcome)
  })

  it('names an item "item" without a kind', () => {
    expect(() => engine.sync.validateItemName({ id: 'x', name: '' })).toThrow('Invalid item name for item ID x')
  })

  it.each([
    [0, 0],
    [12, 12],
    [null, 'Invalid size for item ID x: null'],
    [undefined, 'Invalid size for item ID x: undefined'],
    [-1, 'Invalid size for item ID x: -1'],
    ['5', 'Invalid size for item ID x: 5'],
    [2.5, 'Invalid size for item ID x: 2.5'],
    [Number.NaN, 'Invalid size for item ID x: NaN'],
    [2 ** 50, 2 ** 50],
    [2 ** 50 + 1, `Invalid size for item ID x: ${2 ** 50 + 1}`],
    [2 ** 53 + 1, `Invalid size for item ID x: ${2 ** 53}`],
    [1e19, 'Invalid size for item ID x: 10000000000000000000'],
  ])('size %j: %s', (size, outcome) => {
    const check = () => engine.sync.validateItemSize({ id: 'x', size })
    if (typeof outcome === 'number') expect(check()).toBe(outcome)
    else expect(check).toThrow(outcome)
  })
})

describe('report operations', () => {
  it('send the argument records of the list commands, with both times equal', async () => {
    engine.native.openTasks.set('8', { type: 'get_datarooms', path: '/' })
    await engine.sync.listDataroomPlaceholder('8', ' Room ', 5, true)
    await engine.sync.listContentPlaceholder('7', 'f1', 'Docs', 6, null, true, false)
    await engine.sync.listContentPlaceholder('7', 'a1', 'a.txt', 7, 0, false, true)
    expect(engine.native.callsOf('cmd_list_dataroom')).toEqual([{ taskId: '8', name: 'Room', createdAt: 5, isPublic: true }])
    expect(engine.native.callsOf('cmd_list_folder')).toEqual([
      { taskId: '7', id: 'f1', name: 'Docs', createdAt: 6, lastModifiedDate: 6, isPublic: false },
    ])
    expect(engine.native.callsOf('cmd_list_file')).toEqual([
      { taskId: '7', id: 'a1', name: 'a.txt', size: 0, createdAt: 7, lastModifiedDate: 7 },
    ])
  })

  it('never send a blank name or an invalid size to the native side', async () => {
    await expect(engine.sync.listContentPlaceholder('7', 'a1', ' ', 7, 1, false, false)).rejects.toThrow('Invalid file name')
    await expect(engine.sync.listContentPlaceholder('7', 'a1', 'a', 7, -3, false, false)).rejects.toThrow('Invalid size')
    expect(engine.native.calls.filter((c) => c.name.startsWith('cmd_list'))).toEqual([])
  })
})

describe('listDirectoryHandler', () => {
  const NOW = 1_750_000_000_000

  function row(values: string) {
    db.exec(
      'INSERT INTO node (id, displayName, type, remote_name, remote_size, remote_mtime, remote_parent_id, is_public) VALUES ' +
        values,
    )
  }

  async function run(nodeId: string, nodeType: 'dataroom' | 'folder' | 'file', taskId = '7') {
    const onError = vi.fn(async () => {})
    const onSuccess = vi.fn(async () => {})
    const createFn = nodeType === 'dataroom' ? engine.sync.listDataroomPlaceholder : engine.sync.listContentPlaceholder
    const action = engine.sync.listDirectoryAction(nodeId, taskId, nodeType, onError, onSuccess, createFn)
    const outcome = await engine.sync.listDirectoryHandler(action).then(
      () => 'settled',
      (e: Error) => e.message,
    )
    return { onError, onSuccess, outcome }
  }

  beforeEach(() => {
    vi.spyOn(Date, 'now').mockReturnValue(NOW)
    row("('room', 'Reports_1', 'dataroom', 'Reports', NULL, 100, NULL, 1)")
  })

  it.each([
    ['a data room under its display name', 'room', 'dataroom', 'cmd_list_dataroom', { taskId: '8', name: 'Reports_1', createdAt: 100, isPublic: true }, 'Reports_1', 100],
    ['a folder with a blank display name under its remote name', 'f', 'folder', 'cmd_list_folder', { taskId: '8', id: 'f', name: 'Docs', createdAt: 200, lastModifiedDate: 200, isPublic: false }, 'Docs', 200],
    ['a child without remote time with the current time', 'g', 'folder', 'cmd_list_folder', { taskId: '8', id: 'g', name: 'Old', createdAt: NOW, lastModifiedDate: NOW, isPublic: false }, 'Old', null],
    ['a file of size 0 with size 0', 'z', 'file', 'cmd_list_file', { taskId: '8', id: 'z', name: 'empty.txt', size: 0, createdAt: 300, lastModifiedDate: 300 }, 'empty.txt', 300],
  ] as const)('reports %s and records its local state', async (_what, id, type, command, args, localName, mtime) => {
    engine.native.openTasks.set('8', { type: type === 'dataroom' ? 'get_datarooms' : 'get_parent_content', path: '/' })
    row("('f', '  ', 'folder', 'Docs', 0, 200, 'room', 0)")
    row("('g', 'Old', 'folder', 'Old', 0, NULL, 'room', 0)")
    row("('z', 'empty.txt', 'file', 'empty.txt', 0, 300, 'room', 0)")
    const { onSuccess, onError, outcome } = await run(id, type, '8')
    expect(outcome).toBe('settled')
    expect(engine.native.callsOf(command)).toEqual([args])
    expect(onSuccess).toHaveBeenCalledWith({ taskId: '8' })
    expect(onError).not.toHaveBeenCalled()
    expect(db.rows(`id = '${id}'`)[0]).toMatchObject({
      local_name: localName,
      local_mtime: mtime,
      local_parent_id: type === 'dataroom' ? null : 'room',
      local_size: null,
    })
    expect(engine.native.finalized).toEqual([]) // the task stays open
  })

  it.each([
    ['a file whose remote size is NULL', "('n', 'n.txt', 'file', 'n.txt', NULL, 5, 'room', 0)", 'n', 'file', undefined, 'type=file'],
    ['a folder row queued as a file', "('n', 'Docs', 'folder', 'Docs', 0, 5, 'room', 0)", 'n', 'file', CbfsErrorCode.FileOrFolderNotFound, 'type=undefined'],
  ])('fails %s: onError with the reason, the row deleted', async (_what, values, id, type, code, reasonEnd) => {
    row(values)
    const { onError, onSuccess, outcome } = await run(id, type as 'file')
    expect(outcome).toBe('settled')
    expect(onSuccess).not.toHaveBeenCalled()
    expect(onError).toHaveBeenCalledWith({ taskId: '7', nodeId: id, errorCode: code, reason: `Node entry is not valid! nodeId=${id} ${reasonEnd}` })
    expect(db.rows(`id = '${id}'`)).toEqual([])
    expect(engine.native.calls.filter((c) => c.name.startsWith('cmd_list'))).toEqual([])
  })

  it('a native command that fails after the entry was built: the reason names the type, the row and its children go', async () => {
    row("('f', 'Docs', 'folder', 'Docs', 0, 5, 'room', 0)")
    row("('c', 'c.txt', 'file', 'c.txt', 1, 5, 'f', 0)")
    engine.native.failNext('cmd_list_folder', 'CBFS Sync error: gone')
    const { onError } = await run('f', 'folder')
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ errorCode: undefined, reason: 'Node entry is not valid! nodeId=f type=folder' }))
    expect(db.rows("id IN ('f', 'c')")).toEqual([])
  })

  it('a page: one native call for the children that pass their checks; each refused child costs only itself', async () => {
    row("('f', 'Docs', 'folder', 'Docs', 0, 200, 'room', 1)")
    row("('a', 'a.txt', 'file', 'a.txt', 5, 300, 'room', 0)")
    row("('n', 'n.txt', 'file', 'n.txt', NULL, 300, 'room', 0)")
    row("('w', 'W', 'folder', 'W', 0, 300, 'room', 0)")
    row("('c', 'bad:x', 'file', 'bad:x', 1, 300, 'room', 0)")
    const onError = vi.fn(async (_error: { nodeId: string }) => {})
    const onSuccess = vi.fn(async () => {})
    const children = [
      { id: 'f', type: 'folder' },
      { id: 'a', type: 'file' },
      { id: 'n', type: 'file' },
      { id: 'w', type: 'file' },
      { id: 'c', type: 'file' },
      { id: 'ghost', type: 'file' },
    ] as const
    const action = engine.sync.listItemsAction('room', '7', [...children], onError, onSuccess, engine.sync.listItems)
    await engine.sync.listDirectoryHandler(action)
    expect(engine.native.callsOf('cmd_list_items')).toEqual([
      {
        taskId: '7',
        items: [
          { name: 'Docs', isFolder: true, createdAt: 200, lastModifiedDate: 200, isPublic: true },
          { name: 'a.txt', isFolder: false, createdAt: 300, lastModifiedDate: 300, size: 5 },
          { name: 'bad:x', isFolder: false, createdAt: 300, lastModifiedDate: 300, size: 1 },
        ],
      },
    ])
    expect(engine.native.listed.get('7')!.map((e) => e.name)).toEqual(['Docs', 'a.txt'])
    expect(onSuccess).toHaveBeenCalledTimes(2)
    expect(onError.mock.calls.map(([e]) => e.nodeId).sort()).toEqual(['c', 'ghost', 'n', 'w'])
    expect(onError).toHaveBeenCalledWith({ taskId: '7', nodeId: 'w', errorCode: CbfsErrorCode.FileOrFolderNotFound, reason: 'Node entry is not valid! nodeId=w type=undefined' })
    expect(onError).toHaveBeenCalledWith({ taskId: '7', nodeId: 'c', errorCode: undefined, reason: 'Node entry is not valid! nodeId=c type=file' })
    expect(db.rows("id IN ('f', 'a', 'n', 'w', 'c')").map((r) => [r.id, r.local_name]).sort()).toEqual([
      ['a', 'a.txt'],
      ['f', 'Docs'],
    ])
    expect(engine.native.finalized).toEqual([]) // the task stays open
  })

  it('a missing row: onError with the not-found code, then the delete fails in turn', async () => {
    const { onError, outcome } = await run('ghost', 'folder')
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ errorCode: 'NODE_NOT_FOUND' }))
    expect(outcome).toBe("Node with ID 'ghost' not found")
  })
})
