// The store `uploads` (one row per upload task, what the window lists), the
// task marks that the upload and download handlers consult at their
// checkpoints, the paused uploads with their resume watcher, and cancellation.

import { defineStore } from 'pinia'
import { computed, ref, shallowRef, toRaw, watch } from 'vue'
import { useAuthStore } from '../auth/authStore'
import { useConnectionStore } from '../config/connection'
import { errorText, getFileOrFolderName, getParentDirectory, log, nodeRepository, redactPath } from '../nodedb'
import type { UploadFileAction } from '../sync/actions'
import * as downloads from '../sync/downloadRegistry'
import { CbfsErrorCode } from '../sync/errors'
import { isTempId } from '../sync/guards'
import { type FileSystemEvent } from '../sync/native'
import { invokeNative, NativeCommands } from '../shell/native'
import { enqueueSyncAction, isSyncTeardownInProgress } from '../sync/queue'
import { finalizeTask } from '../sync/tasks'
import { UploadErrorCode } from './uploadErrorCodes'

export type UploadStatus = 'queued' | 'uploading' | 'paused' | 'completed' | 'failed' | 'cancelled'

const IN_PROGRESS: ReadonlySet<UploadStatus> = new Set(['queued', 'uploading', 'paused'])
const STATUS_ORDER: readonly UploadStatus[] = ['uploading', 'paused', 'queued', 'failed', 'cancelled', 'completed']

export const isInProgress = (status: UploadStatus | undefined): boolean => status !== undefined && IN_PROGRESS.has(status)

/** One upload, keyed by its kit task id. Times are milliseconds since the epoch. */
export interface UploadRow {
  id: string
  /** The "TEMP_" id the file had when the upload was added; a promotion does not change it. */
  nodeId: string
  fileName: string
  fileSize: number
  parentId: string
  status: UploadStatus
  queuedAt: number
  startedAt?: number
  completedAt?: number
  bytesUploaded: number
  progress: number
  attempt: number
  partRetry: number
  error?: string
  errorCode?: string
}

/** Rounded to the nearest integer, halves up, capped at 100. */
function percent(done: number, total: number): number {
  return Math.min(100, Math.floor((done / total) * 100 + 0.5))
}

const doneBytes = (row: UploadRow): number => (isInProgress(row.status) ? row.bytesUploaded : row.fileSize)

/**
 * The store as the screens show it: copies of the rows and the derived values,
 * taken at most every `SHOWN_EVERY_MS`, so a burst of row changes costs a few
 * renders rather than one per change. Always the latest state once taken.
 */
export interface ShownUploads {
  readonly sortedUploads: readonly UploadRow[]
  readonly hasActiveUploads: boolean
  readonly inProgressUploads: readonly UploadRow[]
  readonly inProgressCount: number
  readonly failedUploads: readonly UploadRow[]
  readonly overallProgress: number
  readonly remainingBytes: number
  reset(): void
}

export const SHOWN_EVERY_MS = 250
/** The rows the list shows, in its order. */
const SHOWN_ROWS = 50

const byShownOrder = (a: UploadRow, b: UploadRow) =>
  STATUS_ORDER.indexOf(a.status) - STATUS_ORDER.indexOf(b.status) || b.queuedAt - a.queuedAt
const isShownFailure = (r: UploadRow) => r.status === 'failed' && r.errorCode !== UploadErrorCode.SUPERSEDED_BY_NEWER_LOCAL_CHANGE

function progressOf(list: readonly UploadRow[]): number {
  if (list.length === 0) return 100
  const total = list.reduce((sum, r) => sum + r.fileSize, 0)
  if (total === 0) return 0
  return percent(
    list.reduce((sum, r) => sum + doneBytes(r), 0),
    total,
  )
}

const remainingOf = (list: readonly UploadRow[]): number =>
  list.reduce((sum, r) => sum + Math.max(0, r.fileSize - doneBytes(r)), 0)

