// The handler of UPLOAD_FILE: pause while the server is unreachable, switch a
// new file to a new version where the name is taken, the MIME-type gate,
// registration (v1 or v2), the transfer, the promotion of the temporary row to
// the server's id, and the report through the action's callbacks.

import { gql } from '@apollo/client/core'
import mime from 'mime'
import { formatApiError, getApiClient, isServerUnavailable } from '../api'
import { errorText, isDBError, log, nodeRepository, type NodeRecord } from '../nodedb'
import {
  FILE_UPLOAD_SPAN,
  addFileOperationBreadcrumb,
  captureError,
  filesUploadedProperties,
  finishSpan,
  getPipClient,
  setSpanAttributes,
  spanStartTime,
  startSpanFromNativeTrace,
} from '../telemetry'
import type { UploadFileAction } from '../sync/actions'
import { CbfsErrorCode, FileUploadError } from '../sync/errors'
import { changeRecorded, holdChange, isRefusedWrite } from '../sync/heldChanges'
import type { FileSystemEvent } from '../sync/native'
import { isTempId } from '../sync/guards'
import { isTaskOpen } from '../sync/tasks'
import { enqueueSyncAction, isSyncTeardownInProgress, releaseUploadLane } from '../sync/queue'
import { deleteContent } from '../ops/graphql'
import { isSessionLostAfterOutage, runMultipartUpload, type RegistrationResult } from './multipart'
import type { UploadSession } from './nativeUpload'
import {
  abortSessionQuietly,
  failedForSignedOut,
  finishUploadSpan,
  isResumableUploadEnabled,
  isServerUnreachable,
  isUploadCancelled,
  pauseUpload,
  type HandlerContext,
  type ResumeState,
} from './uploadContext'
import {
  abandonPromotion,
  currentNodeId,
  recordPromotion,
  recordReplacement,
  forgetRegistration,
  registrationAnswered,
  registrationSent,
  recordingInProgress,
  uploadInProgressFor,
} from './promotions'
import { UploadErrorCode } from './uploadErrorCodes'
import { clearUploadFinalizing, isTaskCancelled, markUploadFinalizing, useUploadsStore } from './uploadsStore'

export const UploadFailureReason = {
  VALIDATION_FAILED: 'validation failed',
  REGISTRATION_FAILED: 'registration failed',
  UPLOAD_FAILED: 'upload failed',
  PROMOTION_FAILED: 'promotion failed',
  UNEXPECTED_ERROR: 'unexpected error',
} as const

export const V1_MAX_ATTEMPTS = 3
export const V1_RETRY_DELAY_MS = 10_000

const REGISTRATION_OPERATION = 'file_registration'
// Asked anew for every file and read nowhere else: kept out of the normalised cache, whose writes cost more than the answer.
const NO_CACHE = 'no-cache' as const
const UPLOAD_OPERATION = 'file_upload.registration_and_upload_data'

// ---- server queries ------------------------------------------------------------

export const ALLOWED_MIME_TYPE_LIST = gql`
  query allowedMimeTypeList {
    allowedMimeTypeList: systemConfigurationAsStringArray(key: "tavex.reviewing.mimeTypes.allowed") {
      value
    }
  }
`

export const IS_VIRUS_SCANNING_ENABLED = gql`
  query isVirusScanningEnabled {
    clamavEnabled: systemConfiguration(key: "tavex.reviewing.provider.clamav.activated") {
      value
    }
    gdataVaasEnabled: systemConfiguration(key: "tavex.reviewing.provider.vaas.activated") {
      value
    }
  }
`

export const REGISTER_FILE = gql`
  mutation registerFile($fileInput: RegisterFileInput!) {
    registerFile(input: $fileInput) {
      fileId
      encrypted
      encryptionAlgorithm
      chunked
      chunkSize
      fileVersionInformation {
        fileVersionSetId
        fileVersion
      }
    }
  }
`

export const REGISTER_FILE_V2 = gql`
  mutation registerFileV2($fileInput: RegisterFileInput!) {
    registerFileV2(input: $fileInput) {
      fileId
      uploadPermit
      partSize
      uploadPartUrl
      completeUploadUrl
      fileVersionInformation {
        fileVersionSetId
        fileVersion
      }
    }
  }
`

interface VersionInfo {
  fileVersionInformation?: { fileVersionSetId?: string | null } | null
}

