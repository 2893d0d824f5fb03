import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetDatabaseManager } from '../nodedb/testing'
import { deferred } from '../sync/testing/harness'
import type { UploadStatus } from './uploadsStore'
import { FOLDER_ID, PART_SIZE, loadUploadEngine, until, type UploadEngine } from './testing'

const OPERATION_ERROR = 0x21000030

let e: UploadEngine
const store = () => e.transfer.useUploadsStore()

beforeEach(async () => {
  e = await loadUploadEngine()
  for (const level of ['error', 'warn', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  resetDatabaseManager()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

async function connection(status: 'unknown' | 'connected' | 'disconnected') {
  const { useConnectionStore } = await import('../config/connection')
  useConnectionStore().status = status
  await Promise.resolve()
}

describe('derived values', () => {
  it('an empty store: progress 100, nothing active, nothing remaining', () => {
    expect([store().overallProgress, store().hasActiveUploads, store().remainingBytes]).toEqual([100, false, 0])
  })

  it('one batch of 100 and 300 bytes, the first completed, the second at 150: 63 %, 150 bytes left', () => {
    store().addUpload('1', 'a', 100, 'p', 'TEMP_a')
    store().addUpload('2', 'b', 300, 'p', 'TEMP_b')
    store().setCompleted('1')
    store().updateProgress('2', 150)
    expect([store().overallProgress, store().remainingBytes]).toEqual([63, 150])
  })

  it('a new batch begins with the first upload added while none is in progress', () => {
    store().addUpload('1', 'a', 100, 'p', 'TEMP_a')
    store().setCompleted('1')
    store().addUpload('2', 'b', 300, 'p', 'TEMP_b')
    expect(store().remainingBytes).toBe(300)
    expect(store().overallProgress).toBe(0)
  })

  it.each([
    [0, 500, 0],
    [1000, 333, 33],
    [1000, 335, 34],
    [1000, 5000, 100],
  ])('a row of %i bytes at %i bytes shows %i %%', (size, bytes, progress) => {
    store().addUpload('1', 'a', size, 'p', 'TEMP_a')
    store().updateProgress('1', bytes)
    expect(store().getUpload('1')!.progress).toBe(progress)
  })

  it('sorts by status, then newest first, and keeps the ten newest completed', () => {
    const statuses: UploadStatus[] = ['completed', 'queued', 'failed', 'uploading', 'paused', 'cancelled']
    statuses.forEach((status, i) => {
      store().addUpload(String(i), `f${i}`, 1, 'p', `TEMP_${i}`)
      store().getUpload(String(i))!.status = status
    })
    expect(store().sortedUploads.map((r) => r.status)).toEqual(['uploading', 'paused', 'queued', 'failed', 'cancelled', 'completed'])
    for (let i = 10; i < 25; i++) {
      store().addUpload(String(i), `f${i}`, 1, 'p', `TEMP_${i}`)
      store().setCompleted(String(i))
      store().getUpload(String(i))!.completedAt = i
    }
    expect(store().completedUploads.map((r) => r.id)).toEqual(['24', '23', '22', '21', '20', '19', '18', '17', '16', '15'])
  })
})

describe('the user aborts an upload', () => {
  it('a queued upload: cancelled, its task failed, its temporary row gone, and the queue drops its action', async () => {
    const gate = deferred()
    e.native.uploadBehaviour = async (command) => {
      if (command === 'cmd_upload_part_v2') await gate.promise
      return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    }
    const busy = await e.fillUploadLane()
    e.emitFileEvent('create_file', '8', '/Room A/folder/second.txt', 5)
    await until(() => store().getUpload('8')?.status === 'queued')
    await e.transfer.cancelUpload('8')
    expect(store().getUpload('8')!.status).toBe('cancelled')
    expect(e.finalizedOf('8')).toEqual([OPERATION_ERROR])
    expect(e.db.rows(`displayName = 'second.txt'`)).toEqual([])
    gate.resolve()
    for (const task of busy) await e.waitFinalized(task)
    await e.sync.waitForSyncQueueIdle(1000)
    expect(e.server.registrations.map((r) => r.input.name)).not.toContain('second.txt')
    expect(e.server.registrations).toHaveLength(busy.length)
  })

  it('a paused v2 upload: its session is abandoned once and a reconnection queues nothing', async () => {
    e.transfer.startUploadResumeWatcher()
    const { useConnectionStore } = await import('../config/connection')
    e.native.uploadBehaviour = (command) => {
      if (command === 'cmd_upload_part_v2') {
        useConnectionStore().status = 'disconnected'
        return { status: 'transient', kind: 'network', message: 'refused' }
      }
      return null
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 2 * PART_SIZE)
    await until(() => store().getUpload('7')?.status === 'paused')
    await e.transfer.cancelUpload('7')
    expect(e.finalizedOf('7')).toEqual([OPERATION_ERROR])
    expect(e.db.rows(`displayName = 'new.txt'`)).toEqual([])
    await until(() => e.native.callsOf('cmd_abort_upload_v2').length === 1)
    expect(e.native.callsOf('cmd_abort_upload_v2')[0].fileId).toBe(e.server.registrations[0].fileId)
    await connection('connected')
    await e.sync.waitForSyncQueueIdle(500)
    expect(e.server.registrations).toHaveLength(1)
    expect(store().getUpload('7')!.status).toBe('cancelled')
  })

  it('an uploading one: the native upload is cancelled and the task failed once, without a report of the handler', async () => {
    e.native.uploadBehaviour = (command, args) =>
      command === 'cmd_upload_part_v2' ? e.native.untilUploadCancelled(args.taskId as string) : null
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => e.native.callsOf('cmd_upload_part_v2').length === 1)
    await e.transfer.cancelUpload('7')
    await e.sync.waitForSyncQueueIdle(1000)
    expect(e.native.cancelledUploads).toEqual(['7'])
    expect(e.finalizedOf('7')).toEqual([OPERATION_ERROR])
    expect(store().getUpload('7')!.status).toBe('cancelled')
    expect(console.error).not.toHaveBeenCalledWith(expect.stringContaining('Rolling back'))
  })

  it('an upload past its last cancellation check completes; the abort changes nothing', async () => {
    const gate = deferred()
    e.native.uploadBehaviour = async (command) => {
      if (command === 'cmd_complete_upload_v2') await gate.promise
      return { status: 'committed' }
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => e.native.callsOf('cmd_complete_upload_v2').length === 1)
    e.transfer.markUploadFinalizing('7')
    await e.transfer.cancelUpload('7')
    expect(e.native.cancelledUploads).toEqual([])
    gate.resolve()
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(store().getUpload('7')!.status).toBe('completed')
  })

  it.each(['completed', 'failed', 'cancelled'] as const)('a %s row, or an unknown id, is left as it is', async (status) => {
    store().addUpload('9', 'a', 1, 'p', 'TEMP_a')
    store().getUpload('9')!.status = status
    await e.transfer.cancelUpload('9')
    await e.transfer.cancelUpload('404')
    expect(store().getUpload('9')!.status).toBe(status)
    expect(e.native.finalized).toEqual([])
  })
})

describe('the kit cancels a task itself', () => {
  it('an uploading upload becomes cancelled at once and nothing is finalised', async () => {
    e.native.uploadBehaviour = (command, args) =>
      command === 'cmd_upload_part_v2' ? e.native.untilUploadCancelled(args.taskId as string) : null
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => e.native.callsOf('cmd_upload_part_v2').length === 1)
    e.native.emitFileSystemEvent({ taskid: '7', path: '/Room A/folder/new.txt', type: 'cancel_task' })
    await until(() => store().getUpload('7')?.status === 'cancelled')
    expect(e.native.cancelledUploads).toEqual([])
    expect(e.native.finalized).toEqual([])
    expect(e.db.rows(`displayName = 'new.txt'`)).toHaveLength(1)
  })

  it('another task id only gets a debug line', async () => {
    e.native.emitFileSystemEvent({ taskid: '55', path: '/x', type: 'cancel_task' })
    await until(() => vi.mocked(console.debug).mock.calls.some((c) => String(c[0]).includes('taskId=55 is neither')))
  })
})

describe('a deleted file', () => {
  it('whose upload is running: the delete event cancels it at once, its task fails and nothing is completed', async () => {
    e.native.uploadBehaviour = (command, args) =>
      command === 'cmd_upload_part_v2' ? e.native.untilUploadCancelled(args.taskId as string) : null
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => e.native.callsOf('cmd_upload_part_v2').length === 1)
    e.native.emitFileSystemEvent({ taskid: '8', path: '/Room A/folder/new.txt', type: 'delete_item', itemType: 'file' })
    expect(await e.waitFinalized('7')).toBe(OPERATION_ERROR)
    await e.sync.waitForSyncQueueIdle(1000)
    expect(e.native.cancelledUploads).toEqual(['7'])
    expect(e.native.callsOf('cmd_complete_upload_v2')).toEqual([])
    expect(e.native.callsOf('cmd_abort_upload_v2')).toHaveLength(1)
    expect(e.db.rows(`displayName = 'new.txt'`)).toEqual([])
  })

  it('cancels its queued upload (failing its task) and drops its rows', async () => {
    store().addUpload('1', 'gone.txt', 1, FOLDER_ID, 'TEMP_1')
    store().addUpload('2', 'gone.txt', 1, FOLDER_ID, 'TEMP_2')
    store().setFailed('2', 'upload failed')
    store().addUpload('3', 'other.txt', 1, FOLDER_ID, 'TEMP_3')
    e.native.openTasks.set('1', { type: 'create_file', path: '/Room A/folder/gone.txt' })
    await e.transfer.removeUploadsFor('gone.txt', FOLDER_ID)
    expect(store().getUpload('1')).toBeUndefined()
    expect(store().getUpload('2')).toBeUndefined()
    expect(store().getUpload('3')!.status).toBe('queued')
    expect(e.transfer.isTaskCancelled('1')).toBe(true)
    expect(e.finalizedOf('1')).toEqual([OPERATION_ERROR])
  })
})

describe('resuming', () => {
  it('three paused uploads are queued again once when the connection comes back', async () => {
    e.transfer.startUploadResumeWatcher()
    await connection('disconnected')
    for (const id of ['1', '2', '3']) e.emitFileEvent('create_file', id, `/Room A/folder/f${id}.txt`, 5)
    await until(() => store().pausedUploads.length === 3)
    await connection('connected')
    await connection('unknown')
    await connection('connected')
    for (const id of ['1', '2', '3']) expect(await e.waitFinalized(id)).toBeUndefined()
    expect(e.server.registrations).toHaveLength(3)
  })
})

describe('reset', () => {
  it('empties the rows, the marks and the paused uploads, abandoning their sessions', async () => {
    store().addUpload('1', 'a', 1, 'p', 'TEMP_a')
    e.transfer.markTaskCancelled('1')
    const action = e.sync.uploadFileAction('TEMP_a', '1', 'p', 'a', 1, 1, 'KEEP_BOTH', async () => {}, async () => {}, vi.fn(), vi.fn(), vi.fn(), vi.fn(async () => null))
    action.resume = { session: { fileId: 'f' }, nextPart: 1, fileVersionSetId: null }
    e.transfer.addPausedUpload(action)
    store().reset()
    expect(store().sortedUploads).toEqual([])
    expect(e.transfer.isTaskCancelled('1')).toBe(false)
    expect(e.transfer.pausedUploadCount()).toBe(0)
    await until(() => (action.abortUploadV2 as ReturnType<typeof vi.fn>).mock.calls.length === 1)
  })
})