export const useUploadsStore = defineStore('uploads', () => {
  const uploads = ref(new Map<string, UploadRow>())
  const batch = ref(new Set<string>())

  const rows = computed(() => [...uploads.value.values()])
  const withStatus = (status: UploadStatus) => rows.value.filter((r) => r.status === status)

  const queuedUploads = computed(() => withStatus('queued'))
  const activeUpload = computed(() => rows.value.find((r) => r.status === 'uploading'))
  const pausedUploads = computed(() => withStatus('paused'))
  const completedUploads = computed(() =>
    withStatus('completed')
      .sort((a, b) => (b.completedAt ?? 0) - (a.completedAt ?? 0))
      .slice(0, 10),
  )
  // A row replaced by a newer change of its file did not fail: the newer upload carries the file.
  const failedUploads = computed(() => rows.value.filter(isShownFailure))
  const inProgressUploads = computed(() => rows.value.filter((r) => isInProgress(r.status)))
  const hasActiveUploads = computed(() => inProgressUploads.value.length > 0)
  const totalQueuedCount = computed(() => queuedUploads.value.length)
  const inProgressCount = computed(() => inProgressUploads.value.length)
  const batchRows = computed(() =>
    [...batch.value].map((id) => uploads.value.get(id)).filter((r): r is UploadRow => r !== undefined),
  )
  const overallProgress = computed(() => progressOf(batchRows.value))
  const remainingBytes = computed(() => remainingOf(batchRows.value))
  const sortedUploads = computed(() => [...rows.value].sort(byShownOrder).slice(0, SHOWN_ROWS))

  // The snapshot reads the rows themselves, not through the reactive proxies: a large copy has
  // thousands of rows, and it is taken every SHOWN_EVERY_MS while they change.
  function takeShown(): ShownUploads {
    const table = toRaw(uploads.value)
    const all = [...table.values()]
    const copy = (row: UploadRow): UploadRow => ({ ...row })
    const inProgress = all.filter((r) => isInProgress(r.status)).map(copy)
    const inBatch = [...toRaw(batch.value)].map((id) => table.get(id)).filter((r): r is UploadRow => r !== undefined)
    return Object.freeze({
      sortedUploads: all.sort(byShownOrder).slice(0, SHOWN_ROWS).map(copy),
      hasActiveUploads: inProgress.length > 0,
      inProgressUploads: inProgress,
      inProgressCount: inProgress.length,
      failedUploads: all.filter(isShownFailure).map(copy),
      overallProgress: progressOf(inBatch),
      remainingBytes: remainingOf(inBatch),
      reset,
    })
  }
  // Not deep: the screens track only the snapshot's replacement.
  const shown = shallowRef<ShownUploads>(takeShown())
  let showTimer: ReturnType<typeof setTimeout> | undefined
  let shownAt = -Infinity

  function showNow(): void {
    if (showTimer !== undefined) clearTimeout(showTimer)
    showTimer = undefined
    shownAt = Date.now()
    shown.value = takeShown()
  }

  /** A row changed: the screens see it with the next snapshot, at once after a quiet time. */
  function showLater(): void {
    if (showTimer !== undefined) return
    showTimer = setTimeout(showNow, Math.max(0, shownAt + SHOWN_EVERY_MS - Date.now()))
  }

  // Not reactive: the rows in progress by file, for the lookup every new upload makes. A large
  // copy has thousands of rows, and a filter over the reactive list per file grows with their square.
  const inProgressByFile = new Map<string, Set<string>>()
  const fileKey = (parentId: string, fileName: string) => `${parentId}\n${fileName}`
  // And by row, for the test at every upload's end.
  const inProgressByNode = new Map<string, Set<string>>()
  function drop(map: Map<string, Set<string>>, key: string, id: string): void {
    const ids = map.get(key)
    if (ids?.delete(id) && ids.size === 0) map.delete(key)
  }
  function put(map: Map<string, Set<string>>, key: string, id: string): void {
    const ids = map.get(key) ?? new Set<string>()
    ids.add(id)
    map.set(key, ids)
  }
  function unindex(row: UploadRow): void {
    drop(inProgressByFile, fileKey(row.parentId, row.fileName), row.id)
    drop(inProgressByNode, row.nodeId, row.id)
  }
  function index(row: UploadRow): void {
    if (!isInProgress(row.status)) return
    put(inProgressByFile, fileKey(row.parentId, row.fileName), row.id)
    put(inProgressByNode, row.nodeId, row.id)
  }
  /** Whether an upload of the row `nodeId` is still queued, running or paused. */
  const hasInProgressFor = (nodeId: string): boolean => inProgressByNode.has(nodeId)
  /** The uploads of the file `fileName` in `parentId` still queued, running or paused. */
  function inProgressOf(fileName: string, parentId: string): UploadRow[] {
    const ids = inProgressByFile.get(fileKey(parentId, fileName))
    return ids ? [...ids].map((id) => uploads.value.get(id)).filter((r): r is UploadRow => r !== undefined) : []
  }

  function change(id: string, fields: Partial<UploadRow>): void {
    const row = uploads.value.get(id)
    if (!row) return
    const raw = toRaw(row)
    unindex(raw)
    Object.assign(row, fields)
    index(raw)
    showLater()
  }

  function addUpload(id: string, fileName: string, fileSize: number, parentId: string, nodeId: string): void {
    if (inProgressByFile.size === 0) batch.value.clear()
    batch.value.add(id)
    const replaced = uploads.value.get(id)
    if (replaced) unindex(toRaw(replaced))
    uploads.value.set(id, {
      id,
      nodeId,
      fileName,
      fileSize,
      parentId,
      status: 'queued',
      queuedAt: Date.now(),
      bytesUploaded: 0,
      progress: 0,
      attempt: 1,
      partRetry: 0,
    })
    index(toRaw(uploads.value.get(id)!))
    showLater()
  }

  const setUploading = (id: string) => change(id, { status: 'uploading', startedAt: Date.now(), partRetry: 0 })
  const setPaused = (id: string) => change(id, { status: 'paused', partRetry: 0 })
  const setQueued = (id: string) => change(id, { status: 'queued' })
  const setRetrying = (id: string, attempt: number) =>
    change(id, { attempt, status: 'uploading', bytesUploaded: 0, progress: 0, partRetry: 0 })
  const setPartRetry = (id: string, n: number) => change(id, { partRetry: n })
  const setCompleted = (id: string) => change(id, { status: 'completed', completedAt: Date.now() })
  const setCancelled = (id: string) => change(id, { status: 'cancelled', completedAt: Date.now() })
  const setParent = (id: string, parentId: string) => change(id, { parentId })
  const setFileName = (id: string, fileName: string) => change(id, { fileName })

  function setFailed(id: string, error: string, errorCode?: string): void {
    if (!uploads.value.has(id)) return
    change(id, { status: 'failed', error, errorCode, completedAt: Date.now() })
    const line = `[uploadStore] Upload failed (id=${id}): ${error}${errorCode ? ` (code=${errorCode})` : ''}`
    // A newer local change of the file replacing its upload is the normal course, not a fault.
    if (errorCode === UploadErrorCode.SUPERSEDED_BY_NEWER_LOCAL_CHANGE) log.info(line)
    else log.error(line)
  }

  function updateProgress(id: string, bytes: number): void {
    const row = uploads.value.get(id)
    if (!row) return
    row.bytesUploaded = bytes
    row.progress = row.fileSize === 0 ? 0 : percent(bytes, row.fileSize)
    showLater()
  }

  /** Removes the finished-badly rows of a file that was deleted locally. */
  function removeFinishedRowsFor(fileName: string, parentId: string): void {
    for (const row of rows.value) {
      if (row.fileName !== fileName || row.parentId !== parentId) continue
      if (row.status !== 'failed' && row.status !== 'cancelled') continue
      unindex(toRaw(row))
      uploads.value.delete(row.id)
      batch.value.delete(row.id)
      showLater()
    }
  }

  const getUpload = (id: string): UploadRow | undefined => uploads.value.get(id)

  function reset(): void {
    inProgressByFile.clear()
    inProgressByNode.clear()
    uploads.value.clear()
    batch.value.clear()
    clearTaskMarks()
    clearAllPausedUploads()
    showLater()
  }

  return {
    uploads,
    shown,
    queuedUploads,
    activeUpload,
    pausedUploads,
    completedUploads,
    failedUploads,
    hasActiveUploads,
    totalQueuedCount,
    inProgressUploads,
    inProgressOf,
    hasInProgressFor,
    inProgressCount,
    overallProgress,
    remainingBytes,
    sortedUploads,
    addUpload,
    setUploading,
    setPaused,
    setQueued,
    setRetrying,
    setPartRetry,
    setCompleted,
    setFailed,
    setCancelled,
    setParent,
    setFileName,
    updateProgress,
    removeFinishedRowsFor,
    getUpload,
    reset,
  }
})

