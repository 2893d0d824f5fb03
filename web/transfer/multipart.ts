// The multipart (v2) transfer of one registered upload: the parts with two in
// flight, each step's transient failures retried with a doubling delay, then
// the completion. Ends committed, paused (resumable from the first part not
// committed: the server unreachable, or a step's retries used up) or stopped
// (cancelled); a failure abandons the session and throws.

import { DataroomContentType, fetchDataroomContentItem } from '../api/content'
import { formatApiError, isServerUnavailable } from '../api'
import { log } from '../nodedb'
import { addFileOperationBreadcrumb, setSpanAttributes } from '../telemetry'
import type { UploadFileAction } from '../sync/actions'
import { CbfsErrorCode, FileUploadError } from '../sync/errors'
import { isSyncTeardownInProgress } from '../sync/queue'
import type { UploadSession, UploadStepResult } from './nativeUpload'
import {
  abortSessionQuietly,
  isServerUnreachable,
  isUploadCancelled,
  pauseUpload,
  type HandlerContext,
} from './uploadContext'
import { isTaskCancelled, useUploadsStore } from './uploadsStore'

export const PARTS_IN_FLIGHT = 2
export const MAX_STEP_RETRIES = 8
export const RETRY_BASE_DELAY_MS = 1000
export const RETRY_WAIT_SLICE_MS = 100
/** A transfer whose retries an outage outlasted is paused and sent again this much later. */
export const OUTLASTED_RESUME_MS = 30_000
const CHECK_RETRY_MAX_MS = 30_000

// Refusals of a step that are the server's own trouble, not a verdict on the upload.
const BUSY_STATUSES: ReadonlySet<number> = new Set([408, 429])
// Refusals that say the session is gone (unknown, aborted, its parts lost).
const SESSION_LOST_STATUSES: ReadonlySet<number> = new Set([404, 409, 410])

export type TransferEnd = 'committed' | 'paused' | 'stopped'
export type StepEnd = TransferEnd | 'yielded'

export interface RetryTracker {
  count: number
  active: Map<string, number>
  /** A step used up its retries on transient failures: the pause resumes by itself. */
  outlasted?: boolean
}

interface PassEnd {
  end: TransferEnd
  nextPart?: number
}

export interface RegistrationResult {
  fileId: string
  fileVersionSetId: string | null
  v2Session?: UploadSession
}

