// create_file and update_file: a temporary row for the new content, an upload
// row, and one UPLOAD_FILE action whose callbacks answer the kit task. Older
// uploads of the same file still waiting or running are superseded first.

import { errorText, getFileOrFolderName, getParentDirectory, isDBError, log, nodeRepository, normalizePosixPath, redactPath, type NodeRecord } from '../nodedb'
import { notifyFileSystemEvent } from '../i18n/notifications'
import { addFileOperationBreadcrumb, captureError } from '../telemetry'
import { actionFailureCode, uploadFileAction, type ActionError, type UploadFileAction, type UploadStrategy } from '../sync/actions'
import { CbfsErrorCode, CodedSyncError, DataroomLevelOperationError, FileUploadError } from '../sync/errors'
import { assertNotDataroomLevel, newTempId } from '../sync/guards'
import { changeRecorded, forgetHeldTask, holdChange, isRefusedWrite, supersedeHeldChange } from '../sync/heldChanges'
import { FileSystemEventType, type FileMetaData, type FileSystemEvent } from '../sync/native'
import { enqueueSyncAction } from '../sync/queue'
import { putBackPlace } from '../sync/putBacks'
import { inRowOrder } from '../sync/rowOrder'
import { finalizeTask, isTaskWithdrawn } from '../sync/tasks'
import { isSameCreation, takeServerTwin } from '../sync/serverTwins'
import { beginRecording, endRecording } from './promotions'
import { UploadErrorCode } from './uploadErrorCodes'
import { abortUploadV2, completeUploadV2, uploadPartV2, uploadRegisteredFile } from './nativeUpload'
import {
  dropPausedUpload,
  handleCancelTaskEvent,
  handOverCreations,
  interruptRunningUpload,
  recordCreationTask,
  settleCarriedCreations,
  markTaskCancelled,
  useUploadsStore,
} from './uploadsStore'

export const SUPERSEDED_REASON = 'superseded by a newer local change'
export const SUPERSEDED_CODE = UploadErrorCode.SUPERSEDED_BY_NEWER_LOCAL_CHANGE
export const PUBLIC_UPLOAD_NOTICE_KEY = 'notification.info.public_dataroom_upload.summary'

export interface FileContext {
  posixPath: string
  fileName: string
  tempUUID: string
  /** The synced row of the same name in the folder, once the row is recorded. */
  namesakeId?: string
}

// ---- the path lock -----------------------------------------------------------

const pathLocks = new Map<string, Promise<void>>()

/** Callers with one key run one after another in arrival order; other keys do not wait. */
export async function withUploadPathLock<T>(key: string, work: () => Promise<T>): Promise<T> {
  const previous = pathLocks.get(key) ?? Promise.resolve()
  let release!: () => void
  const mine = new Promise<void>((resolve) => {
    release = resolve
  })
  pathLocks.set(key, mine)
  try {
    await previous
    return await work()
  } finally {
    release()
    if (pathLocks.get(key) === mine) pathLocks.delete(key)
  }
}

// ---- steps -------------------------------------------------------------------

export function extractFileContext(event: FileSystemEvent): FileContext {
  const posixPath = normalizePosixPath(event.path)
  return { posixPath, fileName: getFileOrFolderName(posixPath), tempUUID: newTempId() }
}

export function validateFileMetadata(context: FileContext, fileMetaData: FileMetaData | undefined): FileMetaData {
  if (!context.fileName || !fileMetaData)
    throw new FileUploadError(CbfsErrorCode.FileMetaDataInvalid, 'File metadata is missing. FileUpload not possible')
  return fileMetaData
}

/**
 * The temporary row, found its parent folder and written in one statement; answers the parent's row
 * (and keeps in `context` the synced row of the same name, the file whose new content this is).
 */
export async function recordLocalNode(context: FileContext, meta: FileMetaData): Promise<NodeRecord> {
  try {
    const { parent, namesakeId } = await nodeRepository.insertLocalFileAtPath(getParentDirectory(context.posixPath), {
      id: context.tempUUID,
      displayName: context.fileName,
      type: 'file',
      local_name: context.fileName,
      local_size: meta.size,
      local_mtime: meta.last_modified,
      is_public: 0,
    })
    context.namesakeId = namesakeId ?? undefined
    return parent
  } catch (error) {
    if (isDBError(error, 'NODE_NOT_FOUND')) throw new FileUploadError(CbfsErrorCode.FileOrFolderNotFound, 'Parent node not found')
    throw error
  }
}