export type UploadsStore = ReturnType<typeof useUploadsStore>

// ---- task marks --------------------------------------------------------------
// The cancelled-task set is shared with the downloads and kept by their registry.

export const markTaskCancelled = downloads.markTaskCancelled
export const isTaskCancelled = downloads.isTaskCancelled
export const forgetCancelledTask = downloads.forgetCancelledTask

const finalizing = new Set<string>()

export function markUploadFinalizing(taskId: string): void {
  finalizing.add(taskId)
}

export function isUploadFinalizing(taskId: string): boolean {
  return finalizing.has(taskId)
}

export function clearUploadFinalizing(taskId: string): void {
  finalizing.delete(taskId)
}

export function clearTaskMarks(): void {
  downloads.clearCancelledTasks()
  finalizing.clear()
}

// ---- paused uploads ------------------------------------------------------------

export interface PausedUpload {
  action: UploadFileAction
  pausedAt: number
}

const paused = new Map<string, PausedUpload>()

export function addPausedUpload(action: UploadFileAction): void {
  paused.set(action.taskId, { action, pausedAt: Date.now() })
}

/** Every entry, emptying the map; their sessions stay open for the resume. */
export function takeAllPausedUploads(): PausedUpload[] {
  const all = [...paused.values()]
  paused.clear()
  return all
}

