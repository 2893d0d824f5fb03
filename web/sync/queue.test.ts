import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, loadEngine, settle, type LoadedEngine } from './testing/harness'
import type { SyncAction, SyncActionHandlers } from './actions'
import type { UploadsPort } from './deps'

let engine: LoadedEngine
let uploads: UploadsPort & { log: string[]; cancelled: Set<string> }

beforeEach(async () => {
  engine = await loadEngine()
  engine.native.kitRunning = true
  for (const level of ['error', 'warn', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  const log: string[] = []
  const cancelled = new Set<string>()
  uploads = {
    log,
    cancelled,
    isTaskCancelled: (id) => cancelled.has(id),
    cancelUpload: async (id) => {
      log.push(`cancelUpload ${id}`)
    },
    abortPausedSession: (a) => void log.push(`abortPausedSession ${a.nodeId}`),
    unregisterDownload: (id) => void log.push(`unregisterDownload ${id}`),
    setUploading: (id) => void log.push(`setUploading ${id}`),
    updateProgress: () => {},
  }
  engine.sync.configureEngine({ uploads })
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

const noop = async () => {}

function callbacks(log: string[], name: string) {
  return {
    onError: async () => void log.push(`${name} onError`),
    onSuccess: async () => void log.push(`${name} onSuccess`),
  }
}

function handlers(h: Partial<SyncActionHandlers>) {
  engine.sync.configureEngine({ actionHandlers: h })
}

describe('order and one action at a time', () => {
  it('runs actions first in first out, each starting only when the one before has returned', async () => {
    const { sync } = engine
    const log: string[] = []
    const gates = new Map([
      ['a', deferred()],
      ['b', deferred()],
    ])
    handlers({
      DELETE_L2R: async (action) => {
        log.push(`start ${action.nodeId}`)
        await gates.get(action.nodeId)!.promise
        log.push(`end ${action.nodeId}`)
        return action.nodeId
      },
    })
    const first = sync.enqueueSyncAction(sync.deleteL2RAction('a', '1', noop, noop))
    const second = sync.enqueueSyncAction(sync.deleteL2RAction('b', '2', noop, noop))
    await settle()
    expect(log).toEqual(['start a'])
    expect([sync.syncQueuePendingCount(), sync.syncQueueSize()]).toEqual([1, 1])
    gates.get('a')!.resolve()
    await expect(first).resolves.toBe('a')
    await settle()
    expect(log).toEqual(['start a', 'end a', 'start b'])
    gates.get('b')!.resolve()
    await expect(second).resolves.toBe('b')
  })

  it('goes on with the next action after a handler fails; the failure reaches only its own wait', async () => {
    const { sync } = engine
    handlers({
      RENAME_L2R: async (action) => {
        if (action.nodeId === 'bad') throw new Error('boom')
        return 'ok'
      },
    })
    const bad = sync.enqueueSyncAction(sync.renameL2RAction('bad', '1', noop, noop))
    const good = sync.enqueueSyncAction(sync.renameL2RAction('good', '2', noop, noop))
    await expect(bad).rejects.toThrow('boom')
    await expect(good).resolves.toBe('ok')
  })

  it('fails an action without a handler with "No handler for {type}" and leaves the uploads store alone', async () => {
    const { sync } = engine
    handlers({ UPLOAD_FILE: undefined })
    const action = sync.uploadFileAction('n', '9', 'p', 'f.txt', 1, 1, 'KEEP_BOTH', noop, noop, noop, noop, noop, noop)
    await expect(sync.enqueueSyncAction(action)).rejects.toThrow('No handler for UPLOAD_FILE')
    expect(uploads.log).toEqual([])
  })

  it('marks an upload as uploading just before its handler runs', async () => {
    const { sync } = engine
    handlers({ UPLOAD_FILE: async () => void uploads.log.push('handler') })
    const action = sync.uploadFileAction('n', '9', 'p', 'f.txt', 1, 1, 'VERSIONING', noop, noop, noop, noop, noop, noop)
    await sync.enqueueSyncAction(action)
    expect(uploads.log).toEqual(['setUploading 9', 'handler'])
  })
})

describe('lanes: browsing beside transfers, one item in order', () => {
  const name = (action: SyncAction) => `${action.type} ${action.nodeId}`
  // Every handler logs its start and end and holds until its action's gate opens.
  function gated() {
    const log: string[] = []
    const gates = new Map<string, ReturnType<typeof deferred<void>>>()
    const gate = (id: string) => {
      if (!gates.has(id)) gates.set(id, deferred())
      return gates.get(id)!
    }
    const run = async (action: SyncAction) => {
      log.push(`start ${name(action)}`)
      await gate(name(action)).promise
      log.push(`end ${name(action)}`)
    }
    handlers(Object.fromEntries(Object.values(engine.sync.SyncActionType).map((type) => [type, run])) as SyncActionHandlers)
    return { log, open: (action: SyncAction) => gate(name(action)).resolve() }
  }

  const upload = (nodeId: string, parentId: string, taskId = '7') =>
    engine.sync.uploadFileAction(nodeId, taskId, parentId, 'f.bin', 1, 1, 'KEEP_BOTH', noop, noop, noop, noop, noop, noop)
  const download = (path: string, taskId = '8') => engine.sync.downloadFileAction(path, taskId, path, undefined, noop, noop, noop)

  it('lists, renames and applies server changes while a download and an upload run', async () => {
    const { sync } = engine
    const { log, open } = gated()
    const big = download('/R/big.bin')
    const sent = upload('TEMP_u', 'folder-1')
    const transfers = [sync.enqueueSyncAction(big), sync.enqueueSyncAction(sent)]
    await settle()
    const short = [
      sync.listDirectoryAction('child-1', '20', 'file', noop, noop, noop),
      sync.listDirectoryAction('child-2', '20', 'folder', noop, noop, noop),
      sync.renameL2RAction('other', '21', noop, noop),
      sync.createR2LAction('new-1', 'file', noop, noop, noop),
    ]
    const waits = short.map((action) => sync.enqueueSyncAction(action))
    short.forEach(open)
    await Promise.all(waits)
    expect(log).toEqual([
      `start ${name(big)}`,
      `start ${name(sent)}`,
      ...short.flatMap((action) => [`start ${name(action)}`, `end ${name(action)}`]),
    ])
    expect(sync.syncQueuePendingCount()).toBe(2)
    open(big)
    open(sent)
    await Promise.all(transfers)
    expect(sync.syncQueuePendingCount()).toBe(0)
  })

  it('runs uploads and folder creations a few at a time: an upload waits only for its own folder, later short actions for every creation', async () => {
    const { sync } = engine
    const { log, open } = gated()
    const folder = (nodeId: string) => sync.createFolderL2RAction(nodeId, `t-${nodeId}`, noop, noop, noop)
    const made = Array.from({ length: sync.LANE_CONCURRENCY.folder + 1 }, (_, i) => folder(`TEMP_f${i}`))
    const waits = made.map((action) => sync.enqueueSyncAction(action))
    const inMade = upload('TEMP_in', 'TEMP_f0', '30')
    const elsewhere = Array.from({ length: sync.LANE_CONCURRENCY.upload }, (_, i) => upload(`TEMP_u${i}`, 'folder-1', `3${i + 1}`))
    const rename = sync.renameL2RAction('other', '40', noop, noop)
    waits.push(...[inMade, ...elsewhere, rename].map((action) => sync.enqueueSyncAction(action)))
    await settle()
    const started = (action: SyncAction) => log.includes(`start ${name(action)}`)
    // A lane's worth of creations at once, side by side; the next waits for a slot.
    expect(made.map(started)).toEqual([...made.slice(1).map(() => true), false])
    // The file in a folder being made waits for that creation, holding no slot: the uploads behind it run.
    expect(elsewhere.map(started)).toEqual(elsewhere.map(() => true))
    // The rename waits for every creation queued before it.
    expect([started(inMade), started(rename)]).toEqual([false, false])
    open(made[0])
    await settle()
    expect([started(made.at(-1)!), started(inMade), started(rename)]).toEqual([true, false, false])
    open(elsewhere[0])
    await settle()
    expect([started(inMade), started(rename)]).toEqual([true, false])
    made.slice(1).forEach(open)
    await settle()
    expect(started(rename)).toBe(true)
    ;[inMade, ...elsewhere, rename].forEach(open)
    await Promise.all(waits)
    expect(sync.syncQueuePendingCount()).toBe(0)
  })

  it('holds a rename of an uploading file outside its lane: the listings behind it go on', async () => {
    const { sync } = engine
    const { log, open } = gated()
    const sent = upload('TEMP_u', 'folder-1')
    const rename = sync.renameL2RAction('TEMP_u', '32', noop, noop)
    const listing = sync.listDirectoryAction('child', '20', 'file', noop, noop, noop)
    const waits = [sent, rename, listing].map((action) => sync.enqueueSyncAction(action))
    open(listing)
    open(rename)
    await waits[2]
    expect(log).toEqual([`start ${name(sent)}`, `start ${name(listing)}`, `end ${name(listing)}`])
    open(sent)
    await Promise.all(waits)
    expect(log.slice(3)).toEqual([`end ${name(sent)}`, `start ${name(rename)}`, `end ${name(rename)}`])
  })

  it.each([
    ['a download waits for the listing queued before it', () => engine.sync.listDirectoryAction('file-a', '20', 'file', noop, noop, noop), () => download('/R/a'), true],
    ['an upload waits for its folder\'s creation', () => engine.sync.createFolderL2RAction('TEMP_f', '30', noop, noop, noop), () => upload('TEMP_u', 'TEMP_f'), true],
    ['an upload waits for any short action queued before it', () => engine.sync.renameL2RAction('elsewhere', '31', noop, noop), () => upload('TEMP_u', 'folder-1'), true],
    ['a rename of the uploading file waits for the upload', () => upload('TEMP_u', 'folder-1'), () => engine.sync.renameL2RAction('TEMP_u', '32', noop, noop), true],
    ['a move of the uploading file waits for the upload', () => upload('TEMP_u', 'folder-1'), () => engine.sync.moveL2RAction('TEMP_u', '33', 'folder-2', noop, noop), true],
    ['the deletion of its folder waits for the upload', () => upload('TEMP_u', 'folder-1'), () => engine.sync.deleteL2RAction('folder-1', '34', noop, noop), true],
    ['a rename of its folder goes ahead of the upload', () => upload('TEMP_u', 'folder-1'), () => engine.sync.renameL2RAction('folder-1', '35', noop, noop), false],
    ['a listing goes ahead of an upload into the folder', () => upload('TEMP_u', 'folder-1'), () => engine.sync.listDirectoryAction('folder-1', '36', 'folder', noop, noop, noop), false],
    ['a server change goes ahead of a download', () => download('/R/a'), () => engine.sync.deleteR2LAction('file-9', noop, noop, noop), false],
  ])('%s', async (_what, first, second, waits) => {
    const { sync } = engine
    const { log, open } = gated()
    const a = first()
    const b = second()
    const done = [sync.enqueueSyncAction(a), sync.enqueueSyncAction(b)]
    await settle()
    expect(log).toEqual(waits ? [`start ${name(a)}`] : [`start ${name(a)}`, `start ${name(b)}`])
    open(a)
    open(b)
    await Promise.all(done)
    expect(log.indexOf(`start ${name(b)}`) > log.indexOf(`end ${name(a)}`)).toBe(waits)
  })

  describe('an upload whose content the server committed', () => {
    // An upload lets the lane go on once its task is committed, and ends when finished; other actions just run.
    function committing() {
      const log: string[] = []
      const committed = new Map<string, ReturnType<typeof deferred<void>>>()
      const commit = (taskId: string) => {
        if (!committed.has(taskId)) committed.set(taskId, deferred())
        return committed.get(taskId)!
      }
      const finished = new Map<string, () => void>()
      const upload = async (action: SyncAction & { taskId: string }) => {
        log.push(`start ${name(action)}`)
        await commit(action.taskId).promise
        engine.sync.releaseUploadLane(action.taskId)
        log.push(`committed ${name(action)}`)
        await new Promise<void>((resolve) => finished.set(name(action), resolve))
        log.push(`end ${name(action)}`)
      }
      const other = async (action: SyncAction) => {
        log.push(`start ${name(action)}`)
        await new Promise<void>((resolve) => finished.set(name(action), resolve))
        log.push(`end ${name(action)}`)
      }
      handlers({
        ...Object.fromEntries(Object.values(engine.sync.SyncActionType).map((type) => [type, other])),
        [engine.sync.SyncActionType.UPLOAD_FILE]: upload,
      } as unknown as SyncActionHandlers)
      return { log, commit: (taskId: string) => commit(taskId).resolve(), finish: (action: SyncAction) => finished.get(name(action))?.() }
    }

    it('lets the next upload start while it records; it ends, and the idle wait with it, only then', async () => {
      const { sync } = engine
      const { log, commit, finish } = committing()
      // As many as the lane runs at once, so that b waits for a slot.
      const running = Array.from({ length: sync.LANE_CONCURRENCY.upload }, (_, i) => upload(`TEMP_a${i}`, 'folder-1', `41${i}`))
      const [a] = running
      const b = upload('TEMP_b', 'folder-1', '42')
      let aEnded = false
      const waits = [sync.enqueueSyncAction(a).then(() => (aEnded = true)), ...running.slice(1).map((u) => sync.enqueueSyncAction(u))]
      const bDone = sync.enqueueSyncAction(b)
      await settle()
      expect(log).toEqual(running.map((u) => `start ${name(u)}`))
      commit(a.taskId)
      await settle()
      expect(log.slice(running.length)).toEqual([`committed ${name(a)}`, `start ${name(b)}`])
      expect(aEnded).toBe(false)
      commit('42')
      await settle()
      let idle = false
      void sync.syncQueueOnIdle().then(() => (idle = true))
      finish(b)
      await bDone
      await settle()
      expect(idle).toBe(false)
      for (const u of running.slice(1)) {
        commit(u.taskId)
        await settle()
        finish(u)
      }
      finish(a)
      await Promise.all(waits)
      await settle()
      expect([aEnded, idle, sync.syncQueuePendingCount()]).toEqual([true, true, 0])
    })

    it.each([
      ['an upload of the same file', () => upload('TEMP_a', 'folder-1', '52')],
      ['a rename of its file', () => engine.sync.renameL2RAction('TEMP_a', '53', noop, noop)],
      ['the deletion of its folder', () => engine.sync.deleteL2RAction('folder-1', '54', noop, noop)],
    ])('holds %s until it has recorded', async (_what, second) => {
      const { sync } = engine
      const { log, commit, finish } = committing()
      const a = upload('TEMP_a', 'folder-1', '51')
      const b = second()
      const waits = [sync.enqueueSyncAction(a), sync.enqueueSyncAction(b)]
      commit('51')
      commit('52')
      await settle()
      expect(log).toEqual([`start ${name(a)}`, `committed ${name(a)}`])
      finish(a)
      await waits[0]
      await settle()
      expect(log.slice(2, 4)).toEqual([`end ${name(a)}`, `start ${name(b)}`])
      finish(b)
      await waits[1]
    })
  })

  it('drops in the teardown an action held for another lane, failing its open task', async () => {
    const { sync, native } = engine
    const { log, open } = gated()
    native.openTasks.set('40', { type: 'get_file_content', path: '/R/a' })
    sync.openTask('40')
    const sent = upload('TEMP_u', 'folder-1')
    const running = sync.enqueueSyncAction(sent)
    const rename = sync.enqueueSyncAction(sync.renameL2RAction('TEMP_u', '41', noop, noop))
    const first = sync.listDirectoryAction('child', '20', 'file', noop, noop, noop)
    const listing = sync.enqueueSyncAction(first)
    const held = sync.enqueueSyncAction(download('/R/a', '40'))
    await settle()
    // The listing runs; the rename waits for the upload, the download for the listing.
    expect([sync.syncQueuePendingCount(), sync.syncQueueSize()]).toEqual([2, 2])
    await sync.beginSyncTeardown()
    await expect(held).resolves.toBeUndefined()
    // The kit keeps the rename recorded: left unanswered, it is raised again at the next start.
    let renameSettled = false
    void rename.then(() => (renameSettled = true))
    await settle()
    expect(renameSettled).toBe(false)
    expect(native.finalized).toEqual([{ taskId: '40', errorCode: 553648176 }])
    open(sent)
    open(first)
    await Promise.all([running, listing])
    await sync.syncQueueOnIdle()
    expect(log).toEqual([`start ${name(sent)}`, `start ${name(first)}`, `end ${name(sent)}`, `end ${name(first)}`])
  })
})

describe('cancelled tasks', () => {
  it('drops an upload whose task was cancelled while it waited, abandoning its paused session', async () => {
    const { sync } = engine
    const log: string[] = []
    const ahead = deferred()
    handlers({ UPLOAD_FILE: async () => void log.push('handler'), DELETE_L2R: () => ahead.promise })
    void sync.enqueueSyncAction(sync.deleteL2RAction('first', '1', noop, noop))
    const { onError, onSuccess } = callbacks(log, 'u')
    const action = sync.uploadFileAction('n', '9', 'p', 'f', 1, 1, 'KEEP_BOTH', onError, onSuccess, noop, noop, noop, noop)
    action.resume = { session: { id: 's' }, nextPart: 3 }
    const wait = sync.enqueueSyncAction(action)
    await settle()
    uploads.cancelled.add('9')
    ahead.resolve()
    await expect(wait).resolves.toBeUndefined()
    expect(uploads.log).toEqual(['abortPausedSession n'])
    expect(log).toEqual([])
  })

  it('drops a download whose task was cancelled and removes its registration', async () => {
    const { sync } = engine
    const log: string[] = []
    handlers({ DOWNLOAD_FILE: async () => void log.push('handler') })
    uploads.cancelled.add('4')
    const { onError, onSuccess } = callbacks(log, 'd')
    await sync.enqueueSyncAction(sync.downloadFileAction('/R/a', '4', '/R/a', undefined, onError, onSuccess, noop))
    expect(uploads.log).toEqual(['unregisterDownload 4'])
    expect(log).toEqual([])
  })
})

describe('teardown', () => {
  it('drops what reaches the dispatcher: no handler, no callback; an upload is cancelled through cancelUpload', async () => {
    const { sync, native } = engine
    const log: string[] = []
    handlers({ DELETE_L2R: async () => void log.push('handler'), UPLOAD_FILE: async () => void log.push('handler') })
    await sync.beginSyncTeardown()
    expect(sync.isSyncTeardownInProgress()).toBe(true)
    const up = sync.uploadFileAction('u', '6', 'p', 'f', 1, 1, 'KEEP_BOTH', noop, noop, noop, noop, noop, noop)
    up.resume = { session: { id: 's' } }
    await sync.enqueueSyncAction(up)
    expect(log).toEqual([])
    expect(uploads.log).toEqual(['abortPausedSession u', 'cancelUpload 6'])
    expect(native.callsOf('cmd_finalize_task')).toEqual([])

    sync.clearSyncTeardown()
    await sync.enqueueSyncAction(sync.deleteL2RAction('d', '3', noop, noop))
    expect(log).toEqual(['handler'])
  })

  // The kit made them on disk and keeps them recorded until answered: a builder that
  // heard "done" would answer them, and the next start would never raise them again.
  it.each([
    { what: 'waiting in the queue', dropAt: 'clear' },
    { what: 'reaching the dispatcher', dropAt: 'dispatch' },
  ])('leaves renames, moves and deletions $what unsettled and unanswered; a failed teardown runs them', async ({ dropAt }) => {
    const { sync, native } = engine
    const gate = deferred()
    const ran: string[] = []
    const result = (type: string) => async (action: { nodeId: string }) => {
      ran.push(`${type} ${action.nodeId}`)
      return `${type} done`
    }
    handlers({
      LIST_DIRECTORY: () => gate.promise,
      RENAME_L2R: result('rename'),
      MOVE_L2R: result('move'),
      DELETE_L2R: result('delete'),
    })
    if (dropAt === 'dispatch') await sync.beginSyncTeardown()
    else void sync.enqueueSyncAction(sync.listDirectoryAction('busy', '', 'folder', noop, noop, noop))
    const settled: string[] = []
    const waits = [
      sync.enqueueSyncAction(sync.renameL2RAction('r', '7', noop, noop)),
      sync.enqueueSyncAction(sync.moveL2RAction('m', '8', 'p2', noop, noop)),
      sync.enqueueSyncAction(sync.deleteL2RAction('d', '9', noop, noop)),
    ].map((wait) => wait.then((value) => void settled.push(String(value))))
    if (dropAt === 'clear') {
      expect(sync.syncQueueLocalChangeCount()).toBe(3)
      await sync.beginSyncTeardown()
    }
    gate.resolve()
    await settle()
    expect(settled).toEqual([])
    expect(ran).toEqual([])
    expect(native.callsOf('cmd_finalize_task')).toEqual([])
    expect(sync.syncQueueLocalChangeCount()).toBe(0)

    sync.resumeDroppedChanges()
    await Promise.all(waits)
    expect(ran).toEqual(['rename r', 'move m', 'delete d'])
    expect(settled).toEqual(['rename done', 'move done', 'delete done'])
    expect(sync.isSyncTeardownInProgress()).toBe(false)
  })

  it('a new start forgets what the teardown left: the kit raises it again', async () => {
    const { sync } = engine
    const ran: string[] = []
    handlers({ RENAME_L2R: async () => void ran.push('rename') })
    await sync.beginSyncTeardown()
    void sync.enqueueSyncAction(sync.renameL2RAction('r', '7', noop, noop))
    await settle()
    sync.clearSyncTeardown()
    sync.resumeDroppedChanges()
    await settle()
    expect(ran).toEqual([])
  })

  it('fails with OperationError the open tasks of actions it drops, once, and lets the running action finish', async () => {
    const { sync, native } = engine
    const gate = deferred()
    const ran: string[] = []
    handlers({
      LIST_DIRECTORY: async (action) => {
        ran.push(action.nodeId)
        await gate.promise
      },
      DOWNLOAD_FILE: async (action) => void ran.push(action.nodeId),
    })
    for (const [id, type] of [
      ['20', 'get_parent_content'],
      ['21', 'get_file_content'],
    ])
      native.openTasks.set(id, { type, path: '/R' })
    sync.openTask('20')
    sync.openTask('21')
    const running = sync.enqueueSyncAction(sync.listDirectoryAction('child-1', '20', 'file', noop, noop, noop))
    const waitingList = sync.enqueueSyncAction(sync.listDirectoryAction('child-2', '20', 'file', noop, noop, noop))
    const waitingDownload = sync.enqueueSyncAction(sync.downloadFileAction('/R/a', '21', '/R/a', undefined, noop, noop, noop))
    await settle()

    await sync.beginSyncTeardown()
    await expect(waitingList).resolves.toBeUndefined()
    await expect(waitingDownload).resolves.toBeUndefined()
    expect(sync.syncQueueSize()).toBe(0)
    expect(native.finalized).toEqual([
      { taskId: '20', errorCode: 553648176 },
      { taskId: '21', errorCode: 553648176 },
    ])
    expect(uploads.log).toEqual(['unregisterDownload 21'])
    // The listing's builder answers its task after the last child: that answer is not sent again.
    gate.resolve()
    await running
    await sync.finalizeTask('20')
    expect(native.callsOf('cmd_finalize_task')).toHaveLength(2)
    expect(ran).toEqual(['child-1'])
  })

  it('waits for the idle queue at most the given time, and returns at once when idle', async () => {
    vi.useFakeTimers()
    const { sync } = engine
    const long = deferred()
    handlers({ MOVE_L2R: () => long.promise })
    const onIdle = vi.fn()
    await sync.waitForSyncQueueIdle(5000).then(onIdle)
    expect(onIdle).toHaveBeenCalledTimes(1)

    void sync.enqueueSyncAction(sync.moveL2RAction('m', '1', 'p2', noop, noop))
    const waited = vi.fn()
    void sync.waitForSyncQueueIdle(5000).then(waited)
    await vi.advanceTimersByTimeAsync(4999)
    expect(waited).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(waited).toHaveBeenCalledTimes(1)
    expect(sync.syncQueuePendingCount()).toBe(1)
    long.resolve()
    await vi.advanceTimersByTimeAsync(0)
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('actions as built', () => {
  it('fills taskId with the empty text when an L2R builder gave none; R2L actions have no taskId', () => {
    const { sync } = engine
    const l2r: SyncAction[] = [
      sync.renameL2RAction('n', undefined, noop, noop),
      sync.deleteL2RAction('n', undefined, noop, noop),
      sync.moveL2RAction('n', undefined, 'p', noop, noop),
      sync.createFolderL2RAction('n', undefined, noop, noop, noop),
      sync.listDirectoryAction('n', undefined, 'folder', noop, noop, noop),
      sync.downloadFileAction('n', undefined, '/p', undefined, noop, noop, noop),
      sync.uploadFileAction('n', undefined, 'p', 'f', 0, 0, 'KEEP_BOTH', noop, noop, noop, noop, noop, noop),
    ]
    for (const action of l2r) expect(action).toHaveProperty('taskId', '')
    const r2l: SyncAction[] = [
      sync.renameR2LAction('n', noop, noop, noop),
      sync.createR2LAction('n', 'file', noop, noop, noop),
      sync.deleteR2LAction('n', noop, noop, noop),
      sync.moveR2LAction('n', 'p', noop, noop, noop),
      sync.updatePublicStateR2LAction('n', true, noop, noop, noop),
    ]
    for (const action of r2l) expect(action).not.toHaveProperty('taskId')
  })

  it('fails a task for a reported failure with its code, or OperationError when it has none', () => {
    const { sync } = engine
    expect(sync.actionFailureCode({ nodeId: 'n', reason: 'x', errorCode: sync.CbfsErrorCode.NetworkError })).toBe(553648149)
    expect(sync.actionFailureCode({ nodeId: 'n', reason: 'x' })).toBe(553648176)
  })

  it('gives an upload attempt 1 unless told otherwise', () => {
    const { sync } = engine
    const args = ['n', '1', 'p', 'f', 0, 0, 'KEEP_BOTH', noop, noop, noop, noop, noop, noop] as const
    expect(sync.uploadFileAction(...args).attempt).toBe(1)
    expect(sync.uploadFileAction(...args, 'trace', 3).attempt).toBe(3)
  })

  it.each([
    ['dataroom', 'dataroom'],
    ['folder', 'folder'],
    ['file', 'file'],
    ['FILE', 'node'],
    [undefined, 'node'],
  ])('nodeTypeLabel(%s) is %s', (type, label) => {
    expect(engine.sync.nodeTypeLabel(type)).toBe(label)
  })
})
