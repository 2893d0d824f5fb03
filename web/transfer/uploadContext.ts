// What one run of the upload handler carries, and the decisions its steps share:
// cancelled, server unreachable, pausing, abandoning a session.

import { useAuthStore } from '../auth/authStore'
import { REAUTH_NEEDED } from '../auth/tokenLayer'
import { useConnectionStore } from '../config/connection'
import { useReleaseFlagsStore } from '../config/releaseFlags'
import { errorText, log } from '../nodedb'
import { addFileOperationBreadcrumb, finishSpan, setSpanAttributes, startSpanFromNativeTrace } from '../telemetry'
import type { UploadFileAction, UploadResumeState } from '../sync/actions'
import { isSyncTeardownInProgress } from '../sync/queue'
import type { UploadSession } from './nativeUpload'
import { addPausedUpload, isTaskCancelled, resumePausedUploadLater, useUploadsStore } from './uploadsStore'

export type Span = NonNullable<ReturnType<typeof startSpanFromNativeTrace>>

export interface HandlerContext {
  action: UploadFileAction
  uploadSpan?: Span
  registrationSpan?: Span
  /** The table refused the promotion; it is made again once a write goes through. */
  promotionKept?: boolean
}

/** Where a paused upload goes on. */
export interface ResumeState extends UploadResumeState {
  session: UploadSession
  fileVersionSetId: string | null
  nextPart: number
}

/** The flag `resumable_upload_enabled`; without flags, or without the field, v2. */
export function isResumableUploadEnabled(): boolean {
  const flags = useReleaseFlagsStore().flags as { resumable_upload_enabled?: unknown } | null
  return flags?.resumable_upload_enabled !== false
}

/** "unknown" counts as reachable. */
export function isServerUnreachable(): boolean {
  return useConnectionStore().status === 'disconnected'
}

/** Refused only for want of a session: a 401 or no token to be had, with no token stored. */
export function failedForSignedOut(error: unknown): boolean {
  if (useAuthStore().oAuthToken) return false
  let cause: unknown = error
  for (let depth = 0; typeof cause === 'object' && cause !== null && depth < 4; depth++) {
    const { statusCode, message, networkError } = cause as { statusCode?: unknown; message?: unknown; networkError?: unknown }
    if (statusCode === 401 || (typeof message === 'string' && message.includes(REAUTH_NEEDED))) return true
    cause = networkError
  }
  return false
}

export function isUploadCancelled(action: UploadFileAction, what: string): boolean {
  if (!isTaskCancelled(action.taskId)) return false
  log.debug(`[uploadL2RHandler] Upload cancelled for nodeId=${action.nodeId}; ${what}`)
  return true
}

export function finishUploadSpan(context: HandlerContext): void {
  finishSpan(context.uploadSpan)
  context.uploadSpan = undefined
}

/** Best effort: a failure is logged and goes no further. */
export async function abortSessionQuietly(action: UploadFileAction, session: UploadSession): Promise<void> {
  try {
    await (action.abortUploadV2 as (s: UploadSession) => Promise<unknown>)(session)
  } catch (error) {
    log.debug(`[uploadL2RHandler] Session abort failed for nodeId=${action.nodeId}: ${errorText(error)}`)
  }
}

const SERVER_UNREACHABLE = 'Server unreachable'
/** A pause for a lost connection that lands once the connection is back is resumed this soon. */
export const RECONNECTED_RESUME_MS = 1_000

/**
 * Holds the upload until the server is reachable again, or the user signed in again, or
 * `resumeAfterMs` has passed when given; its kit task stays open.
 */
export async function pauseUpload(
  context: HandlerContext,
  resume: ResumeState | undefined,
  why = SERVER_UNREACHABLE,
  resumeAfterMs?: number,
): Promise<void> {
  const { action } = context
  const position = resume ? `part ${resume.nextPart}` : 'registration'
  if (isSyncTeardownInProgress()) {
    log.debug(`[uploadL2RHandler] Sync teardown in progress; not pausing upload for nodeId=${action.nodeId} at ${position}`)
    finishUploadSpan(context)
    if (resume) await abortSessionQuietly(action, resume.session)
    return
  }
  if (isUploadCancelled(action, `not pausing at ${position}`)) {
    finishUploadSpan(context)
    if (resume) await abortSessionQuietly(action, resume.session)
    return
  }
  log.info(`[uploadL2RHandler] ${why}; pausing upload for nodeId=${action.nodeId} at ${position}`)
  addFileOperationBreadcrumb('Upload paused — server unreachable', { nodeId: action.nodeId, nextPart: resume?.nextPart })
  setSpanAttributes(context.uploadSpan, { paused: true })
  finishUploadSpan(context)
  useUploadsStore().setPaused(action.taskId)
  const paused: UploadFileAction = { ...action }
  if (resume) paused.resume = resume
  else delete paused.resume
  addPausedUpload(paused)
  // The reconnection that resumes the paused uploads may have come while this one still
  // wound down its parts: it would wait for the next one.
  if (resumeAfterMs === undefined && why === SERVER_UNREACHABLE && !isServerUnreachable()) resumeAfterMs = RECONNECTED_RESUME_MS
  if (resumeAfterMs !== undefined) resumePausedUploadLater(action.taskId, resumeAfterMs)
}