export async function getDataroomOfNode(node: NodeRecord): Promise<NodeRecord | null> {
  if (node.type === 'dataroom') return node
  const id = await nodeRepository.getDataroomIdOfNode(node.id)
  return id ? nodeRepository.getNodeById(id) : null
}

/** Once per public data room: tells the user that what goes there is reachable through its public link. */
export async function publicUploadNotice(parent: NodeRecord, _eventType: string): Promise<void> {
  try {
    if (!parent.is_public) return
    const dataroom = await getDataroomOfNode(parent)
    if (!dataroom) {
      log.debug(`[publicUploadNotice] No dataroom found for parent ${parent.id}; skipping notice`)
      return
    }
    if (!(await nodeRepository.claimPublicUploadNotice(dataroom.id))) return
    log.info(`[publicUploadNotice] First upload into publicly shared dataroom ${dataroom.id}; notifying user`)
    let shown = false
    try {
      shown = await notifyFileSystemEvent('public_dataroom_upload', 'info', {
        rawTranslationKey: PUBLIC_UPLOAD_NOTICE_KEY,
        params: { name: dataroom.displayName },
      })
    } catch (error) {
      log.error(`[publicUploadNotice] Sending the notice for dataroom ${dataroom.id} failed: ${errorText(error)}`)
    }
    if (!shown) {
      log.warn(`[publicUploadNotice] Notice for dataroom ${dataroom.id} was not delivered; releasing the claim`)
      await nodeRepository.releasePublicUploadNotice(dataroom.id)
    }
  } catch (error) {
    log.error(`[publicUploadNotice] Failed to notify about upload into public dataroom: ${errorText(error)}`)
  }
}

/** Fails every older upload of the same file that is still waiting or running. */
export async function supersedeOlderUploads(
  fileName: string,
  parentId: string,
  newTaskId: string,
  newIsChange = false,
): Promise<void> {
  const store = useUploadsStore()
  const older = store.inProgressOf(fileName, parentId).filter((r) => r.id !== newTaskId)
  for (const row of older) {
    const { id: taskId, status } = row
    log.info(`[uploadResumeService] A newer local change supersedes the ${status} upload taskId=${taskId} in parent ${parentId}`)
    if (status === 'uploading') {
      if (!(await interruptRunningUpload(taskId))) {
        log.info(`[uploadResumeService] The upload taskId=${taskId} ended before it could be superseded; its result stands`)
        continue
      }
    } else {
      markTaskCancelled(taskId)
      dropPausedUpload(taskId)
    }
    store.setFailed(taskId, SUPERSEDED_REASON, SUPERSEDED_CODE)
    // One whose row waits for the disk to take the server's id is not taken up any more: this one carries the file.
    forgetHeldTask(taskId)
    if (handOverCreations(taskId, newTaskId, newIsChange)) {
      log.info(`[uploadResumeService] The creation taskId=${taskId} is answered with the outcome of taskId=${newTaskId}`)
      continue
    }
    try {
      await finalizeTask(taskId, CbfsErrorCode.OperationError)
    } catch (error) {
      log.error(`[uploadResumeService] Failed to finalize superseded upload taskId=${taskId}: ${errorText(error)}`)
    }
  }
}

