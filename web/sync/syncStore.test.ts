import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { loadEngine, settle, type LoadedEngine } from './testing/harness'
import type { SyncStore } from './syncStore'

let engine: LoadedEngine
let store: SyncStore

beforeEach(async () => {
  engine = await loadEngine()
  store = await engine.sync.loadSyncStore()
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

// Brings the store into a state along allowed transitions.
function reach(state: string): void {
  const s = store
  if (state === 'idle') return
  if (state === 'apiSyncInProgress') return s.setApiSyncInProgress()
  s.setApiSyncInProgress()
  s.setSynced()
  if (state === 'synced') return
  if (state === 'syncInProgress') return s.setSyncInProgress()
  s.reset()
  s.persistedHasFirstSync = true
  s.setDbRestoreInProgress()
}

describe('transitions', () => {
  const actions = {
    idle: 'reset',
    apiSyncInProgress: 'setApiSyncInProgress',
    dbRestoreInProgress: 'setDbRestoreInProgress',
    synced: 'setSynced',
    syncInProgress: 'setSyncInProgress',
  } as const
  const states = Object.keys(actions) as Array<keyof typeof actions>
  const cases = states.flatMap((from) => states.map((to) => [from, to] as const))

  it.each(cases)('from %s to %s follows the table of allowed transitions', (from, to) => {
    reach(from)
    // The two initial listings also depend on the persisted flag; set it as each needs.
    if (to === 'apiSyncInProgress') store.persistedHasFirstSync = false
    if (to === 'dbRestoreInProgress') store.persistedHasFirstSync = true
    const allowed = engine.sync.allowedSyncTransitions[from as never] as readonly string[]
    const before = store.lastSyncTime
    const act = () => store[actions[to]]()
    if (to === 'idle' || allowed.includes(to)) {
      act()
      expect(store.syncState).toBe(to)
    } else {
      expect(act).toThrow(new engine.sync.InvalidSyncStateTransitionError(from as never, to as never))
      expect(store.syncState).toBe(from)
      expect(store.lastSyncTime).toBe(before)
    }
  })

  it('names a refused transition with the arrow; synced to synced keeps the last sync time', () => {
    reach('synced')
    const before = store.lastSyncTime
    expect(before).toBeInstanceOf(Date)
    let error: unknown
    try {
      store.setSynced()
    } catch (e) {
      error = e
    }
    expect(error).toMatchObject({
      name: 'InvalidSyncStateTransitionError',
      message: 'Invalid sync state transition: synced \u2192 synced',
    })
    expect(store.lastSyncTime).toBe(before)
  })

  it('refuses a server listing after a first sync and a restore without one, even in idle', () => {
    store.persistedHasFirstSync = true
    expect(() => store.setApiSyncInProgress()).toThrow(
      'Cannot start API sync when a previous sync exists \u2014 use setDbRestoreInProgress',
    )
    store.persistedHasFirstSync = false
    expect(() => store.setDbRestoreInProgress()).toThrow('Cannot restore from DB without a completed previous sync')
    expect(store.syncState).toBe('idle')
  })

  it.each([
    ['idle', { isRunning: false, isSyncing: false, isSynced: false, isInitialSyncInProgress: false }],
    ['apiSyncInProgress', { isRunning: true, isSyncing: true, isSynced: false, isInitialSyncInProgress: true }],
    ['dbRestoreInProgress', { isRunning: true, isSyncing: true, isSynced: false, isInitialSyncInProgress: true }],
    ['synced', { isRunning: true, isSyncing: false, isSynced: true, isInitialSyncInProgress: false }],
    ['syncInProgress', { isRunning: true, isSyncing: true, isSynced: false, isInitialSyncInProgress: false }],
  ])('in %s the derived flags are %j', (state, flags) => {
    reach(state)
    expect(store.syncState).toBe(state)
    expect({
      isRunning: store.isRunning,
      isSyncing: store.isSyncing,
      isSynced: store.isSynced,
      isInitialSyncInProgress: store.isInitialSyncInProgress,
    }).toEqual(flags)
  })

  it('reset clears the persisted flag', () => {
    reach('synced')
    store.reset()
    expect(store.persistedHasFirstSync).toBe(false)
    expect(store.syncState).toBe('idle')
  })
})

describe('persistence', () => {
  it('keeps only the first-sync flag across a restart', async () => {
    store.setApiSyncInProgress()
    store.setSynced()
    await settle()
    expect(engine.native.stores.sync).toEqual({ persistedHasFirstSync: true })

    const restarted = await loadEngine(engine.native.stores)
    const again = await restarted.sync.loadSyncStore()
    expect(again.persistedHasFirstSync).toBe(true)
    expect(again.syncState).toBe('idle')
    expect(again.lastSyncTime).toBeNull()
    delete window.__vaultbaysBridge
  })

  it('loadSyncStore answers only once the stored flag is in', async () => {
    const restarted = await loadEngine({ sync: { persistedHasFirstSync: true } })
    const loaded = restarted.sync.loadSyncStore()
    expect(restarted.sync.useSyncStore().persistedHasFirstSync).toBe(false)
    expect((await loaded).persistedHasFirstSync).toBe(true)
  })
})
