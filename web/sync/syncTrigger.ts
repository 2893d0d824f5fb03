// Runs the reconciliation: every 15 minutes once the initial synchronisation is
// complete, and on demand (the tray's "Sync now", the main page, the data-room
// selection, after a restore). One cycle at a time; a request that comes while a
// cycle runs is remembered and served by one more cycle right after it. A cycle
// that failed for a server error or a lost connection is tried again by itself,
// backing off from 30 s up to the period.

import { ref, watch } from 'vue'
import { errorText, log } from '../nodedb'
import { addSyncBreadcrumb, captureError } from '../telemetry'
import { NativeCommands, invokeNative } from '../shell/native'
import { runSync } from './reconcile'
import { SyncState, capturedSyncStore, useSyncStore } from './syncStore'

export const SYNC_INTERVAL_MS = 900_000
export const SYNC_QUEUE_IDLE_TIMEOUT_MS = 5000
/** The first retry of a failed cycle; each further one waits twice as long, up to the period. */
export const SYNC_RETRY_FIRST_MS = 30_000

/** The wait before retrying after `failures` failed cycles in a row (1, 2, …). */
export function syncRetryDelayMs(failures: number): number {
  return Math.min(SYNC_RETRY_FIRST_MS * 2 ** Math.max(0, failures - 1), SYNC_INTERVAL_MS)
}

const isTriggerActive = ref(false)
const isSyncInProgress = ref(false)
const lastSyncTime = ref<Date | null>(null)
const lastSyncError = ref<Error | null>(null)

let timer: ReturnType<typeof setInterval> | undefined
let retryTimer: ReturnType<typeof setTimeout> | undefined
// Cycles failed in a row for a cause a retry can mend.
let retriableFailures = 0
// Callers waiting for the cycle after the running one; undefined when none asked.
let followUp: Array<() => void> | undefined
// An immediate request that came during the initial synchronisation.
let deferredUntilStart: Array<() => void> | undefined
let watcherInstalled = false
let pass: () => Promise<void> = runSync

/** Replaces the pass the cycle runs (benchmarks and tests). */
export function setSyncPass(body: () => Promise<void>): void {
  pass = body
}

function store() {
  return capturedSyncStore() ?? useSyncStore()
}

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

function release(waiters: Array<() => void> | undefined): void {
  waiters?.forEach((resolve) => resolve())
}

/** Whether a cycle may run now: the state goes to syncInProgress, or the cycle is skipped. */
function enterCycleState(): boolean {
  try {
    store().setSyncInProgress()
    return true
  } catch (error) {
    log.warn(`[SyncTrigger] Unable to set sync in progress state: ${message(error)}`)
    return false
  }
}

/** One cycle; the `requested` flag marks an immediate request (remembered while another runs). */
export async function executeSyncCycle(requested = false): Promise<void> {
  if (isSyncInProgress.value) {
    log.warn('[SyncTrigger] Sync already in progress, skipping this cycle')
    if (!requested) return
    followUp ??= []
    await new Promise<void>((resolve) => followUp!.push(resolve))
    return
  }
  // During an initial synchronisation a cycle would end its state early; an asked-for one waits for its end.
  if (!enterCycleState()) {
    if (requested && store().isInitialSyncInProgress) {
      deferredUntilStart ??= []
      await new Promise<void>((resolve) => deferredUntilStart!.push(resolve))
    }
    return
  }
  isSyncInProgress.value = true
  lastSyncError.value = null
  try {
    log.info('[SyncTrigger] Starting sync cycle')
    addSyncBreadcrumb('Sync cycle started', { operation: 'executeSyncCycle', intervalMs: SYNC_INTERVAL_MS })
    try {
      await pass()
      lastSyncTime.value = new Date()
      retriableFailures = 0
      clearRetry()
      try {
        store().setSynced()
      } catch (error) {
        log.warn(`[SyncTrigger] Unable to set synced state: ${message(error)}`)
      }
      const at = lastSyncTime.value.toISOString()
      log.info(`[SyncTrigger] Sync cycle completed successfully at ${at}`)
      addSyncBreadcrumb('Sync cycle completed', { operation: 'executeSyncCycle', completedAt: at })
    } catch (error) {
      const failure = error instanceof Error ? error : new Error(String(error))
      lastSyncError.value = failure
      try {
        // The last success time stays: a failed pass is no update.
        store().setSyncFailed(failure)
      } catch (stateError) {
        log.warn(`[SyncTrigger] Unable to set synced state after error: ${message(stateError)}`)
      }
      log.error(`[SyncTrigger] Sync cycle failed: ${failure.message}`)
      captureError(failure, {
        operation: 'sync.trigger.cycle',
        details: { reason: failure.message, intervalMs: SYNC_INTERVAL_MS },
        level: 'error',
      })
      scheduleRetry(failure)
    }
  } finally {
    isSyncInProgress.value = false
  }
  const waiting = followUp
  followUp = undefined
  // Started at once, so no other cycle can slip in between; this caller does not wait for it.
  if (waiting)
    void executeSyncCycle(true)
      .catch((error: unknown) => log.error(`[SyncTrigger] Follow-up sync failed: ${errorText(error)}`))
      .finally(() => release(waiting))
}