export async function isVirusScanningEnabled(): Promise<boolean> {
  try {
    const { data } = await getApiClient().query<{
      clamavEnabled?: { value?: string | null } | null
      gdataVaasEnabled?: { value?: string | null } | null
    }>({ query: IS_VIRUS_SCANNING_ENABLED, fetchPolicy: NO_CACHE })
    return data?.clamavEnabled?.value === 'true' || data?.gdataVaasEnabled?.value === 'true'
  } catch (error) {
    log.error(`Error querying virus scanning status: ${formatApiError(error)}`)
    return false
  }
}

const TYPE_FORM = /([a-z0-9_]+|\*)\/([a-z0-9_.+-]+|\*)/

function typeParts(text: string): [string, string] | null {
  const match = TYPE_FORM.exec(text.toLowerCase())
  return match ? [match[1], match[2]] : null
}

/** Whether an allow-list entry admits the file's MIME type ("" is the unknown type, which every entry admits). */
export function mimeTypeMatches(entry: string, fileType: string): boolean {
  if (fileType === '') return true
  const allowed = typeParts(entry)
  const actual = typeParts(fileType)
  if (!allowed || !actual) return false
  if (allowed[0] === '*' && allowed[1] === '*') return true
  if (allowed[1] === '*') return allowed[0] === actual[0]
  return allowed[0] === actual[0] && allowed[1] === actual[1]
}

/** The MIME type of the name's extension, or "" when the table has none. */
export function mimeTypeOfName(fileName: string): string {
  const dot = fileName.lastIndexOf('.')
  if (dot < 0) return ''
  return mime.getType(fileName.slice(dot + 1).toLowerCase()) ?? ''
}

export async function validateMimeType(action: UploadFileAction): Promise<boolean> {
  let allowed: string[] = []
  try {
    const { data } = await getApiClient().query<{ allowedMimeTypeList?: { value?: (string | null)[] | null } | null }>({
      query: ALLOWED_MIME_TYPE_LIST,
      fetchPolicy: NO_CACHE,
    })
    allowed = (data?.allowedMimeTypeList?.value ?? []).filter((v): v is string => typeof v === 'string')
  } catch (error) {
    log.error(`Error querying allowed mime types: ${formatApiError(error)}`)
  }
  if (allowed.length === 0) return true
  const type = mimeTypeOfName(action.fileName)
  return allowed.some((entry) => mimeTypeMatches(entry, type))
}

/** What the table said before the registration: the row and how many rows share its parent and name. */
type Namesakes = { parentId: string; name: string; namesakes: number }

/**
 * A name that already has a row in the parent becomes a new version of that file.
 * `known` is the count read together with the row, used while parent and name are still those.
 */
export async function validateVersioning(action: UploadFileAction, known?: Namesakes | null): Promise<void> {
  const count =
    known && known.parentId === action.parentId && known.name === action.fileName
      ? known.namesakes
      : (await nodeRepository.getNodesByParentAndName(action.parentId, action.fileName)).length
  if (count <= 1) return
  log.debug(`[uploadL2RHandler] Versioning detected for node ${action.nodeId} in parent ${action.parentId}`)
  if (action.uploadStrategy === 'KEEP_BOTH') {
    action.uploadStrategy = 'VERSIONING'
    log.debug(`[uploadL2RHandler] Switching to Versioning strategy for nodeId=${action.nodeId}`)
  }
}

/** The server's domain code of a GraphQL refusal; nothing for other failures. */
export function extractDomainErrorCode(error: unknown): string | undefined {
  const e = error as { graphQLErrors?: { message?: unknown }[]; message?: unknown; networkError?: unknown } | null
  if (!e || typeof e !== 'object' || !Array.isArray(e.graphQLErrors) || e.networkError) return undefined
  const first = e.graphQLErrors[0]?.message
  const message = typeof first === 'string' && first !== '' ? first : typeof e.message === 'string' ? e.message : ''
  const code = message.replace(/^domain\.errors\.detected:\s*/i, '').trim()
  return code === '' ? undefined : code
}

function registerFileInput(action: UploadFileAction) {
  return {
    contentSize: action.fileSize,
    fileSystemLastModified: action.lastModified,
    name: action.fileName,
    parentId: action.parentId,
    uploadStrategy: action.uploadStrategy,
    uploadSource: 'UPLOAD',
  }
}

