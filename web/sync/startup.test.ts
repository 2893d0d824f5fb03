import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createNodeDbFake } from '../nodedb/testing'
import { loadEngine, settle, type LoadedEngine } from './testing/harness'

let engine: LoadedEngine
let dispatched: string[]

beforeEach(async () => {
  engine = await loadEngine()
  for (const level of ['error', 'warn', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  dispatched = []
  engine.sync.configureEngine({
    eventServices: { renameL2RService: async (e) => void dispatched.push(e.taskid) },
  })
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

// Whether file_system_events reach the dispatch, and how many times each.
async function probe(taskid = '1'): Promise<number> {
  const before = dispatched.length
  engine.native.emitFileSystemEvent({ taskid, path: '/R/a', type: 'rename_item', newName: 'b' })
  await settle()
  return dispatched.length - before
}

// The kit's pending counts, read once the root starts, are no step of the start.
const names = () => engine.native.calls.map((c) => c.name).filter((n) => n.startsWith('cmd_') && n !== 'cmd_get_pending_state')

describe('startSync', () => {
  it('on a first run with an empty or missing folder installs and starts the root, then listens', async () => {
    const { sync, native } = engine
    native.syncFolder = { isEmpty: true, path: '/home/u/Vaultbays Drive' }
    await expect(sync.startSync()).resolves.toEqual({ result: null, joined: false })
    expect(names()).toEqual(['cmd_get_sync_folder_status', 'cmd_install_and_start_sync'])
    expect(await probe()).toBe(1)
    expect(console.info).toHaveBeenCalledWith('CBFS file system event listener setup successfully')
    expect(console.info).toHaveBeenCalledWith('Upload progress listener setup successfully')
  })

  it.each([
    ['a folder with entries', { isEmpty: false, path: '/home/u/Vaultbays Drive' }],
    ['an answer without isEmpty', { path: '/home/u/Vaultbays Drive' }],
  ])('on a first run refuses %s with SyncFolderNotEmptyError and subscribes nothing', async (_, status) => {
    const { sync, native } = engine
    native.syncFolder = status as typeof native.syncFolder
    const failure = sync.startSync(false)
    await expect(failure).rejects.toBeInstanceOf(sync.SyncFolderNotEmptyError)
    await expect(failure).rejects.toMatchObject({ path: '/home/u/Vaultbays Drive', message: 'Sync folder is not empty' })
    expect(names()).toEqual(['cmd_get_sync_folder_status'])
    expect(await probe()).toBe(0)
  })

  it('after a first sync only starts the root, without looking at the folder', async () => {
    const { sync, native } = engine
    native.installed = true
    native.syncFolder = { isEmpty: false, path: '/x' }
    await sync.startSync(true)
    expect(names()).toEqual(['cmd_start_sync'])
  })

  it('reads the kit\'s pending counts once the root started: what it raised again counts at once', async () => {
    const { sync, native } = engine
    native.installed = true
    native.pendingState = { pendingTasks: 2, unsyncedItems: 0 }
    await sync.startSync(true)
    const all = native.calls.map((c) => c.name).filter((n) => n.startsWith('cmd_'))
    expect(all.slice(0, 2)).toEqual(['cmd_start_sync', 'cmd_get_pending_state'])
  })

  it('fails with the folder check error and subscribes nothing', async () => {
    const { sync, native } = engine
    native.failNext('cmd_get_sync_folder_status', 'Failed to read sync folder: Permission denied')
    await expect(sync.startSync()).rejects.toBe('Failed to read sync folder: Permission denied')
    expect(await probe()).toBe(0)
  })

  it('leaves no subscription behind when the start command fails', async () => {
    const { sync, native } = engine
    const trigger = vi.fn(async () => {})
    const updateProgress = vi.fn()
    sync.configureEngine({ triggerImmediateSync: trigger, uploads: { ...sync.engineDeps().uploads, updateProgress } })
    native.failNext('cmd_install_and_start_sync', 'CBFS Sync error: mount failed')
    await expect(sync.startSync()).rejects.toBe('CBFS Sync error: mount failed')
    expect(console.error).toHaveBeenCalledWith('Error starting initial sync: CBFS Sync error: mount failed')
    expect(await probe()).toBe(0)
    native.emit('sync_listener', 'triggerImmediateSync')
    native.emit('upload_progress', { uploadId: '5', bytesUploaded: 1, totalBytes: 2 })
    await settle()
    expect(trigger).not.toHaveBeenCalled()
    expect(updateProgress).not.toHaveBeenCalled()
  })

  it('clears the teardown flag and captures the store for the kit-error handling', async () => {
    const { sync } = engine
    await sync.beginSyncTeardown()
    await sync.startSync()
    expect(sync.isSyncTeardownInProgress()).toBe(false)
    expect(sync.capturedSyncStore()).toBe(sync.useSyncStore())
  })

  it('started twice without a teardown still delivers each event once', async () => {
    const { sync } = engine
    await sync.startSync()
    engine.native.installed = true
    await sync.startSync(true)
    expect(await probe()).toBe(1)
  })

  it('two overlapping starts still deliver each event once', async () => {
    const { sync } = engine
    engine.native.installed = true
    await Promise.all([sync.startSync(true), sync.startSync(true)])
    expect(await probe()).toBe(1)
  })

  it('a second start while one runs joins it: a failing restart cannot unsubscribe the running engine', async () => {
    const { sync, native } = engine
    native.syncFolder = { isEmpty: true, path: '/home/u/Vaultbays Drive' }
    const first = await sync.startSync()
    native.failNext('cmd_start_sync', 'Sync is already running')
    await expect(sync.startSync(true)).resolves.toBe(first)
    expect(names()).toEqual(['cmd_get_sync_folder_status', 'cmd_install_and_start_sync'])
    expect(await probe()).toBe(1)
  })

  it('after the listeners are removed (teardown) a start reaches the native side again', async () => {
    const { sync, native } = engine
    native.installed = true
    await sync.startSync(true)
    sync.removeNativeListeners()
    await sync.startSync(true)
    expect(names()).toEqual(['cmd_start_sync', 'cmd_start_sync'])
    expect(await probe()).toBe(1)
  })

  it('leaves the state idle: the first listing moves it', async () => {
    const { sync } = engine
    await sync.startSync()
    expect(sync.useSyncStore().syncState).toBe('idle')
  })
})

describe('a start after a first synchronisation that brings no root listing', () => {
  async function withTrigger() {
    engine = await loadEngine({ sync: { persistedHasFirstSync: true } })
    await engine.sync.loadSyncStore()
    const calls: string[] = []
    engine.sync.configureEngine({
      startSyncTrigger: () => void calls.push('trigger started'),
      triggerImmediateSync: async () => void calls.push('reconcile'),
    })
    return calls
  }

  it('resumes from the database after the grace time: synced, the trigger started, one reconciliation', async () => {
    vi.useFakeTimers()
    try {
      const calls = await withTrigger()
      const { sync, native } = engine
      native.installed = true
      const store = sync.useSyncStore()
      await sync.startSync(true)
      await vi.advanceTimersByTimeAsync(sync.ROOT_LISTING_GRACE_MS - 1)
      expect(calls).toEqual([])
      await vi.advanceTimersByTimeAsync(1)
      expect(store.syncState).toBe('synced')
      expect(calls).toEqual(['trigger started', 'reconcile'])
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    ['a root listing moved the state meanwhile', (s: LoadedEngine['sync']) => s.useSyncStore().setDbRestoreInProgress()],
    ['the engine was torn down meanwhile', (s: LoadedEngine['sync']) => s.removeNativeListeners()],
  ])('does nothing when %s', async (_, meanwhile) => {
    vi.useFakeTimers()
    try {
      const calls = await withTrigger()
      const { sync, native } = engine
      native.installed = true
      await sync.startSync(true)
      meanwhile(sync)
      await vi.advanceTimersByTimeAsync(sync.ROOT_LISTING_GRACE_MS)
      expect(calls).toEqual([])
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('a start after an unfinished first synchronisation', () => {
  // The rows an interrupted first listing leaves: Projects reached the kit, Later was never reported.
  async function leftOver(folderNames: unknown) {
    engine = await loadEngine()
    const db = await createNodeDbFake()
    db.exec(`INSERT INTO node (id, displayName, type, remote_name, local_name) VALUES
      ('r1', 'Projects', 'dataroom', 'Projects', 'Projects'), ('r2', 'Later', 'dataroom', 'Later', NULL)`)
    engine.native.attach((name, args) => db.invoke(name, args))
    engine.native.syncFolder = { isEmpty: false, path: '/home/u/Vaultbays Drive', names: folderNames } as typeof engine.native.syncFolder
    const calls: string[] = []
    engine.sync.configureEngine({
      startSyncTrigger: () => void calls.push('trigger started'),
      triggerImmediateSync: async () => void calls.push('reconcile'),
    })
    return calls
  }

  it.each([
    ['a name that is no listed data room', ['Projects', 'notes.txt']],
    ['a data room that never reached the kit', ['Later']],
    ['no names', []],
    ['an answer without names', undefined],
  ])('refuses a folder with %s', async (_, folderNames) => {
    await leftOver(folderNames)
    await expect(engine.sync.checkFirstStartFolder()).rejects.toBeInstanceOf(engine.sync.SyncFolderNotEmptyError)
    await expect(engine.sync.startSync(false)).rejects.toBeInstanceOf(engine.sync.SyncFolderNotEmptyError)
    expect(await probe()).toBe(0)
  })

  it('goes on when the folder holds only its own data rooms, and without a root listing records the first sync', async () => {
    vi.useFakeTimers()
    try {
      const calls = await leftOver(['Projects'])
      const { sync } = engine
      expect(await sync.checkFirstStartFolder()).toBe('unfinished')
      await sync.startSync(false)
      expect(names().filter((n) => n !== 'cmd_get_sync_folder_status')).toEqual(['cmd_install_and_start_sync'])
      await vi.advanceTimersByTimeAsync(sync.ROOT_LISTING_GRACE_MS)
      const store = sync.useSyncStore()
      expect(store.syncState).toBe('synced')
      expect(store.persistedHasFirstSync).toBe(true)
      expect(calls).toEqual(['trigger started', 'reconcile'])
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('the other native events', () => {
  it('sync_listener runs an immediate sync for "triggerImmediateSync" only', async () => {
    const { sync, native } = engine
    const trigger = vi.fn(async () => {})
    sync.configureEngine({ triggerImmediateSync: trigger })
    await sync.startSync()
    native.emit('sync_listener', 'somethingElse')
    await settle()
    expect(trigger).not.toHaveBeenCalled()
    native.emit('sync_listener', 'triggerImmediateSync')
    await settle()
    expect(trigger).toHaveBeenCalledTimes(1)
  })

  it('navigate pushes the route path; upload_progress updates the uploads store', async () => {
    const { sync, native } = engine
    const navigate = vi.fn()
    const updateProgress = vi.fn()
    sync.configureEngine({ navigate, uploads: { ...sync.engineDeps().uploads, updateProgress } })
    await sync.startSync()
    native.emit('navigate', '/dataroomselection')
    native.emit('upload_progress', { uploadId: '17', bytesUploaded: 4096, totalBytes: 10000 })
    await settle()
    expect(navigate).toHaveBeenCalledWith('/dataroomselection')
    expect(updateProgress).toHaveBeenCalledWith('17', 4096)
  })

  it('removeNativeListeners unsubscribes every event, and a second call does nothing', async () => {
    const { sync, native } = engine
    const navigate = vi.fn()
    sync.configureEngine({ navigate })
    await sync.startSync()
    sync.removeNativeListeners()
    sync.removeNativeListeners()
    expect(await probe()).toBe(0)
    native.emit('navigate', '/x')
    await settle()
    expect(navigate).not.toHaveBeenCalled()
  })
})

describe('a start while the synchronisation already runs (the page was reloaded)', () => {
  // A root left running by the page before this one, with one upload's temporary row in the table.
  async function runningRoot(hasFirst: boolean, whenRunning: 'answer' | 'refuse') {
    engine = await loadEngine({ sync: { persistedHasFirstSync: hasFirst } })
    await engine.sync.loadSyncStore()
    const db = await createNodeDbFake()
    db.exec(`INSERT INTO node (id, displayName, type, remote_name, local_name) VALUES ('r1', 'Projects', 'dataroom', 'Projects', 'Projects');
      INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('TEMP_1', 'big.bin', 'file', 'big.bin', 'r1')`)
    engine.native.attach((name, args) => db.invoke(name, args))
    engine.native.syncFolder = { isEmpty: false, path: '/home/u/Vaultbays Drive', names: ['Projects'] } as typeof engine.native.syncFolder
    engine.native.kitRunning = true
    engine.native.syncRunning = true
    engine.native.installed = true
    engine.native.whenRunning = whenRunning
    const calls: string[] = []
    engine.sync.configureEngine({
      startSyncTrigger: () => void calls.push('trigger started'),
      triggerImmediateSync: async () => void calls.push('reconcile'),
      eventServices: { renameL2RService: async (e) => void calls.push(`event ${e.taskid}`) },
    })
    const tempRows = async () => db.rows("id LIKE 'TEMP_%'")
    return { calls, tempRows }
  }

  // The events kept for this page come as soon as it listens, before the start is answered.
  function keptEventsOnStart(command: string): void {
    const commands = (engine.native as unknown as { commands: Record<string, (a: unknown) => unknown> }).commands
    const original = commands[command]
    commands[command] = (args) => {
      engine.native.emitFileSystemEvent({ taskid: '7', path: '/Projects/a', type: 'rename_item', newName: 'b' })
      return original(args)
    }
  }

  it.each([
    ['answers "running"', 'answer'],
    ['fails as already running (an older native side)', 'refuse'],
  ] as const)('when the start %s, joins: nothing cleaned up, the kept events handled, running at once, one reconciliation', async (_, whenRunning) => {
    vi.useFakeTimers()
    try {
      const { calls, tempRows } = await runningRoot(true, whenRunning)
      keptEventsOnStart('cmd_start_sync')
      const beforeFreshStart = vi.fn(async () => {})
      const outcome = await engine.sync.startSync(true, { beforeFreshStart })
      expect(outcome).toEqual({ result: 'running', joined: true })
      await vi.advanceTimersByTimeAsync(0)
      expect(beforeFreshStart).not.toHaveBeenCalled()
      expect(await tempRows()).toHaveLength(1)
      expect(engine.sync.useSyncStore().syncState).toBe('synced')
      expect(calls).toEqual(['event 7', 'trigger started', 'reconcile'])
      await vi.advanceTimersByTimeAsync(engine.sync.ROOT_LISTING_GRACE_MS * 2)
      expect(calls.filter((c) => c === 'reconcile')).toHaveLength(1)
      expect(console.error).not.toHaveBeenCalled()
      engine.native.emitFileSystemEvent({ taskid: '8', path: '/Projects/b', type: 'rename_item', newName: 'c' })
      await vi.advanceTimersByTimeAsync(0)
      expect(calls.at(-1)).toBe('event 8')
    } finally {
      vi.useRealTimers()
    }
  })

  it('an upload the page before took comes again: its old temporary row goes before the creation is handled', async () => {
    const { calls, tempRows } = await runningRoot(true, 'answer')
    engine.sync.configureEngine({
      eventServices: {
        ...engine.sync.engineDeps().eventServices,
        handleCreateFileEvent: async (e) => void calls.push(`create ${e.path} (${(await tempRows()).length} old rows)`),
      },
    })
    const commands = (engine.native as unknown as { commands: Record<string, (a: unknown) => unknown> }).commands
    const original = commands.cmd_start_sync
    commands.cmd_start_sync = (args) => {
      engine.native.emitFileSystemEvent({ taskid: '3', path: '/Projects/big.bin', type: 'create_file', fileMetaData: { size: 5, last_modified: 1 } })
      return original(args)
    }
    await engine.sync.startSync(true)
    await vi.waitFor(() => expect(calls).toContain('create /Projects/big.bin (0 old rows)'))
  })

  it('during a first sync, joins without emptying the table and records the first sync only after the grace time', async () => {
    vi.useFakeTimers()
    try {
      const { calls, tempRows } = await runningRoot(false, 'answer')
      const beforeFreshStart = vi.fn(async () => {})
      await expect(engine.sync.startSync(false, { beforeFreshStart })).resolves.toMatchObject({ joined: true })
      expect(beforeFreshStart).not.toHaveBeenCalled()
      expect(await tempRows()).toHaveLength(1)
      await vi.advanceTimersByTimeAsync(engine.sync.ROOT_LISTING_GRACE_MS - 1)
      expect(calls).toEqual([])
      await vi.advanceTimersByTimeAsync(1)
      expect(engine.sync.useSyncStore().persistedHasFirstSync).toBe(true)
      expect(calls).toEqual(['trigger started', 'reconcile'])
    } finally {
      vi.useRealTimers()
    }
  })

  it('a fresh start handles the events that came before its answer only after the clean-up', async () => {
    const { calls } = await runningRoot(true, 'answer')
    engine.native.syncRunning = false
    keptEventsOnStart('cmd_start_sync')
    const outcome = await engine.sync.startSync(true, {
      beforeFreshStart: async (kind) => {
        await settle()
        calls.push(`clean-up ${kind}`)
      },
    })
    expect(outcome).toEqual({ result: null, joined: false })
    await settle()
    expect(calls).toEqual(['clean-up later', 'event 7'])
  })
})
