import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { loadEngine, type LoadedEngine } from './harness'

let engine: LoadedEngine
let invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>

beforeEach(async () => {
  engine = await loadEngine()
  const bridge = await import('../../shell/bridge')
  invoke = bridge.invoke
  engine.native.kitRunning = true
})

afterEach(() => {
  delete window.__vaultbaysBridge
})

// The fake must refuse what the native side refuses, with its texts.
describe('FakeNative argument checks', () => {
  it.each([
    ['cmd_finalize_task', {}, 'invalid args `taskId` for command `cmd_finalize_task`: command cmd_finalize_task missing required key taskId'],
    ['cmd_finalize_task', { taskId: 5 }, 'invalid args `taskId` for command `cmd_finalize_task`: invalid type: integer `5`, expected a string'],
    ['cmd_finalize_task', { taskId: '' }, 'Validation error: task_id cannot be empty'],
    ['cmd_finalize_task', { taskId: '0' }, 'Validation error: task_id must be positive'],
    ['cmd_finalize_task', { taskId: '1', errorCode: 1.5 }, 'invalid args `errorCode` for command `cmd_finalize_task`: invalid type: floating point `1.5`, expected i32'],
    ['cmd_finalize_task', { taskId: '1', errorCode: 2 ** 31 }, 'invalid args `errorCode` for command `cmd_finalize_task`: invalid value: integer `2147483648`, expected i32'],
    ['cmd_finalize_task', { taskId: '1' }, "CBFS Sync error: CBFSSyncError 553648133 ('No open task has this id')"],
    ['cmd_list_file', { taskId: '1', name: 'a', size: null, createdAt: 1, lastModifiedDate: 1 }, 'invalid args `size` for command `cmd_list_file`: invalid type: null, expected i64'],
    ['cmd_list_dataroom', { taskId: '1', name: 'R', createdAt: 1, isPublic: false }, "CBFS Sync error: CBFSSyncError 553648133 ('No open listing task has this id')"],
    ['cmd_put_file_data', { taskId: '1', fileContent: [256], position: 0, count: 1 }, 'invalid args `fileContent` for command `cmd_put_file_data`: invalid value: integer `256`, expected u8'],
    ['cmd_create_folder', { path: '', attributes: 0, creationTime: 1, lastModifiedTime: 1, isPublic: false }, 'Validation error: path cannot be empty'],
    ['cmd_create_file', { path: 'R/a', attributes: 0, size: 1, creationTime: 0, lastModifiedTime: 1 }, 'Validation error: timestamp must be positive'],
    ['cmd_rename_item', { path: 'R/a', newName: 'b', itemType: 'link' }, 'Validation error: Invalid item type: link'],
    ['cmd_unknown', {}, 'Command cmd_unknown not found'],
  ])('%s %j fails with %s', async (name, args, text) => {
    await expect(invoke(name, args)).rejects.toBe(text)
  })

  it('takes listings and file data only for open tasks of their kind, and records them', async () => {
    const { native } = engine
    native.emitFileSystemEvent({ taskid: '3', path: '/', type: 'get_datarooms' })
    native.emitFileSystemEvent({ taskid: '4', path: '/R/a', type: 'get_file_content' })
    await invoke('cmd_list_dataroom', { taskId: '3', name: ' Room ', createdAt: 10, isPublic: true })
    await invoke('cmd_put_file_data', { taskId: '4', fileContent: [1, 2, 3, 4], position: 1, count: 2 })
    await expect(invoke('cmd_put_file_data', { taskId: '3', fileContent: [1], position: 0, count: 1 })).rejects.toMatch(
      'No open download task has this id',
    )
    await invoke('cmd_finalize_task', { taskId: '3' })
    expect(native.listed.get('3')).toEqual([{ kind: 'dataroom', name: 'Room', createdAt: 10, isPublic: true }])
    expect(native.fileData.get('4')).toEqual([2, 3])
    expect([...native.openTasks.keys()]).toEqual(['4'])
  })

  it("answers kit commands with \"Can't get CBFS instance\" before a start", async () => {
    engine.native.kitRunning = false
    await expect(invoke('cmd_get_sync_root_path')).rejects.toBe("Operation error: Can't get CBFS instance")
  })
})
