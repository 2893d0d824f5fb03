import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { deferred, loadEngine, settle, type LoadedEngine } from './testing/harness'

let engine: LoadedEngine
let passes: Array<ReturnType<typeof deferred<void>>>

const lines = (level: 'warn' | 'error' | 'info', text: string) =>
  vi.mocked(console[level]).mock.calls.filter(([line]) => String(line).includes(text))

async function synced(): Promise<void> {
  const store = await engine.sync.loadSyncStore()
  store.setApiSyncInProgress()
  store.setSynced()
}

beforeEach(async () => {
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
  engine = await loadEngine()
  passes = []
  engine.sync.setSyncPass(() => {
    const pass = deferred<void>()
    passes.push(pass)
    return pass.promise
  })
})

afterEach(() => {
  engine.sync.stopSyncTrigger()
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

async function finishPass(index: number, error?: Error): Promise<void> {
  if (error) passes[index].reject(error)
  else passes[index].resolve()
  for (let i = 0; i < 5; i++) await settle()
}

describe('the periodic trigger', () => {
  beforeEach(synced)

  it('runs a cycle every 15 minutes, none at its start, and a second start restarts the period', async () => {
    engine.sync.startSyncTrigger()
    vi.advanceTimersByTime(899_999)
    expect(passes).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(passes).toHaveLength(1)
    await finishPass(0)
    vi.advanceTimersByTime(600_000)
    engine.sync.startSyncTrigger()
    expect(lines('warn', '[SyncTrigger] Sync trigger already active - reinitializing')).toHaveLength(1)
    vi.advanceTimersByTime(899_999)
    expect(passes).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(passes).toHaveLength(2)
  })

  it('never runs two cycles at once: a tick while one runs is dropped with the warning', async () => {
    engine.sync.startSyncTrigger()
    vi.advanceTimersByTime(900_000)
    vi.advanceTimersByTime(900_000)
    expect(passes).toHaveLength(1)
    expect(lines('warn', '[SyncTrigger] Sync already in progress, skipping this cycle')).toHaveLength(1)
    await finishPass(0)
    expect(passes).toHaveLength(1)
  })

  it('stops and starts again; stopping twice says so', () => {
    engine.sync.startSyncTrigger()
    engine.sync.stopSyncTrigger()
    engine.sync.stopSyncTrigger()
    expect(lines('info', '[SyncTrigger] Sync trigger already stopped')).toHaveLength(1)
    vi.advanceTimersByTime(2_000_000)
    expect(passes).toHaveLength(0)
    expect(engine.sync.useSyncTrigger().isTriggerActive.value).toBe(false)
  })
})

describe('cycles', () => {
  beforeEach(synced)

  it('"Sync now" while a cycle runs is remembered: one more cycle runs after it, and the call resolves then', async () => {
    const first = engine.sync.triggerImmediateSync()
    await settle()
    let secondDone = false
    const second = engine.sync.triggerImmediateSync().then(() => (secondDone = true))
    const third = engine.sync.triggerImmediateSync()
    await settle()
    expect(passes).toHaveLength(1)
    await finishPass(0)
    await first
    expect(passes).toHaveLength(2)
    expect(secondDone).toBe(false)
    await finishPass(1)
    await Promise.all([second, third])
    expect(passes).toHaveLength(2)
  })

  it('the tray item arrives as sync_listener and runs a cycle', async () => {
    engine.native.kitRunning = true
    await engine.sync.listenSyncListener()
    engine.native.emit('sync_listener', 'triggerImmediateSync')
    engine.native.emit('sync_listener', 'something else')
    await settle()
    expect(passes).toHaveLength(1)
  })

  it('a failed pass is kept as the last error and the state returns to synced; success clears it and stamps the time', async () => {
    const { lastSyncError, lastSyncTime, isSyncInProgress } = engine.sync.useSyncTrigger()
    const store = engine.sync.useSyncStore()
    const lastSuccess = store.lastSyncTime
    expect(lastSuccess).toBeInstanceOf(Date)
    const run = engine.sync.triggerImmediateSync()
    await settle()
    expect(isSyncInProgress.value).toBe(true)
    expect(engine.sync.useSyncStore().syncState).toBe('syncInProgress')
    await finishPass(0, new Error('server down'))
    await run
    expect(lastSyncError.value?.message).toBe('server down')
    expect(lastSyncTime.value).toBeNull()
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
    expect(lines('error', '[SyncTrigger] Sync cycle failed: server down')).toHaveLength(1)
    // The store shown by the page keeps the last success and the failure until a pass succeeds.
    expect(store.lastSyncTime).toBe(lastSuccess)
    expect(store.lastSyncError?.message).toBe('server down')
    const again = engine.sync.triggerImmediateSync()
    await settle()
    expect(lastSyncError.value).toBeNull()
    expect(store.lastSyncError?.message).toBe('server down')
    await finishPass(1)
    await again
    expect(lastSyncTime.value).toBeInstanceOf(Date)
    expect(store.lastSyncError).toBeNull()
    expect(store.lastSyncTime).not.toBe(lastSuccess)
  })

  it('keeps the tray item enabled only while synced and no cycle runs', async () => {
    engine.native.kitRunning = true
    engine.sync.watchSyncNowEnabled()
    engine.sync.watchSyncNowEnabled()
    await settle()
    const run = engine.sync.triggerImmediateSync()
    await nextTick()
    await settle()
    await finishPass(0)
    await run
    await nextTick()
    await settle()
    expect(engine.native.callsOf('cmd_set_sync_now_enabled').map((a) => a.enabled)).toEqual([true, false, true])
  })
})

describe('a failed cycle is tried again by itself', () => {
  beforeEach(synced)
  beforeEach(() => {
    vi.useRealTimers()
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] })
  })

  // A GraphQL failure as the client gives it: the HTTP status on the network error, or none at all.
  const answered = (statusCode: number) => Object.assign(new Error('Response not successful'), { networkError: { statusCode } })
  const unreachable = () => Object.assign(new Error('Failed to fetch'), { networkError: new TypeError('Failed to fetch') })
  // Timeouts are fake here, so the promise chains run by advancing the clock by nothing.
  const flush = async () => {
    for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0)
  }
  async function finish(index: number, error?: Error): Promise<void> {
    if (error) passes[index].reject(error)
    else passes[index].resolve()
    await flush()
  }

  /** Seconds after the first failure at which the retries ran, while every pass fails with `failure`. */
  async function retriesWhileFailing(failure: () => Error, within: number): Promise<number[]> {
    engine.sync.startSyncTrigger()
    void engine.sync.triggerImmediateSync()
    await flush()
    await finish(0, failure())
    const at: number[] = []
    for (let second = 1; second <= within; second++) {
      await vi.advanceTimersByTimeAsync(1000)
      while (passes.length > at.length + 1) {
        at.push(second)
        await finish(passes.length - 1, failure())
      }
    }
    return at
  }

  it.each([
    ['a server error', () => answered(503)],
    ['a lost connection', unreachable],
  ])('after %s: at 30 s, then 1, 2 and 4 minutes later, then only the 15-minute period', async (_what, failure) => {
    // The retry due at 930 s gives way to the period's tick at 900 s; after it the next wait would be the period.
    expect(await retriesWhileFailing(failure, 1900)).toEqual([30, 90, 210, 450, 900, 1800])
    expect(lines('info', 'trying again in 30 s')).toHaveLength(1)
  })

  it.each([
    ['a refused sign-in', () => answered(401)],
    ['a listing the server could not end', () => new Error('Failed to query content', { cause: new Error('repeated page') })],
  ])('after %s it waits for the period', async (_what, failure) => {
    expect(await retriesWhileFailing(failure, 899)).toEqual([])
  })

  it('a retry that succeeds clears the header error; a later failure starts again at 30 s', async () => {
    const store = engine.sync.useSyncStore()
    engine.sync.startSyncTrigger()
    void engine.sync.triggerImmediateSync()
    await flush()
    await finish(0, answered(503))
    expect(store.lastSyncError).not.toBeNull()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(passes).toHaveLength(2)
    await finish(1)
    expect(store.lastSyncError).toBeNull()
    expect(store.syncState).toBe('synced')
    void engine.sync.triggerImmediateSync()
    await flush()
    await finish(2, answered(502))
    await vi.advanceTimersByTimeAsync(29_999)
    expect(passes).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(1)
    expect(passes).toHaveLength(4)
  })

  it('a stopped trigger retries nothing', async () => {
    engine.sync.startSyncTrigger()
    void engine.sync.triggerImmediateSync()
    await flush()
    await finish(0, answered(503))
    engine.sync.stopSyncTrigger()
    await vi.advanceTimersByTimeAsync(1_000_000)
    expect(passes).toHaveLength(1)
  })
})

describe('during the initial synchronisation', () => {
  it('a requested cycle does not end the initial state early; it runs once the trigger starts', async () => {
    const store = await engine.sync.loadSyncStore()
    store.setApiSyncInProgress()
    let done = false
    const run = engine.sync.triggerImmediateSync().then(() => (done = true))
    await settle()
    expect(passes).toHaveLength(0)
    expect(store.syncState).toBe('apiSyncInProgress')
    expect(lines('warn', '[SyncTrigger] Unable to set sync in progress state')).toHaveLength(1)
    store.setSynced()
    engine.sync.startSyncTrigger()
    await settle()
    expect(passes).toHaveLength(1)
    expect(done).toBe(false)
    await finishPass(0)
    await run
    expect(store.syncState).toBe('synced')
  })
})