async function registerV1(action: UploadFileAction): Promise<RegistrationResult> {
  try {
    const { data } = await getApiClient().mutate<{ registerFile?: ({ fileId: string } & VersionInfo) | null }>({
      mutation: REGISTER_FILE,
      variables: { fileInput: registerFileInput(action) },
      fetchPolicy: NO_CACHE,
    })
    const answer = data?.registerFile
    if (!answer) throw new Error('File could not be registered')
    log.debug(`[uploadL2Rhandler] File registered successfully with ID: ${answer.fileId}`)
    return { fileId: answer.fileId, fileVersionSetId: answer.fileVersionInformation?.fileVersionSetId ?? null }
  } catch (error) {
    log.error(`[uploadL2Rhandler] Error registering file: ${formatApiError(error)}`)
    throw error
  }
}

async function registerV2(action: UploadFileAction): Promise<RegistrationResult> {
  try {
    const { data } = await getApiClient().mutate<{ registerFileV2?: (UploadSession & VersionInfo) | null }>({
      mutation: REGISTER_FILE_V2,
      variables: { fileInput: registerFileInput(action) },
      fetchPolicy: NO_CACHE,
    })
    const answer = data?.registerFileV2
    if (!answer) throw new Error('File could not be registered (V2)')
    log.debug(`[uploadL2Rhandler] File registered (v2) successfully with ID: ${answer.fileId}`)
    const v2Session: UploadSession = {
      fileId: answer.fileId,
      uploadPermit: answer.uploadPermit,
      partSize: answer.partSize,
      uploadPartUrl: answer.uploadPartUrl,
      completeUploadUrl: answer.completeUploadUrl,
    }
    return { fileId: answer.fileId, fileVersionSetId: answer.fileVersionInformation?.fileVersionSetId ?? null, v2Session }
  } catch (error) {
    log.error(`[uploadL2Rhandler] Error registering file (v2): ${formatApiError(error)}`)
    throw error
  }
}

// ---- the steps -------------------------------------------------------------------

async function reportUploadFailure(
  context: HandlerContext,
  reason: string,
  kitCode?: CbfsErrorCode,
  uploadErrorCode?: string,
): Promise<void> {
  const { action } = context
  log.error(`[uploadL2RHandler] Rolling back: ${reason}`)
  captureError(new FileUploadError(kitCode ?? (0 as CbfsErrorCode), reason), {
    operation: 'file.upload',
    ...(uploadErrorCode ? { backendErrorCode: uploadErrorCode } : {}),
    details: { nodeId: action.nodeId, reason, errorCode: kitCode },
    level: 'error',
  })
  await action.onError({
    nodeId: action.nodeId,
    taskId: action.taskId,
    reason,
    ...(kitCode !== undefined ? { errorCode: kitCode } : {}),
    ...(uploadErrorCode ? { backendErrorCode: uploadErrorCode } : {}),
  })
}

async function register(
  context: HandlerContext,
  known?: Namesakes | null,
  scanning: Promise<boolean> = isVirusScanningEnabled(),
): Promise<RegistrationResult | undefined> {
  const { action } = context
  await validateVersioning(action, known)
  if (isUploadCancelled(action, 'not retrying')) return undefined
  context.registrationSpan = startSpanFromNativeTrace(action.sentryTrace, FILE_UPLOAD_SPAN, REGISTRATION_OPERATION)
  setSpanAttributes(context.registrationSpan, { fileSize: action.fileSize, uploadStrategy: action.uploadStrategy })
  if (context.registrationSpan) log.debug(`[uploadL2RHandler] Started registration span: ${String(context.registrationSpan)}`)
  let result: RegistrationResult | undefined
  try {
    if (await scanning) {
      log.debug(`[uploadL2RHandler] Virus scanning is enabled. Checking MIME type for node ${action.nodeId}`)
      if (!(await validateMimeType(action))) {
        log.error(`[uploadL2RHandler] Node ${action.nodeId} is not allowed by MIME type`)
        await reportUploadFailure(
          context,
          UploadFailureReason.VALIDATION_FAILED,
          CbfsErrorCode.FileMetaDataInvalid,
          UploadErrorCode.FILE_CONTENT_MIMETYPE_WAS_BLOCKED,
        )
        return undefined
      }
    }
    const registerOnce = () => (isResumableUploadEnabled() ? registerV2(action) : registerV1(action))
    registrationSent(action.nodeId)
    try {
      result = await registerThroughOutages(action, async () => {
        try {
          return await registerOnce()
        } catch (error) {
          if (isServerUnavailable(error)) throw error
          // Its folder may have been created again on the server while the registration was on its way.
          if (!(await followParent(context))) throw error
          return await registerOnce()
        }
      })
      if (!result) {
        forgetRegistration(action.nodeId)
        return undefined
      }
      registrationAnswered(action.nodeId, result.fileId)
    } catch (error) {
      forgetRegistration(action.nodeId)
      // Sent once the user has signed in again, instead of failing.
      if (failedForSignedOut(error)) {
        await pauseUpload(context, undefined, 'Signed out')
        return undefined
      }
      log.error(`[uploadL2RHandler] Registration failed: ${formatApiError(error)}`)
      await reportUploadFailure(
        context,
        UploadFailureReason.REGISTRATION_FAILED,
        CbfsErrorCode.FileMetaDataInvalid,
        extractDomainErrorCode(error),
      )
    }
    return result
  } finally {
    finishSpan(context.registrationSpan)
    context.registrationSpan = undefined
    if (!result) finishUploadSpan(context)
  }
}

