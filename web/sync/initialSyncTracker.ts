// Watches the initial synchronisation: the root's listing, which data rooms it
// still has to report, how many items were reported or skipped, and its end
// (sync state `synced`, the "Initial Sync" span, the periodic reconciliation).
// The kit lists a deeper folder only when someone opens it, so the initial
// synchronisation never waits for those: it ends once the root's task is answered.

import type { Span } from '@sentry/vue'
import { ref } from 'vue'
import { getI18n } from '../i18n'
import { NotificationType, sendNotification } from '../i18n/notifications'
import { errorText, log, redactName } from '../nodedb'
import { captureError, finishSpan, INITIAL_SYNC_SPAN, setSpanAttributes, startSpan } from '../telemetry'
import { engineDeps } from './deps'
import { tellLeftOutNames } from './serverNames'
import { capturedSyncStore, SyncState, useSyncStore } from './syncStore'

export const INITIAL_SYNC_INACTIVITY_TIMEOUT_MS = 60_000

/** The first wait before the server is asked again after a failed first root listing; it doubles up to the longest. */
export const ROOT_RETRY_FIRST_MS = 2_000
export const ROOT_RETRY_LONGEST_MS = 60_000

/** True while a failed first root listing waits for the server to answer again; the page tells the user. */
export const serverAwayDuringInitialSync = ref(false)

type FollowUp = () => Promise<unknown>

interface TrackerState {
  pending: Map<string, string> | undefined
  active: boolean
  restoreFromDb: boolean
  rootAnswered: boolean
  itemsCount: number
  skippedCount: number
  startedAt: number
  span: Span | undefined
  followUp: FollowUp | undefined
  timer: ReturnType<typeof setTimeout> | undefined
  retryTimer: ReturnType<typeof setTimeout> | undefined
  /** The wait before the next question to the server; 0 while no failed root listing waits. */
  retryDelayMs: number
}

const state: TrackerState = {
  pending: undefined,
  active: false,
  restoreFromDb: false,
  rootAnswered: false,
  itemsCount: 0,
  skippedCount: 0,
  startedAt: 0,
  span: undefined,
  followUp: undefined,
  timer: undefined,
  retryTimer: undefined,
  retryDelayMs: 0,
}

function store() {
  return capturedSyncStore() ?? useSyncStore()
}

function clearTimer(): void {
  if (state.timer !== undefined) clearTimeout(state.timer)
  state.timer = undefined
}

function armTimer(): void {
  if (!state.active || !state.restoreFromDb) return
  clearTimer()
  state.timer = setTimeout(onInactivity, INITIAL_SYNC_INACTIVITY_TIMEOUT_MS)
}

function pendingMap(): Map<string, string> {
  if (!state.pending) throw new Error('Initial sync tracker not initialized')
  return state.pending
}

/**
 * Starts watching an initial synchronisation; answers whether it is watched. A
 * start while the same kind of synchronisation is already being watched (the kit
 * asking for the root again after a failed listing) keeps the one running. A root
 * listing that comes once the engine already runs (it resumed without one) is not
 * an initial synchronisation: nothing is started and the listing is only answered.
 */
export function startInitialSyncTracker(restoreFromDb = false, followUp?: FollowUp): boolean {
  const phase = restoreFromDb ? SyncState.DB_RESTORE_IN_PROGRESS : SyncState.API_SYNC_IN_PROGRESS
  const current = store().syncState
  if (state.active && state.restoreFromDb === restoreFromDb && current === phase) {
    log.debug(`[initialSyncTracker] Initial sync tracker already running (restoreFromDb: ${restoreFromDb})`)
    // The kit asks for the root itself: its listing decides, and asks again if it fails.
    stopRetryTimer()
    armTimer()
    return true
  }
  if (current === SyncState.SYNCED || current === SyncState.SYNC_IN_PROGRESS) {
    log.info(`[initialSyncTracker] The engine already runs (${current}); the root listing is answered without an initial sync`)
    return false
  }
  clearTimer()
  // The state moves first: a refused transition must not leave a span that nothing ends.
  if (restoreFromDb) store().setDbRestoreInProgress()
  else store().setApiSyncInProgress()
  state.restoreFromDb = restoreFromDb
  state.followUp = followUp
  state.startedAt = Date.now()
  state.span = startSpan({ name: INITIAL_SYNC_SPAN, op: 'synchronization', forceTransaction: true })
  log.debug(`[initialSyncTracker] Starting initial sync tracker (restoreFromDb: ${restoreFromDb})`)
  state.pending = new Map()
  state.skippedCount = 0
  state.rootAnswered = false
  state.active = true
  armTimer()
  return true
}