/** Abandons the session of a paused v2 upload without waiting for it. */
export function abortPausedSession(action: UploadFileAction): void {
  const session = action.resume?.session
  if (!session) return
  Promise.resolve()
    .then(() => (action.abortUploadV2 as (s: unknown) => Promise<unknown>)(session))
    .catch((error: unknown) =>
      log.debug(`[pausedUploads] Session abort failed for nodeId=${action.nodeId}: ${errorText(error)}`),
    )
}

export function dropPausedUpload(taskId: string): PausedUpload | undefined {
  const entry = paused.get(taskId)
  if (!entry) return undefined
  paused.delete(taskId)
  abortPausedSession(entry.action)
  return entry
}

export function clearAllPausedUploads(): void {
  for (const taskId of [...paused.keys()]) dropPausedUpload(taskId)
}

export function pausedUploadCount(): number {
  return paused.size
}

// ---- cancellation --------------------------------------------------------------

const isTerminal = (status: UploadStatus | undefined) => status !== undefined && !IN_PROGRESS.has(status)

/** Stops a running upload; false when its own result stands (it is finalising itself, or ended meanwhile). */
export async function interruptRunningUpload(taskId: string): Promise<boolean> {
  if (isUploadFinalizing(taskId)) {
    log.debug(
      `[interruptRunningUpload] Upload taskId=${taskId} is past its last cancellation check and finalizing itself; its result stands`,
    )
    return false
  }
  markTaskCancelled(taskId)
  try {
    await invokeNative(NativeCommands.CANCEL_UPLOAD, { taskId })
  } catch (error) {
    log.error(
      `[interruptRunningUpload] Failed to signal cancel for taskId=${taskId}; the handler stops at its next cancellation check: ${errorText(error)}`,
    )
  }
  const row = useUploadsStore().getUpload(taskId)
  if (!row || isTerminal(row.status)) {
    log.debug(
      `[interruptRunningUpload] Upload taskId=${taskId} ended as ${row?.status ?? 'unknown'} before the cancel took effect; its result stands`,
    )
    return false
  }
  return true
}