export async function enqueueUploadAction(
  context: FileContext,
  parentId: string,
  event: FileSystemEvent,
  queued: () => void = () => {},
): Promise<void> {
  try {
    const meta = event.fileMetaData as FileMetaData
    const strategy: UploadStrategy = event.type === FileSystemEventType.UpdateFile ? 'VERSIONING' : 'KEEP_BOTH'
    const store = useUploadsStore()
    const taskId = event.taskid
    const onError = async (error: ActionError) => {
      log.error(`[createFileService] Upload failed for nodeId=${error.nodeId}: ${error.reason}`)
      store.setFailed(taskId, error.reason, error.backendErrorCode)
      // A reported failure is never answered to the kit as success.
      await finalizeTask(taskId, actionFailureCode(error))
      await settleCarriedCreations(taskId, actionFailureCode(error))
    }
    const onSuccess = async () => {
      log.debug(`[createFileService] Successfully processed action for ${context.tempUUID}`)
      store.setCompleted(taskId)
      await finalizeTask(taskId)
      await settleCarriedCreations(taskId)
    }
    const action: UploadFileAction = uploadFileAction(
      context.tempUUID,
      taskId,
      parentId,
      context.fileName,
      meta.size,
      meta.last_modified,
      strategy,
      onError,
      onSuccess,
      uploadRegisteredFile,
      uploadPartV2,
      completeUploadV2,
      abortUploadV2,
      event.sentryTrace,
      1,
    )
    if (strategy === 'VERSIONING') action.previousVersionId = context.namesakeId
    await withUploadPathLock(`${parentId}/${context.fileName}`, async () => {
      const isChange = event.type === FileSystemEventType.UpdateFile
      await supersedeOlderUploads(context.fileName, parentId, taskId, isChange)
      if (!isChange) recordCreationTask(taskId)
      store.addUpload(taskId, context.fileName, meta.size, parentId, context.tempUUID)
      endRecording(context.tempUUID)
    })
    // The kit gave the task up while the row was written (its file went): its cancel_task found no upload to cancel.
    if (isTaskWithdrawn(taskId)) await handleCancelTaskEvent(event)
    const uploaded = enqueueSyncAction(action)
    queued()
    await uploaded
  } catch (error) {
    log.error(`Error enqueueing upload action: ${errorText(error)}`)
    throw error
  }
}

/** `onRecorded` is told once the temporary row is in the table, `queued` once its upload is queued as well. */
export async function processFileCreation(
  event: FileSystemEvent,
  onRecorded?: () => void,
  queued?: () => void,
): Promise<void> {
  let context: FileContext | null = null
  try {
    context = extractFileContext(event)
    const meta = validateFileMetadata(context, event.fileMetaData)
    // Between its row and its upload row, an older upload of the file that ends must not take the row for its leftover.
    beginRecording(context.tempUUID)
    const parent = await recordLocalNode(context, meta)
    onRecorded?.()
    if (event.type === FileSystemEventType.CreateFile && (await tookServerTwin(context, parent.id, meta, event))) {
      queued?.()
      return
    }
    void publicUploadNotice(parent, event.type)
    await enqueueUploadAction(context, parent.id, event, queued)
  } catch (error) {
    log.error(`Error processing file creation: ${errorText(error)}`)
    throw error
  } finally {
    if (context) endRecording(context.tempUUID)
  }
}

/**
 * A creation raised again after a kill whose upload reached the server: the file the start's pass
 * left to it (same folder, name, size and modification time) is this file, not a new one. Its row
 * takes the server's id and the task is answered, with nothing sent again.
 */
async function tookServerTwin(context: FileContext, parentId: string, meta: FileMetaData, event: FileSystemEvent): Promise<boolean> {
  const twin = takeServerTwin(parentId, context.fileName)
  if (!twin) return false
  if (!isSameCreation(twin, meta.size, meta.last_modified)) {
    log.info(`[createFileService] The server's ${twin.id} at this name is another file; task ${event.taskid} uploads its own`)
    return false
  }
  await nodeRepository.promoteTempNode(context.tempUUID, {
    newUUID: twin.id,
    remote_name: twin.name,
    remote_size: twin.size,
    remote_lastModified: twin.lastModified,
    remote_parent_id: parentId,
    file_version_set_id: twin.fileVersionSetId,
  })
  log.info(`[createFileService] Task ${event.taskid} is the creation of ${twin.id}, carried out before a kill took its answer`)
  await finalizeTask(event.taskid)
  return true
}

// ---- the event handlers --------------------------------------------------------

interface Texts {
  called: string
  started: string
  completed: string
  failed: string
  operation: string
}