/** What a failed pass met, as the user is told it. */
export type SyncFailureKind = 'unreachable' | 'serverError' | 'noAccess' | 'other'

function statusOf(value: unknown): number | undefined {
  const status = (value as { statusCode?: unknown } | null)?.statusCode
  return typeof status === 'number' ? status : undefined
}

/** Reads the failure's causes down to the request's own: an HTTP status, or none at all. */
export function syncFailureKind(error: unknown): SyncFailureKind {
  for (let cause: unknown = error, depth = 0; cause && typeof cause === 'object' && depth < 8; depth++) {
    const network = (cause as { networkError?: unknown }).networkError
    const status = statusOf(network) ?? statusOf(cause)
    if (status === 401 || status === 403) return 'noAccess'
    if (status !== undefined) return 'serverError'
    // A transport failure without any answer: the server was not reached.
    if (network) return 'unreachable'
    const graphqlErrors = (cause as { graphQLErrors?: unknown }).graphQLErrors
    if (Array.isArray(graphqlErrors) && graphqlErrors.length > 0) return 'serverError'
    cause = (cause as { cause?: unknown }).cause
  }
  return 'other'
}

function tick(): void {
  void executeSyncCycle(false)
}

function clearRetry(): void {
  if (retryTimer !== undefined) clearTimeout(retryTimer)
  retryTimer = undefined
}

/** A server that failed or could not be reached is asked again soon; anything else waits for the period. */
function scheduleRetry(failure: unknown): void {
  clearRetry()
  const kind = syncFailureKind(failure)
  if (kind !== 'serverError' && kind !== 'unreachable') {
    retriableFailures = 0
    return
  }
  retriableFailures++
  const delay = syncRetryDelayMs(retriableFailures)
  // From here on the periodic cycle is as soon as a retry would be.
  if (!isTriggerActive.value || delay >= SYNC_INTERVAL_MS) return
  log.info(`[SyncTrigger] Sync cycle failed (${kind}); trying again in ${delay / 1000} s`)
  retryTimer = setTimeout(() => {
    retryTimer = undefined
    void executeSyncCycle(false)
  }, delay)
}

export function startSyncTrigger(): void {
  watchSyncNowEnabled()
  if (isTriggerActive.value) {
    log.warn('[SyncTrigger] Sync trigger already active - reinitializing')
  } else {
    log.info(`[SyncTrigger] Starting periodic sync with ${SYNC_INTERVAL_MS / 1000 / 60} minute interval`)
    addSyncBreadcrumb('Sync trigger started', { operation: 'startSyncTrigger', intervalMinutes: SYNC_INTERVAL_MS / 1000 / 60 })
    isTriggerActive.value = true
  }
  // The next periodic cycle comes one whole period from now.
  if (timer !== undefined) clearInterval(timer)
  timer = setInterval(tick, SYNC_INTERVAL_MS)
  const deferred = deferredUntilStart
  deferredUntilStart = undefined
  if (deferred) void executeSyncCycle(true).finally(() => release(deferred))
}

export function stopSyncTrigger(): void {
  if (!isTriggerActive.value) {
    log.info('[SyncTrigger] Sync trigger already stopped')
    return
  }
  log.info('[SyncTrigger] Stopping sync trigger')
  addSyncBreadcrumb('Sync trigger stopped', { operation: 'stopSyncTrigger' })
  if (timer !== undefined) clearInterval(timer)
  timer = undefined
  clearRetry()
  retriableFailures = 0
  isTriggerActive.value = false
  const deferred = deferredUntilStart
  deferredUntilStart = undefined
  release(deferred)
}

export async function triggerImmediateSync(): Promise<void> {
  log.info('[SyncTrigger] Immediate sync triggered')
  addSyncBreadcrumb('Immediate sync triggered', { operation: 'triggerImmediateSync' })
  await executeSyncCycle(true)
}

/** Keeps the tray's "Sync now" enabled exactly while the engine is synchronised and no cycle runs. */
export function watchSyncNowEnabled(): void {
  if (watcherInstalled) return
  watcherInstalled = true
  const sync = store()
  watch(
    () => sync.syncState === SyncState.SYNCED && !isSyncInProgress.value,
    (enabled) => {
      void invokeNative(NativeCommands.ENABLE_SYNC_NOW, { enabled }).catch(() => {})
    },
    { immediate: true },
  )
}

export function useSyncTrigger() {
  return {
    isTriggerActive,
    isSyncInProgress,
    lastSyncTime,
    lastSyncError,
    startSyncTrigger,
    stopSyncTrigger,
    triggerImmediateSync,
  }
}
