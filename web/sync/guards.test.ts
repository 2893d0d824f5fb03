import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createNodeDbFake } from '../nodedb/testing'
import { loadEngine, type LoadedEngine } from './testing/harness'

let engine: LoadedEngine

beforeEach(async () => {
  engine = await loadEngine()
  for (const level of ['error', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

describe('assertNotDataroomLevel', () => {
  const refused = 'is not allowed on dataroom/root level'
  it.each([
    ['rename_item', '/Room', undefined, true],
    ['delete_item', '/Room', undefined, true],
    ['create_file', '/a.txt', undefined, true],
    ['create_folder', '/New folder', undefined, true],
    ['move_item', '/Room/a.txt', '/b.txt', true],
    ['move_item', '/Room', '/Other/Room', true],
    ['rename_item', '/Room/Folder', undefined, false],
    ['delete_item', '/Room/a.txt', undefined, false],
    ['create_file', '/Room/a.txt', undefined, false],
    ['create_folder', '/Room/New', undefined, false],
    ['move_item', '/Room/a.txt', '/Room/Folder/a.txt', false],
    ['get_file_content', '/Room', undefined, false],
    ['update_file', '/a.txt', undefined, false],
    ['get_datarooms', '/', undefined, false],
  ])('%s of %s (to %s) refused: %s', (type, path, newPath, isRefused) => {
    const check = () => engine.sync.assertNotDataroomLevel({ taskid: '1', type, path, newPath })
    if (isRefused) {
      expect(check).toThrow(`${type} ${refused}`)
      expect(check).toThrow(engine.sync.DataroomLevelOperationError)
    } else expect(check).not.toThrow()
  })
})

describe('isExistingDataroomPath', () => {
  it('over the node table: true for a data-room row, false where no row is found', async () => {
    const db = await createNodeDbFake()
    engine.native.attach((name, args) => db.invoke(name, args))
    db.exec(`INSERT INTO node (id, displayName, type, remote_name) VALUES ('d1', 'Room', 'dataroom', 'Room')`)
    await expect(engine.sync.isExistingDataroomPath('/Room')).resolves.toBe(true)
    await expect(engine.sync.isExistingDataroomPath('/Other')).resolves.toBe(false)
  })

  it('answers by the type of the row found', async () => {
    engine.sync.configureEngine({ nodes: { getNodeByPath: async () => ({ type: 'folder' }) } })
    await expect(engine.sync.isExistingDataroomPath('/Room')).resolves.toBe(false)
  })

  it('answers false below a data room without looking anything up, and passes other failures on', async () => {
    const getNodeByPath = vi.fn(async () => Promise.reject(new Error('database is locked')))
    engine.sync.configureEngine({ nodes: { getNodeByPath } })
    await expect(engine.sync.isExistingDataroomPath('/Room/Folder')).resolves.toBe(false)
    expect(getNodeByPath).not.toHaveBeenCalled()
    await expect(engine.sync.isExistingDataroomPath('/Room')).rejects.toThrow('database is locked')
  })
})

it('newTempId is TEMP_ and a new lower-case version-4 UUID', () => {
  const ids = new Set(Array.from({ length: 50 }, () => engine.sync.newTempId()))
  expect(ids.size).toBe(50)
  for (const id of ids) expect(id).toMatch(/^TEMP_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
})

it('error classes carry their name, code and message', () => {
  const { sync } = engine
  const error = new sync.FileDownloadError(sync.CbfsErrorCode.NetworkError, 'No response received from server')
  expect(error).toMatchObject({ name: 'FileDownloadError', code: 553648149, message: 'No response received from server' })
  expect(new sync.SyncFolderNotEmptyError('/p')).toMatchObject({ name: 'SyncFolderNotEmptyError', path: '/p' })
  expect(Object.values(sync.CbfsErrorCode).filter((v) => typeof v === 'number')).toEqual([
    553648133, 553648134, 553648138, 553648145, 553648146, 553648147, 553648148, 553648149, 553648176,
  ])
})
