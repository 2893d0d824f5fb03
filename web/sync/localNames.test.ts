import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { NodeDbFake } from '../nodedb/testing'
import type { LoadedEngine } from './testing/harness'
import { loadEngineWithNodeDb } from './testing/listingFixture'

let engine: LoadedEngine
let db: NodeDbFake

beforeEach(async () => {
  ;({ db, ...engine } = await loadEngineWithNodeDb())
  for (const level of ['error', 'warn', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

describe('conflict names', () => {
  const at = new Date(2024, 2, 7, 9, 5, 2) // local time

  it.each([
    ['report.final.pdf', 'report.final (conflicted copy 2024-03-07 090502).pdf'],
    ['README', 'README (conflicted copy 2024-03-07 090502)'],
    ['.env', '.env (conflicted copy 2024-03-07 090502)'],
    ['Q1.2024', 'Q1 (conflicted copy 2024-03-07 090502).2024'],
    ['archive.', 'archive (conflicted copy 2024-03-07 090502).'],
  ])('%s becomes %s', (name, expected) => {
    expect(engine.sync.makeConflictedCopyName(name, at)).toBe(expected)
  })

  it('pads every field and counts hours 00 to 23', () => {
    const late = new Date(2025, 11, 31, 23, 0, 9)
    expect(engine.sync.formatConflictDate(late)).toBe('2025-12-31')
    expect(engine.sync.formatConflictTime(late)).toBe('230009')
    expect(engine.sync.formatConflictTime(new Date(2025, 0, 1, 0, 7, 0))).toBe('000700')
  })

  it('uses the current time when no date is given', () => {
    vi.useFakeTimers({ now: new Date(2024, 2, 7, 9, 5, 2), toFake: ['Date'] })
    try {
      expect(engine.sync.makeConflictedCopyName('a.txt')).toBe('a (conflicted copy 2024-03-07 090502).txt')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('collision-free data-room names', () => {
  const insert = (id: string, name: string, deleted = 0) =>
    db.exec(`INSERT INTO node (id, displayName, type, remote_name, local_deleted) VALUES ('${id}', '${name}', 'dataroom', '${name}', ${deleted})`)

  it.each([
    [[], 'Reports'],
    [['REPORTS', 'Reports_1'], 'Reports_2'],
    [['Other'], 'Reports'],
  ])('with rooms %j, Reports gets %s', async (taken, expected) => {
    taken.forEach((name, i) => insert(`o${i}`, name))
    expect(await engine.sync.uniqueDataroomName('Reports', 'me')).toBe(expected)
  })

  it('does not count the row itself nor rooms deleted locally', async () => {
    insert('me', 'Reports')
    insert('old', 'Reports_1', 1)
    insert('o', 'reports_2')
    expect(await engine.sync.uniqueDataroomName('Reports', 'me')).toBe('Reports')
    insert('p', 'REPORTS')
    expect(await engine.sync.uniqueDataroomName('Reports', 'me')).toBe('Reports_1')
  })

  it('fails after 100 candidates', async () => {
    insert('o', 'Reports')
    for (let n = 1; n < 100; n++) insert(`o${n}`, `Reports_${n}`)
    await expect(engine.sync.uniqueDataroomName('Reports', 'me')).rejects.toThrow(
      'Could not resolve a collision-free name for "Reports" after 100 attempts',
    )
  })

  it('a failing name check fails the name instead of taking it as free', async () => {
    db.facility.failWhen((query) => query.includes('count(*)'))
    await expect(engine.sync.uniqueDataroomName('Reports', 'me')).rejects.toThrow()
  })

  it('findCollisionFreeName tries the base, then _1 … _99 in order', async () => {
    const tried: string[] = []
    const name = await engine.sync.findCollisionFreeName('X', (c) => (tried.push(c), tried.length < 4))
    expect(tried).toEqual(['X', 'X_1', 'X_2', 'X_3'])
    expect(name).toBe('X_3')
  })
})

describe('comparisons', () => {
  it('findNameCollisions answers every id of a group sharing a lower-cased name', () => {
    const items = [
      { id: '1', name: 'Alpha' },
      { id: '2', name: 'alpha' },
      { id: '3', name: 'Beta' },
      { id: '4', name: 'ALPHA' },
    ]
    expect([...engine.sync.findNameCollisions(items)].sort()).toEqual(['1', '2', '4'])
    expect(engine.sync.findNameCollisions([{ id: '1', name: 'a' }]).size).toBe(0)
  })

  it.each([
    ['Plan.DOCX', 'plan.docx', true],
    ['a', 'b', false],
    ['', 'x', 'fails'],
    [null, 'x', 'fails'],
  ])('namesEqualCaseInsensitive(%j, %j): %s', (a, b, outcome) => {
    const check = () => engine.sync.namesEqualCaseInsensitive(a, b)
    if (outcome === 'fails') expect(check).toThrow('[namesEqualCaseInsensitive] at least one name is empty or null')
    else expect(check()).toBe(outcome)
  })

  it.each([
    ['p1', 'p1', false],
    ['p1', 'P1', true],
    ['p1', '', 'fails'],
    [undefined, 'p1', 'fails'],
  ])('wasContentItemMoved(%j, %j): %s', (a, b, outcome) => {
    const check = () => engine.sync.wasContentItemMoved(a, b)
    if (outcome === 'fails') expect(check).toThrow('[wasContentItemMoved] at least one parent ID is empty or null')
    else expect(check()).toBe(outcome)
  })
})

describe('item commands', () => {
  it('send the argument records of the native commands', async () => {
    const { sync, native } = engine
    await sync.createLocalFolder('Room/Docs', 1, 2, true)
    await sync.createLocalFile('Room/a.txt', 9, 3, 4)
    await sync.updateLocalFolderPublicState('Room/Docs', false)
    await sync.moveLocalItem('/Room/a.txt', '/Room/Docs/a.txt', sync.ItemType.File)
    await sync.localRenameItem('/Room/Docs', 'Papers', sync.itemTypeOf('dataroom'))
    expect(native.calls.filter((c) => c.name.startsWith('cmd_')).map((c) => [c.name, c.args])).toEqual([
      ['cmd_create_folder', { path: 'Room/Docs', attributes: 0, creationTime: 1, lastModifiedTime: 2, isPublic: true }],
      ['cmd_create_file', { path: 'Room/a.txt', attributes: 0, size: 9, creationTime: 3, lastModifiedTime: 4 }],
      ['cmd_update_folder_public_state', { path: 'Room/Docs', isPublic: false }],
      ['cmd_move_item', { oldPath: '/Room/a.txt', newPath: '/Room/Docs/a.txt', itemType: 'file' }],
      ['cmd_rename_item', { path: '/Room/Docs', newName: 'Papers', itemType: 'folder' }],
    ])
  })

  it.each([
    ['createLocalFolder', 'cmd_create_folder', 'Failed to create folder at path: '],
    ['createLocalFile', 'cmd_create_file', 'Failed to create file at path: '],
    ['updateLocalFolderPublicState', 'cmd_update_folder_public_state', 'Failed to update public state of folder: '],
  ] as const)('%s logs a failure with the path redacted and passes the error text on unchanged', async (wrapper, command, line) => {
    const text = 'CBFS Sync error: CBFSSyncError 553648147 (exists)'
    engine.native.failNext(command, text)
    const call = {
      createLocalFolder: () => engine.sync.createLocalFolder('Room/Secret', 1, 1, false),
      createLocalFile: () => engine.sync.createLocalFile('Room/Secret', 1, 1, 1),
      updateLocalFolderPublicState: () => engine.sync.updateLocalFolderPublicState('Room/Secret', true),
    }[wrapper]
    await expect(call()).rejects.toBe(text)
    const logged = vi.mocked(console.error).mock.calls.map(([l]) => String(l))
    expect(logged).toEqual([expect.stringContaining(line)])
    expect(logged[0]).not.toContain('Secret')
    expect(logged[0]).toContain(text)
  })

  it('move and rename log their debug line without the names', async () => {
    engine.native.failNext('cmd_rename_item', 'Validation error: name cannot be empty')
    await expect(engine.sync.localRenameItem('/Room/Secret', 'Hidden', engine.sync.ItemType.Folder)).rejects.toBe(
      'Validation error: name cannot be empty',
    )
    await engine.sync.moveLocalItem('/Room/Secret', '/Room/Other', engine.sync.ItemType.Folder)
    const lines = vi.mocked(console.debug).mock.calls.map(([l]) => String(l))
    expect(lines[0]).toMatch(/^\[localRenameItem\] Renaming item: path#[0-9a-f]{16}\(depth=2\) -> name#[0-9a-f]{16} \(type: folder\)$/)
    expect(lines[1]).toMatch(/^\[moveL2RService\] Moving item: path#\S+ -> path#\S+ \(type: folder\)$/)
  })
})