/** The first pause before a registration the server did not take is sent again; doubling up to the cap. */
export const REGISTRATION_RETRY_FIRST_MS = 1_000
export const REGISTRATION_RETRY_MAX_MS = 30_000
const PAUSE_POLL_MS = 200

/**
 * Sends the registration until it ends in anything but a failure of the server (5xx,
 * no answer): a burst of server errors delays a new file, never fails it. A second
 * registration of a file whose first answer was lost leaves only a pending item
 * there, which never takes the name. Answers undefined when the upload was cancelled
 * or the program ends meanwhile.
 */
async function registerThroughOutages(
  action: UploadFileAction,
  attempt: () => Promise<RegistrationResult>,
): Promise<RegistrationResult | undefined> {
  for (let failures = 1; ; failures++) {
    try {
      return await attempt()
    } catch (error) {
      if (!isServerUnavailable(error) || failedForSignedOut(error)) throw error
      if (cancelledOrTeardown(action)) return undefined
      const delay = Math.min(REGISTRATION_RETRY_FIRST_MS * 2 ** (failures - 1), REGISTRATION_RETRY_MAX_MS)
      log.warn(`[uploadL2RHandler] The server did not take the registration of nodeId=${action.nodeId} (${formatApiError(error)}); sending it again in ${delay} ms`)
      const until = Date.now() + delay
      while (Date.now() < until && !cancelledOrTeardown(action))
        await new Promise((resolve) => setTimeout(resolve, Math.min(PAUSE_POLL_MS, until - Date.now())))
      if (cancelledOrTeardown(action)) return undefined
    }
  }
}

function cancelledOrTeardown(action: UploadFileAction): boolean {
  if (isUploadCancelled(action, 'not retrying')) return true
  if (isSyncTeardownInProgress()) {
    log.debug(`[uploadL2RHandler] Upload cancelled during teardown for nodeId=${action.nodeId}`)
    return true
  }
  return false
}

async function v1Failure(context: HandlerContext): Promise<void> {
  const { action } = context
  finishUploadSpan(context)
  if (cancelledOrTeardown(action)) return
  const attempt = action.attempt ?? 1
  if (attempt < V1_MAX_ATTEMPTS) {
    log.warn(
      `[uploadL2RHandler] Upload failed on attempt ${attempt}/${V1_MAX_ATTEMPTS} for nodeId=${action.nodeId}; retrying in ${V1_RETRY_DELAY_MS}ms`,
    )
    addFileOperationBreadcrumb('Upload transient failure — retrying', {
      nodeId: action.nodeId,
      attempt,
      nextAttempt: attempt + 1,
      backoffMs: V1_RETRY_DELAY_MS,
    })
    useUploadsStore().setRetrying(action.taskId, attempt + 1)
    setTimeout(() => {
      const next: UploadFileAction = { ...action, attempt: attempt + 1, createdAt: new Date() }
      enqueueSyncAction(next).catch(async (error: unknown) => {
        log.error(`[uploadL2RHandler] Failed to re-enqueue retry action for nodeId=${action.nodeId}: ${errorText(error)}`)
        await reportUploadFailure(context, UploadFailureReason.UPLOAD_FAILED, CbfsErrorCode.OperationError).catch(
          (failure: unknown) => log.error(`[uploadL2RHandler] Unexpected error: ${errorText(failure)}`),
        )
      })
    }, V1_RETRY_DELAY_MS)
    return
  }
  log.error(`[uploadL2RHandler] Upload failed on final attempt ${attempt}/${V1_MAX_ATTEMPTS} for nodeId=${action.nodeId}`)
  await reportUploadFailure(context, UploadFailureReason.UPLOAD_FAILED, CbfsErrorCode.OperationError)
}