/** A data room the root's listing is reporting. */
export function addPendingFolder(id: string, name: string): void {
  pendingMap().set(id, name)
  armTimer()
}

/** The data room is reported (or failed); completes once the root's task is answered and nothing is pending. */
export function completePendingFolder(id: string): { completed: boolean } {
  const pending = pendingMap()
  pending.delete(id)
  armTimer()
  return completeWhenDone()
}

/** The root's listing task was answered successfully. */
export function completeRootListing(): { completed: boolean } {
  if (!state.active) return { completed: false }
  state.rootAnswered = true
  return completeWhenDone()
}

function completeWhenDone(): { completed: boolean } {
  if (state.active && state.rootAnswered && pendingMap().size === 0) {
    completeInitialSync()
    return { completed: true }
  }
  return { completed: false }
}

export function trackListedItem(): void {
  state.itemsCount++
  armTimer()
}

export function trackSkippedItem(): void {
  state.skippedCount++
}

export function finishInitialSync(): void {
  completeInitialSync()
}

/** The pending folders themselves (node id → name); undefined before the first start. */
export function getPendingFolders(): Map<string, string> | undefined {
  return state.pending
}

export function isInitialSyncTrackerActive(): boolean {
  return state.active
}

export function resetInitialSyncTracker(): void {
  clearTimer()
  stopRetryTimer()
  state.retryDelayMs = 0
  serverAwayDuringInitialSync.value = false
  state.active = false
  state.rootAnswered = false
  state.pending?.clear()
}

function completeInitialSync({ completedByTimeout = false, pendingAtTimeout = 0 } = {}): void {
  clearTimer()
  state.active = false
  const elapsed = Date.now() - state.startedAt
  const count = state.itemsCount
  const skipped = state.skippedCount
  const average = count > 0 ? Math.round(elapsed / count) : 0
  let line = `[initialSyncTracker] Initial sync completed via ${state.restoreFromDb ? 'DB restore' : 'API sync'}`
  if (completedByTimeout) line += ` (completed by inactivity timeout, ${pendingAtTimeout} folder(s) left pending)`
  line += ` - ${count} items in ${elapsed}ms (${average}ms/item)`
  if (skipped > 0) line += ` - ${skipped} skipped (path too long)`
  log.info(line)

  store().setSynced()

  if (state.span) {
    const attributes: Record<string, string | number | boolean> = {
      'initial_sync.items_count': count,
      'initial_sync.duration_ms': elapsed,
      'initial_sync.restored_from_db': state.restoreFromDb,
      'initial_sync.skipped_path_too_long': skipped,
      'initial_sync.completed_by_timeout': completedByTimeout,
      'initial_sync.pending_at_timeout': pendingAtTimeout,
    }
    if (count > 0) attributes['initial_sync.ratio'] = elapsed / count
    setSpanAttributes(state.span, attributes)
    finishSpan(state.span)
    state.span = undefined
  } else {
    log.warn('[initialSyncTracker] No initial sync span to finish')
  }

  if (skipped > 0) notifySkipped(skipped)
  tellLeftOutNames()

  state.itemsCount = 0
  state.skippedCount = 0
  state.startedAt = 0
  state.restoreFromDb = false
  state.followUp = undefined
  resetInitialSyncTracker()
  try {
    engineDeps().startSyncTrigger()
  } catch (error) {
    log.error(`[initialSyncTracker] Failed to start the sync trigger: ${errorText(error)}`)
  }
}