// Creation tasks of files not yet on the server, and for each upload the creations it carries.
const creationTasks = new Set<string>()
const carriedCreations = new Map<string, string[]>()

/**
 * The kit lets the open creation of a new file decide whether the file is in sync: a
 * change of it answered meanwhile is folded into that creation. So a creation superseded
 * by a change is answered with the change's own outcome once that upload ends, not failed.
 */
export async function settleCarriedCreations(taskId: string, code?: number): Promise<void> {
  creationTasks.delete(taskId)
  const carried = carriedCreations.get(taskId) ?? []
  carriedCreations.delete(taskId)
  for (const creation of carried) {
    try {
      await finalizeTask(creation, code)
    } catch (error) {
      log.error(`[uploadStore] Failed to finalize the creation taskId=${creation} carried by taskId=${taskId}: ${errorText(error)}`)
    }
  }
}

export function recordCreationTask(taskId: string): void {
  creationTasks.add(taskId)
}

/**
 * The upload of `taskId` is superseded by `newTaskId`: the creations it carried, and
 * itself when it is a creation superseded by a change, go to the newer upload. Answers
 * whether `taskId` itself is carried, and so must not be finalized now.
 */
export function handOverCreations(taskId: string, newTaskId: string, newIsChange: boolean): boolean {
  const own = newIsChange && creationTasks.has(taskId)
  const carried = [...(carriedCreations.get(taskId) ?? []), ...(own ? [taskId] : [])]
  carriedCreations.delete(taskId)
  creationTasks.delete(taskId)
  if (carried.length) carriedCreations.set(newTaskId, [...(carriedCreations.get(newTaskId) ?? []), ...carried])
  return own
}

/** The user's abort, the quit flow and the teardown: the upload ends cancelled and its task is failed. */
export async function cancelUpload(taskId: string): Promise<void> {
  const store = useUploadsStore()
  const row = store.getUpload(taskId)
  if (!row || isTerminal(row.status)) {
    log.debug(`[cancelUpload] No-op for taskId=${taskId} (status=${row?.status ?? 'unknown'})`)
    return
  }
  if (row.status === 'uploading') {
    if (!(await interruptRunningUpload(taskId))) return
  } else {
    markTaskCancelled(taskId)
    if (row.status === 'paused') dropPausedUpload(taskId)
  }
  store.setCancelled(taskId)
  try {
    await finalizeTask(taskId, CbfsErrorCode.OperationError)
  } catch (error) {
    log.error(`[cancelUpload] Failed to finalize cancelled taskId=${taskId}: ${errorText(error)}`)
  }
  await settleCarriedCreations(taskId, CbfsErrorCode.OperationError)
  const nodeId = row.nodeId
  if (!nodeId) {
    log.debug(`[cancelUpload] No node recorded for taskId=${taskId}; nothing to remove`)
  } else if (!isTempId(nodeId)) {
    log.debug(`[cancelUpload] Node ${nodeId} was already promoted; keeping it`)
  } else {
    log.debug(`remove node with nodeId ${nodeId}`)
    try {
      await nodeRepository.deleteNode(nodeId)
    } catch (error) {
      log.error(`[cancelUpload] Failed to remove temporary node ${nodeId} for taskId=${taskId}: ${errorText(error)}`)
    }
  }
}

/**
 * A file was deleted locally: its uploads still queued, paused or running are
 * cancelled (their sessions abandoned), then its failed and cancelled rows go.
 */
export async function removeUploadsFor(fileName: string, parentId: string): Promise<void> {
  const store = useUploadsStore()
  const pending = store.inProgressOf(fileName, parentId)
  for (const row of pending) {
    log.info(`[uploadStore] The file of the ${row.status} upload taskId=${row.id} was deleted; cancelling it`)
    await cancelUpload(row.id)
  }
  store.removeFinishedRowsFor(fileName, parentId)
}