async function failTask(event: FileSystemEvent, error: unknown, texts: Texts): Promise<void> {
  log.error(`${texts.failed}: ${errorText(error)}`)
  const reported =
    error instanceof CodedSyncError && error.name === 'FileUploadError'
      ? error
      : new FileUploadError(CbfsErrorCode.OperationError, error instanceof Error ? error.message : String(error))
  captureError(reported, {
    operation: texts.operation,
    details: { taskId: event.taskid, reason: reported.message, errorCode: reported.code },
    level: 'error',
  })
  await finalizeTask(event.taskid, reported.code)
}

// New content raised at a place the page put the file back from belongs to the
// file where it went back: uploaded at the refused place, it would be a stray new
// file there (in another data room) and the file's own row would never get it.
async function atItsPlace(event: FileSystemEvent): Promise<FileSystemEvent> {
  if (event.type !== FileSystemEventType.UpdateFile || !event.path) return event
  const place = putBackPlace(event.path)
  if (!place) return event
  try {
    await nodeRepository.getNodeByPath(event.path)
    // A file of the page's own is there now (created after the put-back): the change is its.
    return event
  } catch (error) {
    if (!isDBError(error, 'NODE_NOT_FOUND')) return event
  }
  log.info(`[createFileService] Task ${event.taskid} names ${redactPath(event.path)}, which was put back to ${redactPath(place)}; its content goes there`)
  return { ...event, path: place }
}

// A change the table could not record keeps its task open and is handled again
// (`again`) once the database takes writes; failing it would leave it unsent until the next start.
function handleFileEvent(event: FileSystemEvent, texts: Texts, again: () => Promise<void>): Promise<void> {
  return inRowOrder([event.path ?? ''], (written) => handleFileEventInOrder(event, texts, again, written))
}

async function handleFileEventInOrder(
  event: FileSystemEvent,
  texts: Texts,
  again: () => Promise<void>,
  written: () => void,
): Promise<void> {
  event = await atItsPlace(event)
  supersedeHeldChange(event)
  let recorded = false
  try {
    const size = event.fileMetaData?.size
    log.debug(`${texts.called} for task ${event.taskid} at ${redactPath(event.path ?? '')} (size: ${size})`)
    addFileOperationBreadcrumb(texts.started, { taskId: event.taskid, size })
    await processFileCreation(
      event,
      () => {
        recorded = true
        changeRecorded(event)
      },
      written,
    )
    addFileOperationBreadcrumb(texts.completed, { taskId: event.taskid })
  } catch (error) {
    if (!recorded && isRefusedWrite(error)) {
      holdChange(event, again, error)
      return
    }
    await failTask(event, error, texts)
  }
}

export async function handleCreateFileEvent(event: FileSystemEvent): Promise<void> {
  try {
    assertNotDataroomLevel(event)
  } catch (error) {
    if (error instanceof DataroomLevelOperationError) return handleDataroomLevelCreateFile(event)
    throw error
  }
  return handleFileEvent(event, {
    called: 'handleCreateFileEvent called',
    started: 'Create file started',
    completed: 'Create file completed',
    failed: 'Error handling create file event',
    operation: 'file.create',
  }, () => handleCreateFileEvent(event))
}

export function handleUpdateFileEvent(event: FileSystemEvent): Promise<void> {
  return handleFileEvent(event, {
    called: 'handleUpdateFileEvent called',
    started: 'Update file started',
    completed: 'Update file completed',
    failed: 'Error handling update file event',
    operation: 'file.update',
  }, () => handleUpdateFileEvent(event))
}

/** A file directly in the root, where only data rooms live: the user is told, the file stays on disk. */
export async function handleDataroomLevelCreateFile(event: FileSystemEvent): Promise<void> {
  let name = ''
  try {
    name = getFileOrFolderName(event.path)
  } catch {
    // An empty path names nothing.
  }
  await notifyFileSystemEvent(FileSystemEventType.CreateFile, 'error', { context: 'dataroom', name })
  await finalizeTask(event.taskid, CbfsErrorCode.OperationDenied)
}

export const createFileService = {
  handleCreateFileEvent,
  handleUpdateFileEvent,
  handleDataroomLevelCreateFile,
  uploadRegisteredFile,
  uploadPartV2,
  completeUploadV2,
  abortUploadV2,
  processFileCreation,
  extractFileContext,
  validateFileMetadata,
  recordLocalNode,
  enqueueUploadAction,
}
