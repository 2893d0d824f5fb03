import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { loadEngine, settle, type LoadedEngine } from './testing/harness'

let engine: LoadedEngine

beforeEach(async () => {
  engine = await loadEngine()
  engine.native.kitRunning = true
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

describe('finalizeTask', () => {
  it('sends only taskId for success and the decimal kit code for a failure', async () => {
    const { native, sync } = engine
    native.openTasks.set('11', { type: 'get_datarooms', path: '/' })
    native.openTasks.set('12', { type: 'get_file_content', path: '/R/a' })
    await expect(sync.finalizeTask('11')).resolves.toBeNull()
    await sync.finalizeTask('12', sync.CbfsErrorCode.OperationError)
    expect(native.callsOf('cmd_finalize_task')).toEqual([{ taskId: '11' }, { taskId: '12', errorCode: 553648176 }])
    expect(native.finalized).toEqual([
      { taskId: '11', errorCode: undefined },
      { taskId: '12', errorCode: 553648176 },
    ])
  })

  it('logs a refused finalisation and passes the native error text on', async () => {
    const { sync } = engine
    await expect(sync.finalizeTask('abc')).rejects.toBe(
      'Validation error: Invalid task_id format: invalid digit found in string',
    )
    expect(console.error).toHaveBeenCalledWith(
      'Error finalizing task: Validation error: Invalid task_id format: invalid digit found in string',
    )
  })

  it('answers a task once: a second call, concurrent or later, is not sent', async () => {
    const { native, sync } = engine
    native.emitFileSystemEvent({ taskid: '5', path: '/R/a', type: 'get_file_content' })
    sync.openTask('5')
    const first = sync.finalizeTask('5')
    const concurrent = sync.finalizeTask('5', sync.CbfsErrorCode.NetworkError)
    await Promise.all([first, concurrent])
    await sync.finalizeTask('5', sync.CbfsErrorCode.OperationError)
    expect(native.callsOf('cmd_finalize_task')).toEqual([{ taskId: '5' }])
    expect(sync.isTaskOpen('5')).toBe(false)
  })

  it('keeps a task open when its finalisation failed, so that it can still be failed', async () => {
    const { native, sync } = engine
    native.openTasks.set('8', { type: 'create_folder', path: '/R/new' })
    sync.openTask('8')
    native.failNext('cmd_finalize_task', "Operation error: Can't get CBFS instance")
    await expect(sync.finalizeTask('8')).rejects.toBe("Operation error: Can't get CBFS instance")
    expect(sync.isTaskOpen('8')).toBe(true)
    await expect(sync.failTaskIfOpen('8')).resolves.toBe(true)
    expect(native.finalized).toEqual([{ taskId: '8', errorCode: 553648176 }])
  })

  it('takes a task the kit gave up while the answer was on its way as withdrawn, not as an error', async () => {
    const { native, sync } = engine
    native.emitFileSystemEvent({ taskid: '13', path: '/R/gone', type: 'create_folder' })
    sync.openTask('13')
    // The folder went before the answer arrived: the kit no longer has the task.
    native.openTasks.delete('13')
    await expect(sync.finalizeTask('13')).resolves.toBeNull()
    expect(console.error).not.toHaveBeenCalled()
    expect(sync.isTaskOpen('13')).toBe(false)
    await expect(sync.failTaskIfOpen('13')).resolves.toBe(false)
    expect(native.callsOf('cmd_finalize_task')).toEqual([{ taskId: '13' }])
  })

  it('never answers a task the kit withdrew', async () => {
    const { native, sync } = engine
    sync.openTask('9')
    sync.withdrawTask('9')
    await expect(sync.finalizeTask('9', sync.CbfsErrorCode.OperationError)).resolves.toBeNull()
    await expect(sync.failTaskIfOpen('9')).resolves.toBe(false)
    await settle()
    expect(native.callsOf('cmd_finalize_task')).toEqual([])
  })
})