export function partCount(fileSize: number, partSize: number): number {
  if (fileSize <= 0 || !(partSize > 0)) return 0
  return Math.ceil(fileSize / partSize)
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

function stepError(label: string, action: UploadFileAction, reason: string): FileUploadError {
  return new FileUploadError(CbfsErrorCode.OperationError, `V2 upload ${label} failed for nodeId=${action.nodeId}: ${reason}`)
}

const TEARDOWN = 'sync teardown in progress'

// The HTTP status of each refusal thrown, and whether its session had met an outage before.
const refusals = new WeakMap<object, { httpStatus: number | undefined; afterOutage: boolean }>()

/**
 * A step refused in a way that says the session is gone, where that session had
 * met transient failures or a pause before: the outage may have cost it, and a
 * new registration sends the file from its first byte instead of failing it.
 */
export function isSessionLostAfterOutage(error: unknown): boolean {
  const refusal = typeof error === 'object' && error !== null ? refusals.get(error) : undefined
  return !!refusal?.afterOutage && SESSION_LOST_STATUSES.has(refusal.httpStatus ?? 0)
}

function asTransient(result: UploadStepResult): UploadStepResult {
  if (result.status !== 'rejected' || !BUSY_STATUSES.has(result.httpStatus ?? 0)) return result
  return { status: 'transient', kind: `http${result.httpStatus}`, message: `status ${result.httpStatus}` }
}

function clearRetryMark(label: string, action: UploadFileAction, tracker: RetryTracker): void {
  tracker.active.delete(label)
  useUploadsStore().setPartRetry(action.taskId, Math.max(0, ...tracker.active.values()))
}

function yieldedLog(label: string, action: UploadFileAction, kind: string | undefined): void {
  log.debug(
    `[uploadL2RHandler] V2 upload ${label} hit a transient failure for nodeId=${action.nodeId} (${kind}) after a sibling part ended the transfer; not retrying`,
  )
}

function pausingLog(label: string, action: UploadFileAction, kind: string | undefined): void {
  log.warn(
    `[uploadL2RHandler] V2 upload ${label} hit a transient failure for nodeId=${action.nodeId} (${kind}) while the server is unreachable; pausing instead of retrying`,
  )
}

async function waitBeforeRetry(
  n: number,
  label: string,
  action: UploadFileAction,
  tracker: RetryTracker,
  result: UploadStepResult,
  yieldTest: () => boolean,
): Promise<StepEnd | 'retry'> {
  tracker.count += 1
  const delay = RETRY_BASE_DELAY_MS * 2 ** n
  tracker.active.set(label, n + 1)
  useUploadsStore().setPartRetry(action.taskId, Math.max(...tracker.active.values()))
  log.warn(
    `[uploadL2RHandler] V2 upload ${label} hit a transient failure for nodeId=${action.nodeId} (${result.kind}); retry ${n + 1}/${MAX_STEP_RETRIES} in ${delay}ms`,
  )
  addFileOperationBreadcrumb('Upload step transient failure — retrying', {
    nodeId: action.nodeId,
    step: label,
    kind: result.kind,
    retry: n + 1,
    maxRetries: MAX_STEP_RETRIES,
    delayMs: delay,
  })
  const until = Date.now() + delay
  const interrupted = () =>
    isTaskCancelled(action.taskId) || isSyncTeardownInProgress() || isServerUnreachable() || yieldTest()
  while (!interrupted()) {
    const left = until - Date.now()
    if (left <= 0) break
    await sleep(Math.min(RETRY_WAIT_SLICE_MS, left))
  }
  if (isUploadCancelled(action, 'aborting upload session, not retrying')) {
    clearRetryMark(label, action, tracker)
    return 'stopped'
  }
  if (isSyncTeardownInProgress()) throw stepError(label, action, TEARDOWN)
  if (yieldTest()) {
    yieldedLog(label, action, result.kind)
    clearRetryMark(label, action, tracker)
    return 'yielded'
  }
  if (isServerUnreachable()) {
    pausingLog(label, action, result.kind)
    return 'paused'
  }
  return 'retry'
}

/** One step with its retries. */
export async function runUploadStep(
  label: string,
  action: UploadFileAction,
  tracker: RetryTracker,
  invoke: () => Promise<UploadStepResult>,
  yieldTest: () => boolean,
): Promise<StepEnd> {
  for (let n = 0; ; n++) {
    if (isSyncTeardownInProgress()) throw stepError(label, action, TEARDOWN)
    const result = asTransient(await invoke())
    if (result.status === 'committed') {
      if (n > 0) clearRetryMark(label, action, tracker)
      return 'committed'
    }
    if (result.status === 'rejected') {
      addFileOperationBreadcrumb('Upload step rejected by server', {
        nodeId: action.nodeId,
        step: label,
        httpStatus: result.httpStatus,
        ...(result.errorCode ? { errorCode: result.errorCode } : {}),
      })
      const code = result.errorCode ? ` (${result.errorCode})` : ''
      const error = stepError(label, action, `rejected with HTTP ${result.httpStatus}${code}`)
      refusals.set(error, { httpStatus: result.httpStatus, afterOutage: false })
      throw error
    }
    if (isSyncTeardownInProgress()) throw stepError(label, action, TEARDOWN)
    if (yieldTest()) {
      yieldedLog(label, action, result.kind)
      return 'yielded'
    }
    if (isServerUnreachable()) {
      pausingLog(label, action, result.kind)
      return 'paused'
    }
    if (n >= MAX_STEP_RETRIES) {
      // An outage this long is waited out paused, off the upload lane, rather than failing the file.
      addFileOperationBreadcrumb('Upload step retries exhausted', { nodeId: action.nodeId, step: label, retries: MAX_STEP_RETRIES })
      log.warn(
        `[uploadL2RHandler] V2 upload ${label} hit a transient failure for nodeId=${action.nodeId} (${result.kind}: ${result.message}); ${MAX_STEP_RETRIES} retries exhausted, pausing for ${OUTLASTED_RESUME_MS}ms`,
      )
      tracker.outlasted = true
      return 'paused'
    }
    const waited = await waitBeforeRetry(n, label, action, tracker, result, yieldTest)
    if (waited !== 'retry') return waited
  }
}

async function runParts(
  action: UploadFileAction,
  session: UploadSession,
  tracker: RetryTracker,
  firstPart: number,
  totalParts: number,
): Promise<PassEnd> {
  const state = {
    nextUnclaimed: firstPart,
    committed: new Set<number>(),
    halt: undefined as 'paused' | 'stopped' | undefined,
    failure: undefined as { error: unknown } | undefined,
  }
  const partSize = session.partSize
  const reportProgress = () => {
    let bytes = Math.min(action.fileSize, (firstPart - 1) * partSize)
    for (const n of state.committed) bytes += Math.min(partSize, action.fileSize - (n - 1) * partSize)
    useUploadsStore().updateProgress(action.taskId, bytes)
  }
  reportProgress()

  const worker = async () => {
    while (!state.halt && !state.failure && state.nextUnclaimed <= totalParts) {
      const n = state.nextUnclaimed++
      if (isUploadCancelled(action, 'aborting upload session')) {
        state.halt = 'stopped'
        return
      }
      let end: StepEnd
      try {
        end = await runUploadStep(
          `part ${n}/${totalParts}`,
          action,
          tracker,
          () =>
            (action.uploadPartV2 as (t: string, s: UploadSession, p: number, f: number) => Promise<UploadStepResult>)(
              action.taskId,
              session,
              n,
              action.fileSize,
            ),
          () => state.halt !== undefined || state.failure !== undefined,
        )
      } catch (error) {
        state.failure ??= { error }
        return
      }
      if (end === 'committed') {
        state.committed.add(n)
        reportProgress()
        continue
      }
      if (end === 'yielded') return
      if (state.halt !== 'stopped') state.halt = end
      return
    }
  }

  const workers = Math.min(PARTS_IN_FLIGHT, totalParts - firstPart + 1)
  await Promise.all(Array.from({ length: Math.max(0, workers) }, worker))

  if (state.failure) throw state.failure.error
  if (state.halt === 'stopped') return { end: 'stopped' }
  if (state.halt === 'paused') {
    let next = firstPart
    while (next <= totalParts && state.committed.has(next)) next++
    return { end: 'paused', nextPart: next }
  }
  return { end: 'committed' }
}

// The states of a file whose content the server has; a registered file whose
// content never arrived ("UPLOADED") and a deleted one do not count.
const CONTENT_ARRIVED: ReadonlySet<string> = new Set(['ACCESSIBLE', 'SHARED', 'INTENDED_FOR_SHARING'])

/**
 * A completion whose answer was lost (a transient failure, then a refusal or
 * exhausted retries) may have made the file whole: the server is asked before
 * the session is given up.
 */
async function isFileOnServer(action: UploadFileAction, fileId: string): Promise<boolean> {
  for (let failures = 1; ; failures++) {
    try {
      const item = await fetchDataroomContentItem(fileId, DataroomContentType.FILE)
      return !!item && item.id === fileId && CONTENT_ARRIVED.has(item.fileState ?? '')
    } catch (error) {
      // Asked again through an outage: a "no" taken from it would send a whole file twice.
      const again = isServerUnavailable(error) && !isSyncTeardownInProgress() && !isTaskCancelled(action.taskId)
      const delay = Math.min(RETRY_BASE_DELAY_MS * 2 ** (failures - 1), CHECK_RETRY_MAX_MS)
      log.warn(
        `[uploadL2RHandler] Could not check the completion of nodeId=${action.nodeId} with the server: ${formatApiError(error)}` +
          (again ? `; asking again in ${delay}ms` : ''),
      )
      if (!again) return false
      const until = Date.now() + delay
      while (Date.now() < until && !isSyncTeardownInProgress() && !isTaskCancelled(action.taskId))
        await sleep(Math.min(RETRY_WAIT_SLICE_MS, until - Date.now()))
    }
  }
}

async function runPartsAndCompletion(
  action: UploadFileAction,
  session: UploadSession,
  tracker: RetryTracker,
  firstPart: number,
): Promise<PassEnd> {
  const totalParts = partCount(action.fileSize, session.partSize)
  const pass = await runParts(action, session, tracker, firstPart, totalParts)
  if (pass.end !== 'committed') return pass
  if (isUploadCancelled(action, 'aborting upload session, not completing')) return { end: 'stopped' }
  let end: StepEnd
  try {
    end = await runUploadStep(
      'complete',
      action,
      tracker,
      () =>
        (action.completeUploadV2 as (t: string, s: UploadSession) => Promise<UploadStepResult>)(action.taskId, session),
      () => false,
    )
  } catch (error) {
    if (!isSyncTeardownInProgress() && (await isFileOnServer(action, session.fileId))) {
      log.info(`[uploadL2RHandler] The completion of nodeId=${action.nodeId} failed, but the server has the file; it counts as completed`)
      return { end: 'committed' }
    }
    throw error
  }
  if (end === 'paused') return { end: 'paused', nextPart: totalParts + 1 }
  if (end === 'yielded') return { end: 'stopped' }
  return { end }
}

export async function runMultipartUpload(
  context: HandlerContext,
  registration: RegistrationResult,
  session: UploadSession,
): Promise<TransferEnd> {
  const { action } = context
  const tracker: RetryTracker = { count: 0, active: new Map() }
  const firstPart = action.resume?.nextPart ?? 1
  let pass: PassEnd
  try {
    pass = await runPartsAndCompletion(action, session, tracker, firstPart)
  } catch (error) {
    const refusal = typeof error === 'object' && error !== null ? refusals.get(error) : undefined
    if (refusal) refusal.afterOutage = !!action.resume || tracker.count > 0
    await abortSessionQuietly(action, session)
    throw error
  } finally {
    setSpanAttributes(context.uploadSpan, { part_retries: tracker.count, parts_in_flight: PARTS_IN_FLIGHT })
  }
  if (pass.end === 'paused') {
    const resume = { session, fileVersionSetId: registration.fileVersionSetId, nextPart: pass.nextPart ?? firstPart }
    if (tracker.outlasted) await pauseUpload(context, resume, 'Server errors outlasted the retries', OUTLASTED_RESUME_MS)
    else await pauseUpload(context, resume)
    return 'paused'
  }
  if (pass.end === 'stopped') {
    await abortSessionQuietly(action, session)
    return 'stopped'
  }
  if (!isTaskCancelled(action.taskId))
    log.debug(`[uploadL2RHandler] Upload completed for nodeId=${action.nodeId} using uploadV2`)
  return 'committed'
}
