import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { loadEngine, type LoadedEngine } from './testing/harness'

let engine: LoadedEngine
let triggerStarts: number

beforeEach(async () => {
  engine = await loadEngine()
  triggerStarts = 0
  engine.sync.configureEngine({ startSyncTrigger: () => void triggerStarts++ })
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

const infos = () => vi.mocked(console.info).mock.calls.map(([l]) => String(l))

describe('initial sync tracker', () => {
  it('throws before its first start', () => {
    expect(() => engine.sync.addPendingFolder('a', 'A')).toThrow('Initial sync tracker not initialized')
    expect(() => engine.sync.completePendingFolder('a')).toThrow('Initial sync tracker not initialized')
    expect(engine.sync.getPendingFolders()).toBeUndefined()
  })

  it('completes once the root is answered and no data room is pending, with the counts in the log, and starts the trigger', () => {
    const { sync } = engine
    expect(sync.startInitialSyncTracker(false)).toBe(true)
    expect(sync.useSyncStore().syncState).toBe('apiSyncInProgress')
    sync.addPendingFolder('a', 'A')
    sync.addPendingFolder('b', 'B')
    sync.trackListedItem()
    sync.trackListedItem()
    sync.trackSkippedItem()
    expect(sync.completePendingFolder('a')).toEqual({ completed: false })
    expect(sync.completeRootListing()).toEqual({ completed: false }) // b is still being reported
    expect(sync.completePendingFolder('missing')).toEqual({ completed: false })
    expect(sync.completePendingFolder('b')).toEqual({ completed: true })
    expect(sync.useSyncStore().syncState).toBe('synced')
    expect(infos()).toContainEqual(expect.stringMatching(/^\[initialSyncTracker\] Initial sync completed via API sync - 2 items in \d+ms \(\d+ms\/item\) - 1 skipped \(path too long\)$/))
    expect(triggerStarts).toBe(1)
    expect(sync.getPendingFolders()?.size).toBe(0)
    expect(sync.isInitialSyncTrackerActive()).toBe(false)
  })

  it('a data room reported before the root is answered does not complete it: the root answer does', () => {
    const { sync } = engine
    sync.startInitialSyncTracker(false)
    sync.addPendingFolder('a', 'A')
    expect(sync.completePendingFolder('a')).toEqual({ completed: false })
    expect(sync.useSyncStore().syncState).toBe('apiSyncInProgress')
    expect(sync.completeRootListing()).toEqual({ completed: true })
    expect(sync.useSyncStore().syncState).toBe('synced')
  })

  it.each([
    ['a first-run', false],
    ['a restore', true],
  ])('%s root listing once the engine runs (it resumed without one) starts no tracker, no span, and moves no state', async (_, restore) => {
    engine = await loadEngine({ sync: { persistedHasFirstSync: true } })
    engine.sync.configureEngine({ startSyncTrigger: () => {} })
    const telemetry = await import('../telemetry')
    const startSpan = vi.spyOn(telemetry, 'startSpan')
    const store = await engine.sync.loadSyncStore()
    store.setDbRestoreInProgress()
    store.setSynced()
    expect(engine.sync.startInitialSyncTracker(restore)).toBe(false)
    expect(engine.sync.isInitialSyncTrackerActive()).toBe(false)
    expect(startSpan).not.toHaveBeenCalled()
    expect(store.syncState).toBe('synced')
    store.reset() // a first run again: now it is watched
    expect(engine.sync.startInitialSyncTracker(false)).toBe(true)
    expect(startSpan).toHaveBeenCalledTimes(1)
  })

  it('an API sync has no inactivity timer', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    engine.sync.startInitialSyncTracker(false)
    engine.sync.addPendingFolder('a', 'A')
    vi.advanceTimersByTime(10 * 60_000)
    expect(engine.sync.useSyncStore().syncState).toBe('apiSyncInProgress')
  })

  it('every activity re-arms the restore timer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const restarted = await loadEngine({ sync: { persistedHasFirstSync: true } })
    engine = restarted
    engine.sync.configureEngine({ startSyncTrigger: () => {} })
    await engine.sync.loadSyncStore()
    engine.sync.startInitialSyncTracker(true)
    engine.sync.addPendingFolder('a', 'A')
    vi.advanceTimersByTime(50_000)
    engine.sync.trackListedItem()
    vi.advanceTimersByTime(50_000)
    expect(engine.sync.useSyncStore().syncState).toBe('dbRestoreInProgress')
    vi.advanceTimersByTime(10_000)
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
  })

  it('a second start of the same kind while it runs keeps the pending folders', () => {
    engine.sync.startInitialSyncTracker(false)
    engine.sync.addPendingFolder('a', 'A')
    engine.sync.startInitialSyncTracker(false)
    expect([...engine.sync.getPendingFolders()!.keys()]).toEqual(['a'])
  })

  it('a kit error report naming a pending folder marks it done', async () => {
    engine.native.syncFolder.isEmpty = true
    await engine.sync.startSync(false)
    engine.sync.startInitialSyncTracker(false)
    engine.sync.addPendingFolder('a', 'Reports')
    engine.sync.addPendingFolder('b', 'Other')
    engine.native.emitFileSystemEvent({ taskid: '0', path: '/', type: 'cbfs_error', errorCode: 5, description: 'Listing "Reports" failed' })
    await new Promise((r) => setTimeout(r, 0))
    expect([...engine.sync.getPendingFolders()!.keys()]).toEqual(['b'])
  })
})