async function v2Failure(context: HandlerContext, error: unknown): Promise<void> {
  const { action } = context
  finishUploadSpan(context)
  if (cancelledOrTeardown(action)) return
  const attempt = action.attempt ?? 1
  if (isSessionLostAfterOutage(error) && attempt < V1_MAX_ATTEMPTS) {
    log.warn(
      `[uploadL2RHandler] The upload session of nodeId=${action.nodeId} did not outlive the server's outage; sending the file again from its first byte (attempt ${attempt + 1}/${V1_MAX_ATTEMPTS})`,
    )
    addFileOperationBreadcrumb('Upload session lost — starting again', { nodeId: action.nodeId, attempt, nextAttempt: attempt + 1 })
    useUploadsStore().setRetrying(action.taskId, attempt + 1)
    const next: UploadFileAction = { ...action, attempt: attempt + 1, createdAt: new Date() }
    delete next.resume
    // Not awaited: the queue answers once the action ran, and this run still holds its lane.
    enqueueSyncAction(next).catch(async (failure: unknown) => {
      log.error(`[uploadL2RHandler] Failed to re-enqueue retry action for nodeId=${action.nodeId}: ${errorText(failure)}`)
      await reportUploadFailure(context, UploadFailureReason.UPLOAD_FAILED, CbfsErrorCode.OperationError).catch(
        (error: unknown) => log.error(`[uploadL2RHandler] Unexpected error: ${errorText(error)}`),
      )
    })
    return
  }
  log.error(`[uploadL2RHandler] V2 upload failed for nodeId=${action.nodeId}; resumable uploads are not restarted`)
  await reportUploadFailure(context, UploadFailureReason.UPLOAD_FAILED, CbfsErrorCode.OperationError)
}

/**
 * A new file the kit cancelled after the server made it (a registration, its
 * content sent or not) would stay there with no row: it is deleted there, or its
 * session abandoned when nothing was committed. A new version is left: deleting
 * it could take the earlier versions with it.
 */
async function dropFromServer(action: UploadFileAction, registration: RegistrationResult, committed: boolean): Promise<void> {
  if (action.uploadStrategy === 'VERSIONING') return
  if (registration.v2Session && !committed) {
    await abortSessionQuietly(action, registration.v2Session)
    return
  }
  try {
    if (!(await deleteContent(registration.fileId))) throw new Error('the server did not delete it')
    log.info(`[uploadL2RHandler] Cancelled upload of nodeId=${action.nodeId}: the file ${registration.fileId} it made is deleted on the server`)
  } catch (error) {
    log.warn(`[uploadL2RHandler] Could not delete ${registration.fileId} of the cancelled upload of nodeId=${action.nodeId}: ${errorText(error)}`)
  }
}

async function transfer(context: HandlerContext, registration: RegistrationResult): Promise<boolean> {
  const { action } = context
  if (isUploadCancelled(action, 'not retrying')) {
    if (!action.resume) await dropFromServer(action, registration, false)
    return false
  }
  try {
    if (registration.v2Session) {
      return (await runMultipartUpload(context, registration, registration.v2Session)) === 'committed'
    }
    await (action.uploadRegisteredFile as (t: string, f: string, s: number) => Promise<unknown>)(
      action.taskId,
      registration.fileId,
      action.fileSize,
    )
    return true
  } catch (error) {
    log.debug(`[uploadL2RHandler] Transfer failed for nodeId=${action.nodeId}: ${errorText(error)}`)
    // Deleted on disk while it was read: its deletion, not a failure, ends it.
    const row = await nodeRepository.getNodeById(action.nodeId).catch(() => null)
    if (!row || row.local_deleted) {
      log.info(`[uploadL2RHandler] nodeId=${action.nodeId} was deleted while its content was sent; the upload ends there`)
      finishUploadSpan(context)
      // A session is abandoned by the multipart upload itself.
      if (!registration.v2Session) await dropFromServer(action, registration, false)
      return false
    }
    if (changedWhileRead(error) && (await supersededMeanwhile(action))) {
      log.info(`[uploadL2RHandler] nodeId=${action.nodeId} changed while its content was sent; the newer change uploads it`)
      finishUploadSpan(context)
      if (!registration.v2Session) await dropFromServer(action, registration, false)
      return false
    }
    if (registration.v2Session) await v2Failure(context, error)
    else await v1Failure(context)
    return false
  }
}

