import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, loadEngine, settle, type LoadedEngine } from './testing/harness'
import type { EventServices } from './deps'

let engine: LoadedEngine

beforeEach(async () => {
  engine = await loadEngine()
  engine.native.kitRunning = true
  engine.native.installed = true
  for (const level of ['error', 'warn', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

// Starts the engine so that native events reach the dispatch.
async function started(services: EventServices = {}, hasFirstSync = false) {
  const { sync, native } = engine
  sync.configureEngine({ eventServices: services })
  if (hasFirstSync) {
    const store = await sync.loadSyncStore()
    store.persistedHasFirstSync = true
  }
  await sync.startSync(hasFirstSync)
  return native
}

const event = (type: string, taskid = '42', extra: Record<string, unknown> = {}) => ({
  taskid,
  path: '/Room/Folder/a.txt',
  type,
  ...extra,
})

describe('dispatch by event type', () => {
  it.each([
    ['get_file_content', 'downloadFileService'],
    ['create_file', 'handleCreateFileEvent'],
    ['update_file', 'handleUpdateFileEvent'],
    ['create_folder', 'createFolderService'],
    ['rename_item', 'renameL2RService'],
    ['delete_item', 'deleteL2RService'],
    ['move_item', 'moveL2RService'],
    ['cancel_task', 'handleCancelTaskEvent'],
  ] as const)('%s goes to %s with the payload, and to nothing else', async (type, service) => {
    const calls: Array<[string, unknown]> = []
    const services = Object.fromEntries(
      [
        'downloadFileService',
        'handleCreateFileEvent',
        'handleUpdateFileEvent',
        'createFolderService',
        'renameL2RService',
        'deleteL2RService',
        'moveL2RService',
        'handleCancelTaskEvent',
        'handleListDataroomsEvent',
        'restoreDatarooms',
        'listParentContent',
        'restoreParentContent',
      ].map((name) => [name, async (e: unknown) => void calls.push([name, e])]),
    )
    const native = await started(services)
    const payload = event(type, '42', { sentryTrace: 'trace-1' })
    native.emitFileSystemEvent(payload)
    await settle()
    expect(calls).toEqual([[service, payload]])
  })

  it.each([
    [false, 'get_datarooms', 'handleListDataroomsEvent'],
    [true, 'get_datarooms', 'restoreDatarooms'],
    [false, 'get_parent_content', 'listParentContent'],
    [true, 'get_parent_content', 'restoreParentContent'],
  ])('with first sync %s, %s goes to %s', async (firstSync, type, service) => {
    const calls: string[] = []
    const record = (name: string) => async () => void calls.push(name)
    const native = await started(
      {
        handleListDataroomsEvent: record('handleListDataroomsEvent'),
        restoreDatarooms: record('restoreDatarooms'),
        listParentContent: record('listParentContent'),
        restoreParentContent: record('restoreParentContent'),
      },
      firstSync,
    )
    native.emitFileSystemEvent(event(type))
    await settle()
    expect(calls).toEqual([service])
  })

  it('reads the first-sync flag at each event, not at the start', async () => {
    const calls: string[] = []
    const native = await started({
      handleListDataroomsEvent: async () => void calls.push('server'),
      restoreDatarooms: async () => void calls.push('table'),
    })
    native.emitFileSystemEvent(event('get_datarooms', '1'))
    engine.sync.useSyncStore().persistedHasFirstSync = true
    native.emitFileSystemEvent(event('get_datarooms', '2'))
    await settle()
    expect(calls).toEqual(['server', 'table'])
  })

  it('starts every handler at once without waiting for the one before', async () => {
    const first = deferred()
    const started_: string[] = []
    const native = await started({
      downloadFileService: async (e) => {
        started_.push(e.taskid)
        if (e.taskid === '1') await first.promise
      },
    })
    native.emitFileSystemEvent(event('get_file_content', '1'))
    native.emitFileSystemEvent(event('get_file_content', '2'))
    await settle()
    expect(started_).toEqual(['1', '2'])
    first.resolve()
  })
})

describe('tasks nobody answered', () => {
  it.each(['get_datarooms', 'get_parent_content', 'get_file_content', 'create_file', 'update_file', 'create_folder'])(
    '%s without a built handler fails its task with OperationError',
    async (type) => {
      // The listings have default services; taken away here.
      const native = await started({
        handleListDataroomsEvent: undefined,
        listParentContent: undefined,
        handleCreateFileEvent: undefined,
        handleUpdateFileEvent: undefined,
      })
      native.emitFileSystemEvent(event(type, '77'))
      await settle()
      await settle()
      expect(native.finalized).toEqual([{ taskId: '77', errorCode: 553648176 }])
      expect(native.openTasks.size).toBe(0)
    },
  )

  it.each(['rename_item', 'delete_item', 'cancel_task'])(
    '%s without a built handler answers nothing: its task is not open',
    async (type) => {
      const native = await started({})
      native.emitFileSystemEvent(event(type, '78'))
      await settle()
      expect(native.callsOf('cmd_finalize_task')).toEqual([])
    },
  )

  it('a handler that fails before answering is logged and its task failed once', async () => {
    const native = await started({
      createFolderService: async () => {
        throw new Error('server said no')
      },
    })
    native.emitFileSystemEvent(event('create_folder', '31'))
    await settle()
    await settle()
    expect(console.error).toHaveBeenCalledWith('Error handling create_folder: Error: server said no')
    expect(native.finalized).toEqual([{ taskId: '31', errorCode: 553648176 }])
  })

  it('a handler that answered and then failed is not answered a second time', async () => {
    const { sync } = engine
    const native = await started({
      downloadFileService: async (e) => {
        await sync.finalizeTask(e.taskid)
        throw new Error('analytics broke')
      },
    })
    native.emitFileSystemEvent(event('get_file_content', '32'))
    await settle()
    await settle()
    expect(native.callsOf('cmd_finalize_task')).toEqual([{ taskId: '32' }])
    expect(native.finalized).toEqual([{ taskId: '32', errorCode: undefined }])
  })

  it('a failing handler of a task the kit cancelled meanwhile does not answer it', async () => {
    const gate = deferred()
    const native = await started({
      downloadFileService: async () => {
        await gate.promise
        throw new Error('aborted')
      },
      handleCancelTaskEvent: async () => {},
    })
    native.emitFileSystemEvent(event('get_file_content', '33'))
    native.emitFileSystemEvent(event('cancel_task', '33'))
    await settle()
    gate.resolve()
    await settle()
    await settle()
    expect(native.callsOf('cmd_finalize_task')).toEqual([])
  })

  it('an unknown type gives one warning; its task is failed only when the page does not hold it', async () => {
    const native = await started({ handleCreateFileEvent: () => new Promise(() => {}) })
    native.emitFileSystemEvent(event('create_file', '50'))
    native.emit('file_system_events', { taskid: '50', path: '/R/a', type: 'upload_progress', uploadId: '50' })
    await settle()
    expect(console.warn).toHaveBeenCalledWith('Unknown FileSystem event type: upload_progress')
    expect(native.callsOf('cmd_finalize_task')).toEqual([])

    native.openTasks.set('51', { type: 'something_new', path: '/R/b' })
    native.emit('file_system_events', { taskid: '51', path: '/R/b', type: 'something_new' })
    native.emit('file_system_events', { taskid: '0', path: '', type: 'another_kind' })
    await settle()
    await settle()
    expect(native.finalized).toEqual([{ taskId: '51', errorCode: 553648176 }])
    const unknown = vi.mocked(console.warn).mock.calls.filter(([line]) => String(line).startsWith('Unknown FileSystem'))
    expect(unknown).toHaveLength(3)
  })
})

describe('kit error reports', () => {
  function tracker(pending: Record<string, string>) {
    const map = new Map(Object.entries(pending))
    const completed: string[] = []
    let done = false
    return {
      completed,
      isDone: () => done,
      port: {
        getPendingFolders: () => map,
        completePendingFolder: (id: string) => {
          map.delete(id)
          completed.push(id)
          if (map.size === 0) done = true
          return { completed: map.size === 0 }
        },
      },
    }
  }

  async function inInitialSync(pending: Record<string, string>) {
    const t = tracker(pending)
    engine.sync.configureEngine({ tracker: t.port })
    const native = await started({})
    engine.sync.useSyncStore().setApiSyncInProgress()
    return { native, t }
  }

  it('logs the code and the description and answers no task', async () => {
    const { native } = await inInitialSync({ f1: 'Reports' })
    native.emitFileSystemEvent({ taskid: '0', path: '', type: 'cbfs_error', errorCode: 0, description: 'disk full' })
    await settle()
    expect(console.error).toHaveBeenCalledWith('[CbfsError] CBFS error occurred - code: 0, description: disk full')
    expect(native.callsOf('cmd_finalize_task')).toEqual([])
  })

  it.each([
    ['Failed to list folder "Reports": timed out', ['f1']],
    ["Failed to list 'Reports'", ['f1']],
    ['Listing of \\Room\\Reports failed', ['f1']],
    ['Listing of /Room/Reports/ failed', ['f1']],
    ['Reports: listing failed', ['f1']],
    ['Failed to list "Reports 2024"', ['f3']],
    ['Failed to list MyReports', []],
    ['Failed to list Reports_old', []],
    ['Failed to list "reports"', []],
    ['Failed to list "Reports 2024" and "Reports"', ['f1', 'f3']],
  ])('%j releases exactly the pending folders it names: %j', async (description, released) => {
    const { native, t } = await inInitialSync({ f1: 'Reports', f2: 'Archive', f3: 'Reports 2024' })
    native.emitFileSystemEvent({ taskid: '0', path: '', type: 'cbfs_error', errorCode: 0, description })
    await settle()
    expect(t.completed.sort()).toEqual(released)
  })

  it('releasing the last pending folder completes the initial listing', async () => {
    const { native, t } = await inInitialSync({ f1: 'Reports' })
    native.emitFileSystemEvent({ taskid: '0', path: '', type: 'cbfs_error', errorCode: 0, description: 'Reports: failed' })
    await settle()
    expect(t.isDone()).toBe(true)
  })

  it('before the first start nothing is released', async () => {
    const t = tracker({ f1: 'Reports' })
    engine.sync.configureEngine({ tracker: t.port })
    engine.sync.useSyncStore().setApiSyncInProgress()
    engine.sync.handleCbfsErrorEvent({ taskid: '0', path: '', type: 'cbfs_error', errorCode: 0, description: 'Reports' })
    expect(t.completed).toEqual([])
  })

  it('outside the initial listing it only logs', async () => {
    const t = tracker({ f1: 'Reports' })
    engine.sync.configureEngine({ tracker: t.port })
    const native = await started({})
    native.emitFileSystemEvent({ taskid: '0', path: '', type: 'cbfs_error', errorCode: 0, description: '"Reports" failed' })
    await settle()
    expect(t.completed).toEqual([])
  })
})