function notifySkipped(count: number): void {
  Promise.resolve()
    .then(() => sendNotification(NotificationType.INFO, getI18n().global.t('notification.info.path_too_long.summary', { count })))
    .catch((error: unknown) =>
      log.warn(`[initialSyncTracker] Failed to send skipped-items summary notification: ${errorText(error)}`),
    )
}

function onInactivity(): void {
  state.timer = undefined
  if (!state.active) return
  const pending = [...(state.pending ?? new Map<string, string>())]
  const n = pending.length
  const elapsed = Date.now() - state.startedAt
  const list = pending.map(([id, name]) => `${id} (${redactName(name)})`).join(', ')
  log.error(
    `[initialSyncTracker] !!! DB RESTORE COMPLETED BY INACTIVITY TIMEOUT !!! No tracker activity for ` +
      `${INITIAL_SYNC_INACTIVITY_TIMEOUT_MS}ms while ${n} folder(s) were still pending (${elapsed}ms since start). Pending: ${list}`,
  )
  captureError(new Error(`DB restore completed by inactivity timeout with ${n} pending folder(s)`), {
    operation: 'sync.restoreFromDb.inactivityTimeout',
    details: { pendingCount: n, pendingIds: pending.map(([id]) => id), timeoutMs: INITIAL_SYNC_INACTIVITY_TIMEOUT_MS, elapsedMs: elapsed },
    level: 'error',
  })
  const followUp = state.followUp
  completeInitialSync({ completedByTimeout: true, pendingAtTimeout: n })
  if (followUp)
    followUp().catch((error: unknown) =>
      log.warn(`[initialSyncTracker] Follow-up after timed-out DB restore failed: ${errorText(error)}`),
    )
}

function stopRetryTimer(): void {
  if (state.retryTimer !== undefined) clearTimeout(state.retryTimer)
  state.retryTimer = undefined
}

/**
 * The root's first listing failed (the server away or failing). The kit asks for
 * the root again only when someone opens the folder, so the server is asked again
 * from here: after 2 s, then twice as long each time up to 60 s. Once it answers,
 * the initial synchronisation ends without the root's listing, and a reconciliation
 * brings the data rooms; the kit's next root listing is answered from the table.
 * A root listing the kit asks for meanwhile takes over (and calls this again if it
 * fails too).
 */
export function retryRootListing(): void {
  if (!state.active || state.restoreFromDb || state.retryTimer !== undefined) return
  state.retryDelayMs = state.retryDelayMs === 0 ? ROOT_RETRY_FIRST_MS : Math.min(state.retryDelayMs * 2, ROOT_RETRY_LONGEST_MS)
  serverAwayDuringInitialSync.value = true
  log.info(`[initialSyncTracker] The server did not answer the root listing; asking it again in ${state.retryDelayMs} ms`)
  state.retryTimer = setTimeout(() => void askServerAgain(), state.retryDelayMs)
}

async function askServerAgain(): Promise<void> {
  let answered = true
  try {
    await engineDeps().datarooms.queryDatarooms(false)
  } catch (error) {
    answered = false
    log.info(`[initialSyncTracker] The server still does not answer: ${errorText(error)}`)
  }
  // A root listing of the kit (or a teardown) took over while the question was out.
  if (state.retryTimer === undefined || !state.active) return
  state.retryTimer = undefined
  if (!answered) return retryRootListing()
  log.info('[initialSyncTracker] The server answers again; the initial sync ends and a reconciliation brings the data rooms')
  completeInitialSync()
  try {
    await engineDeps().triggerImmediateSync()
  } catch (error) {
    log.error(`[initialSyncTracker] Reconciliation after the server came back failed: ${errorText(error)}`)
  }
}