/** How long an upload whose file changed under its read waits for the change's own event. */
export const CHANGED_FILE_WAIT_MS = 30_000

/** The kit found fewer bytes than the event announced: the file was written again meanwhile. */
function changedWhileRead(error: unknown): boolean {
  return errorText(error).includes(`CBFSSyncError ${CbfsErrorCode.FileDataReadError} `)
}

/**
 * The write that changed the file raises its own event at its last close, and that
 * event's upload supersedes this one and sends the newest content. The read can meet
 * the file before that close (truncated, not yet written), so this upload waits for it
 * instead of failing; answers false when no newer change came.
 */
async function supersededMeanwhile(action: UploadFileAction): Promise<boolean> {
  const until = Date.now() + CHANGED_FILE_WAIT_MS
  log.info(`[uploadL2RHandler] nodeId=${action.nodeId} changed while its content was read; waiting for the newer change`)
  while (!isTaskCancelled(action.taskId) && !isSyncTeardownInProgress() && Date.now() < until)
    await new Promise((resolve) => setTimeout(resolve, Math.min(PAUSE_POLL_MS, until - Date.now())))
  return isTaskCancelled(action.taskId)
}

function promoteRow(action: UploadFileAction, registration: RegistrationResult): Promise<void> {
  return nodeRepository.promoteTempNode(action.nodeId, {
    newUUID: registration.fileId,
    remote_name: action.fileName,
    remote_size: action.fileSize,
    remote_lastModified: action.lastModified,
    remote_parent_id: action.parentId,
    file_version_set_id: registration.fileVersionSetId ?? null,
  })
}

/**
 * The server has the file but the table refuses its id (the disk full): the task stays open
 * and the promotion is made again once a write goes through, then the upload ends as usual.
 * Failing it would leave a file on the server with no row, which the next pass would bring
 * down beside the local one.
 */
function keepPromotion(context: HandlerContext, registration: RegistrationResult, refusal: unknown): void {
  const { action } = context
  context.promotionKept = true
  const kept = { taskid: action.taskId, path: `/${action.nodeId}`, type: 'create_file' } as FileSystemEvent
  const again = async (): Promise<void> => {
    try {
      await promoteRow(action, registration)
    } catch (error) {
      if (isRefusedWrite(error)) return holdChange(kept, again, error)
      // A newer change of the file superseded this one meanwhile and carries the file: nothing failed.
      if (!isTaskOpen(action.taskId) && isDBError(error, 'NODE_NOT_FOUND')) {
        log.info(`[uploadL2RHandler] The kept promotion of ${action.nodeId} was superseded by a newer change`)
        changeRecorded(kept)
        abandonPromotion(action.nodeId)
        return
      }
      log.error(`[uploadL2RHandler] Promotion failed: ${errorText(error)}`)
      abandonPromotion(action.nodeId)
      await reportUploadFailure(context, UploadFailureReason.PROMOTION_FAILED)
      return
    }
    changeRecorded(kept)
    recordPromotion(action.nodeId, registration.fileId)
    if (action.uploadStrategy === 'VERSIONING') await removePreviousVersion(context, registration.fileId)
    await succeed(context)
  }
  holdChange(kept, again, refusal)
}

async function promote(context: HandlerContext, registration: RegistrationResult): Promise<boolean> {
  const { action } = context
  try {
    await promoteRow(action, registration)
    log.debug('[uploadL2RHandler] Node promoted to remote')
    recordPromotion(action.nodeId, registration.fileId)
    return true
  } catch (error) {
    if (isRefusedWrite(error)) {
      keepPromotion(context, registration, error)
      return false
    }
    log.error(`[uploadL2Rhandler] Error promoting node to remote: ${errorText(error)}`)
    log.error(`[uploadL2RHandler] Promotion failed: ${errorText(error)}`)
    await reportUploadFailure(context, UploadFailureReason.PROMOTION_FAILED)
    return false
  }
}