/**
 * A delete_item arrived: uploads of that file still queued, paused or running
 * are cancelled at once, before the deletion waits its turn in the queue
 * behind them, so a deleted file is not uploaded after all.
 */
export async function cancelUploadsAtPath(path: string): Promise<void> {
  const store = useUploadsStore()
  if (store.inProgressUploads.length === 0) return
  let name: string
  let parentId: string
  try {
    name = getFileOrFolderName(path)
    parentId = (await nodeRepository.getNodeByPath(getParentDirectory(path))).id
  } catch {
    return
  }
  // The file may have been renamed or moved since its upload was added: its row is where it is now.
  const nodeId = (await nodeRepository.getNodeByPath(path).catch(() => null))?.id
  const pending = store.inProgressUploads.filter(
    (r) => (r.fileName === name && r.parentId === parentId) || (nodeId !== undefined && r.nodeId === nodeId),
  )
  for (const row of pending) {
    log.info(`[uploadStore] ${redactPath(path)} was deleted; cancelling its ${row.status} upload taskId=${row.id}`)
    await cancelUpload(row.id)
  }
}

/** The kit gave the task up: an upload in progress is discarded, a download aborted; nothing is finalised. */
export async function handleCancelTaskEvent(event: FileSystemEvent): Promise<void> {
  const taskId = event.taskid
  const store = useUploadsStore()
  const row = store.getUpload(taskId)
  if (row && isInProgress(row.status)) {
    log.info(`[uploadResumeService] CBFS cancelled the task of ${row.status} upload taskId=${taskId}; discarding it`)
    markTaskCancelled(taskId)
    dropPausedUpload(taskId)
    store.setCancelled(taskId)
    await settleCarriedCreations(taskId, CbfsErrorCode.OperationError)
    return
  }
  await downloads.handleCancelTaskEvent(event)
}

// ---- resume ----------------------------------------------------------------------

let watching = false

/** Re-queues every paused upload; the map is emptied first, so a second call queues nothing twice. */
export function resumePausedUploads(why = 'Server reachable again'): void {
  const entries = takeAllPausedUploads()
  if (entries.length === 0) return
  log.info(`[uploadResumeService] ${why}; resuming ${entries.length} paused upload(s)`)
  const store = useUploadsStore()
  for (const { action } of entries) {
    store.setQueued(action.taskId)
    enqueueSyncAction({ ...action, createdAt: new Date() }).catch((error: unknown) =>
      log.error(`[uploadResumeService] Failed to resume upload for nodeId=${action.nodeId}: ${errorText(error)}`),
    )
  }
}

/**
 * Re-queues the paused upload `taskId` after `ms`, unless it was resumed, cancelled
 * or paused again meanwhile (a later pause brings its own timer, or none).
 */
export function resumePausedUploadLater(taskId: string, ms: number): void {
  const entry = paused.get(taskId)
  if (!entry) return
  setTimeout(() => {
    if (paused.get(taskId) !== entry || isSyncTeardownInProgress()) return
    paused.delete(taskId)
    log.info(`[uploadResumeService] Resuming the paused upload of nodeId=${entry.action.nodeId}`)
    useUploadsStore().setQueued(taskId)
    enqueueSyncAction({ ...entry.action, createdAt: new Date() }).catch((error: unknown) =>
      log.error(`[uploadResumeService] Failed to resume upload for nodeId=${entry.action.nodeId}: ${errorText(error)}`),
    )
  }, ms)
}

/**
 * Once per page life: each change of the connection to "connected", and each sign-in after a
 * time without a token, resumes the paused uploads.
 */
export function startUploadResumeWatcher(): void {
  if (watching) return
  watching = true
  const connection = useConnectionStore()
  watch(
    () => connection.status,
    (status, previous) => {
      if (status === 'connected' && previous !== 'connected') resumePausedUploads()
    },
  )
  const auth = useAuthStore()
  watch(
    () => auth.oAuthToken !== null,
    (signedIn, before) => {
      if (signedIn && !before) resumePausedUploads('Signed in again')
    },
  )
}