/**
 * The rows the new version replaces: the previous version's, and those of
 * earlier uploads of the file that ended without reaching the server
 * (superseded, failed or cancelled). A row whose upload still waits or runs
 * stays. The server has the new version either way: a row left behind here
 * is logged and reported, never a failed upload.
 */
async function removePreviousVersion(context: HandlerContext, fileId: string): Promise<void> {
  const { action } = context
  try {
    const rows = await nodeRepository.getNodesByParentAndName(action.parentId, action.fileName)
    // The previous version as the server knows it, renamed, moved or deleted on disk since the new content was written.
    const changedSince = (await nodeRepository.getNodesByRemoteParent(action.parentId)).filter(
      (row) => !isTempId(row.id) && row.remote_name === action.fileName && !rows.some((r) => r.id === row.id),
    )
    const replaced = [...rows, ...changedSince].filter(
      (row) => row.id !== fileId && !(isTempId(row.id) && (uploadInProgressFor(row.id) || recordingInProgress(row.id))),
    )
    const previous = replaced.filter((row) => !isTempId(row.id))
    if (previous.length === 0) log.warn(`[uploadL2RHandler] No previous version of node ${fileId} in parent ${action.parentId}`)
    await carryLocalChange(context, fileId, previous)
    for (const row of previous) recordReplacement(row.id, fileId)
    for (const row of replaced) {
      await nodeRepository.deleteNode(row.id)
      log.debug(`[uploadL2RHandler] Removed previous version of node ${row.id} for versioning`)
    }
  } catch (error) {
    log.error(`[uploadL2RHandler] Failed to remove previous version of node: ${errorText(error)}`)
    captureError(error, {
      operation: 'file.upload',
      details: { nodeId: action.nodeId, reason: 'previous version not removed' },
      level: 'error',
    })
  }
}

/**
 * A rename, move or deletion the user made on disk after writing the new content was
 * recorded on the previous version's row, and its change queued for that row: the new
 * version's row takes it over, and the queued change follows to the new id.
 */
async function carryLocalChange(context: HandlerContext, fileId: string, previous: NodeRecord[]): Promise<void> {
  const { action } = context
  const changed = previous.find(
    (row) => row.local_deleted || row.displayName !== action.fileName || row.local_parent_id !== action.parentId,
  )
  if (!changed) return
  const current = await nodeRepository.getNodeById(fileId).catch(() => null)
  // The new version's row changed itself since: its own change stands.
  if (!current || current.displayName !== action.fileName || current.local_parent_id !== action.parentId) return
  log.info(`[uploadL2RHandler] ${changed.id} was changed on disk after its new content was written; ${fileId} takes the change`)
  if (changed.local_parent_id && changed.local_parent_id !== action.parentId)
    await nodeRepository.setLocalParentAndName(fileId, changed.local_parent_id, changed.displayName)
  else if (changed.displayName !== action.fileName) await nodeRepository.setLocalName(fileId, changed.displayName)
  if (changed.local_deleted) await nodeRepository.markLocalDeleted(fileId)
}

async function succeed(context: HandlerContext): Promise<void> {
  const { action } = context
  await action.onSuccess({ taskId: action.taskId })
  const span = context.uploadSpan
  if (span) {
    const durationMs = Date.now() - spanStartTime(span) * 1000
    const attributes: Record<string, number> = { 'file_upload.duration_ms': durationMs }
    if (action.fileSize > 0 && durationMs > 0) {
      const bpms = action.fileSize / durationMs
      attributes['file_upload.speed_bpms'] = bpms
      attributes['file_upload.speed_mbps'] = (bpms * 1000) / 1048576
    }
    setSpanAttributes(span, attributes)
    finishUploadSpan(context)
  }
  log.debug(`[uploadL2RHandler] Successfully completed upload for nodeId=${action.nodeId}`)
  addFileOperationBreadcrumb('Upload completed', { nodeId: action.nodeId })
  try {
    getPipClient().filesUploaded(
      filesUploadedProperties({
        name: action.fileName,
        size: action.fileSize,
        isNewVersion: action.uploadStrategy === 'VERSIONING',
        keptBoth: action.uploadStrategy === 'KEEP_BOTH',
      }),
    )
  } catch (error) {
    log.error(`[uploadL2RHandler] Analytics tracking failed: ${errorText(error)}`)
  }
}

/**
 * A folder created again on the server (it had been lost there) gives the rows below
 * it a new parent id while their uploads wait, and the user may move or rename the
 * file before it is registered: the upload follows the row. A session opened under
 * the old parent is abandoned for a new registration; one opened under the old name
 * is kept, and the rename waiting for the upload follows it.
 */
async function followParent(context: HandlerContext, read?: NodeRecord | null): Promise<boolean> {
  const { action } = context
  const row = read !== undefined ? read : await nodeRepository.getNodeById(action.nodeId).catch(() => null)
  if (!action.resume && row?.displayName && row.displayName !== action.fileName) {
    log.info(`[uploadL2RHandler] nodeId=${action.nodeId} was renamed before its registration; registering it under its new name`)
    action.fileName = row.displayName
    useUploadsStore().setFileName(action.taskId, row.displayName)
  }
  const parentId = row?.local_parent_id
  if (!parentId || parentId === action.parentId) return false
  log.info(`[uploadL2RHandler] The parent of nodeId=${action.nodeId} is now ${parentId}; registering there`)
  const resume = action.resume as ResumeState | undefined
  if (resume) await abortSessionQuietly(action, resume.session)
  action.resume = undefined
  action.parentId = parentId
  useUploadsStore().setParent(action.taskId, parentId)
  return true
}

async function runSteps(context: HandlerContext): Promise<void> {
  const { action } = context
  if (isServerUnreachable() && (action.resume || isResumableUploadEnabled())) {
    await pauseUpload(context, action.resume as ResumeState | undefined)
    return
  }
  // Asked while the row is read: neither waits for the other.
  const scanning = action.resume ? undefined : isVirusScanningEnabled()
  // The row and its namesakes in one query; a failing read leaves each step to read for itself.
  const known = await nodeRepository
    .getNodeWithNamesakes(action.nodeId, action.parentId, action.fileName)
    .catch(() => null)
  await followParent(context, known ? known.node : undefined)
  const resume = action.resume as ResumeState | undefined
  if (resume) registrationAnswered(action.nodeId, resume.session.fileId)
  const registration: RegistrationResult | undefined = resume
    ? { fileId: resume.session.fileId, fileVersionSetId: resume.fileVersionSetId ?? null, v2Session: resume.session }
    : await register(context, known, scanning)
  if (!registration) return
  if (!(await transfer(context, registration))) return
  if (isUploadCancelled(action, 'not promoting or finalizing success')) {
    await dropFromServer(action, registration, true)
    finishUploadSpan(context)
    return
  }
  // The server has the content: the next upload may start while this one records it.
  releaseUploadLane(action.taskId)
  markUploadFinalizing(action.taskId)
  if (!(await promote(context, registration))) {
    finishUploadSpan(context)
    return
  }
  if (action.uploadStrategy === 'VERSIONING') await removePreviousVersion(context, registration.fileId)
  await succeed(context)
}

export async function uploadL2RHandler(action: UploadFileAction): Promise<void> {
  const resume = action.resume as ResumeState | undefined
  log.debug(
    `[uploadL2RHandler] start nodeId=${action.nodeId} taskId=${action.taskId} parentId=${action.parentId}` +
      (resume ? ` (resuming at part ${resume.nextPart})` : ''),
  )
  const context: HandlerContext = { action }
  context.uploadSpan = startSpanFromNativeTrace(action.sentryTrace, FILE_UPLOAD_SPAN, UPLOAD_OPERATION)
  setSpanAttributes(context.uploadSpan, { file_size: action.fileSize })
  addFileOperationBreadcrumb(resume ? 'Upload resumed' : 'Upload started', {
    nodeId: action.nodeId,
    fileSize: action.fileSize,
    nextPart: resume?.nextPart,
  })
  try {
    await runSteps(context)
  } catch (error) {
    log.error(`[uploadL2RHandler] Unexpected error: ${errorText(error)}`)
    finishSpan(context.registrationSpan)
    finishUploadSpan(context)
    await reportUploadFailure(context, UploadFailureReason.UNEXPECTED_ERROR)
  } finally {
    clearUploadFinalizing(action.taskId)
    // Ended without reaching the server: the changes waiting for it have nothing to follow.
    if (!context.promotionKept && currentNodeId(action.nodeId) === action.nodeId && !uploadInProgressFor(action.nodeId)) {
      if (isTempId(action.nodeId)) abandonPromotion(action.nodeId)
      else forgetRegistration(action.nodeId)
    }
  }
}
