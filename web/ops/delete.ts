// An item the user deletes below the data rooms is deleted on the server after a
// fresh read shows it where and as the table last knew it and, for a folder,
// holding nothing the local side has not seen. Otherwise a file comes back as a
// placeholder, a folder's rows go so the next reconciliation brings it back,
// and the user is told.

import { errorText, isDBError, log, nodeRepository, redactPath, type NodeRecord } from '../nodedb'
import {
  CbfsErrorCode,
  DataroomLevelOperationError,
  answerChange,
  DeleteContentError,
  assertNotDataroomLevel,
  createLocalFile,
  deleteL2RAction,
  engineDeps,
  enqueueSyncAction,
  fetchContent,
  isExistingDataroomPath,
  isTempId,
  namesEqualCaseInsensitive,
  wasContentItemMoved,
  type ActionError,
  type DeleteL2RAction,
  type FileSystemEvent,
} from '../sync'
import { inRowOrder } from '../sync/rowOrder'
import { registeredHere } from '../transfer/promotions'
import {
  LeftForNextStart,
  addFileOperationBreadcrumb,
  carryThroughOutages,
  followCreation,
  replacedMeanwhile,
  getRemoteContentItemState,
  isServerUnavailable,
  notify,
  report,
  writeRowAt,
  type RemoteItem,
} from './common'
import { deleteContent } from './graphql'

const OPERATION = 'content.delete.l2r'
const NO_CODE = 0 as CbfsErrorCode

export const DeleteRefusal = {
  MOVED: 'file/folder was moved in the meantime',
  RENAMED: 'file/folder was renamed in the meantime',
  UNSEEN_CONTENT: 'folder holds remote content not seen locally',
  FAILED: 'failed to delete file/folder on remote',
} as const

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error))

export function handleDeleteItemEvent(event: FileSystemEvent): Promise<void> {
  return inRowOrder([event.path], (written) => deleteItemEvent(event, written))
}

async function deleteItemEvent(event: FileSystemEvent, written: () => void): Promise<void> {
  const { taskid: taskId, path, itemType } = event
  log.debug(`[deleteL2RService] Handling delete event for ${itemType} at path: ${redactPath(path)}`)
  try {
    assertNotDataroomLevel(event)
    const nodeId = (await writeRowAt(path, (row) => nodeRepository.markLocalDeleted(row.id))).id
    addFileOperationBreadcrumb('Delete L2R started', { nodeId, itemType, taskId })
    const onSuccess = async (): Promise<void> => {
      log.debug(`[deleteL2RService] Successfully processed delete action${taskId ? ` for ${taskId}` : ''}`)
      addFileOperationBreadcrumb('Delete L2R completed', { nodeId, taskId })
    }
    const queued = enqueueSyncAction(deleteL2RAction(nodeId, taskId, rollbackDeleteL2R, onSuccess))
    written()
    await queued
    await answerChange(taskId)
  } catch (error) {
    // Still to carry: the kit raises it again at the next start.
    if (error instanceof LeftForNextStart) return log.info(`[deleteL2RService] ${error.message}`)
    if (error instanceof DataroomLevelOperationError) {
      await handleDataroomLevelDelete(event)
      return answerChange(taskId)
    }
    if (isDBError(error, 'NODE_NOT_FOUND')) {
      // Its creation never reached the page (withdrawn on the way), or the deletion was
      // carried already and raised again after a restart: nothing to change.
      log.info(`[deleteL2RService] No row at path: ${redactPath(path)}; nothing there for the server to delete`)
      return answerChange(taskId)
    }
    if (error instanceof DeleteContentError) {
      log.error(`[deleteL2RService] Failed to delete item. Code: ${error.code}, Message: ${error.message}`)
      report(error, OPERATION, { reason: error.message, errorCode: error.code })
      return
    }
    log.error(`[deleteL2RService] Unexpected error in handleDeleteItemEvent: ${messageOf(error)}`)
    report(new DeleteContentError(NO_CODE, messageOf(error)), OPERATION, { reason: messageOf(error) })
  }
}

export async function handleDataroomLevelDelete(event: FileSystemEvent): Promise<void> {
  try {
    if (await isExistingDataroomPath(event.path)) {
      const row = await nodeRepository.getNodeByPath(event.path)
      await nodeRepository.deleteNode(row.id)
      void notify('delete_item', 'error', { context: 'dataroom', name: row.displayName })
      return
    }
    log.debug(`[deleteL2RService] Deleted unsynced dataroom at ${redactPath(event.path)}`)
  } catch (error) {
    log.error(`[handleDataroomLevelDelete] Unexpected error: ${messageOf(error)}`)
  }
}

async function getLocalContentItemState(nodeId: string): Promise<NodeRecord> {
  const row = await nodeRepository.getNodeById(nodeId)
  if (!row.local_parent_id || !row.type || !row.local_name) {
    const text = `[getLocalContentItemState] Local node with ID '${nodeId}' has invalid data`
    log.error(text)
    throw new DeleteContentError(CbfsErrorCode.FileMetaDataInvalid, text)
  }
  return row
}

function getRemoteState(nodeId: string, type: string): Promise<RemoteItem> {
  // Folders are read without a file state.
  const invalid = (message: string) => new DeleteContentError(CbfsErrorCode.FileMetaDataInvalid, message)
  return getRemoteContentItemState(nodeId, type, invalid, (item) => item.type === 'FILE')
}

/**
 * Whether the server's copy of the folder holds an item, at any depth, that
 * has no row: something another user added that the local side never showed.
 * A file one of this run's uploads made there is no such item, though its row
 * may not carry its id yet (the upload just completed, or was cancelled when
 * the file went and is being deleted there). One listing and one table read
 * per server folder.
 */
export async function holdsUnseenContent(folderId: string): Promise<boolean> {
  const pending = [folderId]
  while (pending.length > 0) {
    const parentId = pending.pop() as string
    const [listed, rows] = await Promise.all([fetchContent(parentId), nodeRepository.getChildren(parentId)])
    const known = new Set(rows.map((r) => r.id))
    for (const item of listed) {
      if (!known.has(item.id) && !registeredHere(item.id)) return true
      if (item.type === 'FOLDER') pending.push(item.id)
    }
  }
  return false
}

async function clearUploadEntries(row: NodeRecord | null, nodeId: string): Promise<void> {
  const remove = engineDeps().uploads.removeUploadsFor
  if (!row?.local_name || !row.local_parent_id || !remove) return
  try {
    await remove(row.local_name, row.local_parent_id)
  } catch (error) {
    log.warn(`[deleteL2R] Could not clear upload entries for ${nodeId}: ${messageOf(error)}`)
  }
}

export async function deleteL2R(queued: DeleteL2RAction): Promise<void> {
  const action = await followCreation(queued, 'deleteL2R')
  if (!action) return
  const { nodeId, taskId } = action
  const refuse = async (reason: string, errorCode: CbfsErrorCode | undefined): Promise<void> => {
    const replacement = replacedMeanwhile(nodeId)
    if (replacement) {
      log.info(`[deleteL2R] ${nodeId} was replaced by its new version ${replacement}; deleting that`)
      return deleteL2R({ ...action, nodeId: replacement })
    }
    report(new DeleteContentError(errorCode ?? NO_CODE, reason), OPERATION, { nodeId, taskId, reason, errorCode: errorCode ?? 0 })
    await action.onError({ nodeId, reason, taskId, errorCode })
  }
  log.debug(`[deleteL2R] Starting delete action for nodeId=${nodeId}`)
  if (isTempId(nodeId)) {
    log.debug(`[deleteL2R] Skipping remote deletion for temporary node ${nodeId}`)
    const row = await nodeRepository.getNodeById(nodeId).catch(() => null)
    await clearUploadEntries(row, nodeId)
    try {
      await nodeRepository.deleteNode(nodeId)
    } catch {
      log.debug(`[deleteL2R] Node ${nodeId} was already removed locally`)
    }
    await action.onSuccess({ taskId })
    return
  }
  await carryThroughOutages('deleteL2R', nodeId, () => deleteOnce(action, refuse))
}

async function deleteOnce(action: DeleteL2RAction, refuse: (reason: string, errorCode: CbfsErrorCode | undefined) => Promise<void>): Promise<void> {
  const { nodeId, taskId } = action
  try {
    const local = await getLocalContentItemState(nodeId)
    const remote = await getRemoteState(nodeId, local.type)
    if (remote.fileState === 'DELETED') {
      // Gone there already: an earlier attempt whose answer was lost, or another user.
      log.debug(`[deleteL2R] Node ${nodeId} is deleted on the server already`)
      await nodeRepository.deleteNode(nodeId)
      await action.onSuccess({ taskId })
      return
    }
    addFileOperationBreadcrumb('Delete L2R started', { nodeId, type: remote.type, parentId: remote.parentId })
    if (wasContentItemMoved(local.local_parent_id, remote.parentId)) {
      log.warn(`[deleteL2R] Parent mismatch detected for node ${nodeId}`)
      await refuse(DeleteRefusal.MOVED, CbfsErrorCode.OperationError)
      return
    }
    if (!namesEqualCaseInsensitive(local.local_name, remote.name)) {
      log.warn(`[deleteL2R] CONFLICT: Node ${nodeId} was renamed`)
      await refuse(DeleteRefusal.RENAMED, CbfsErrorCode.OperationError)
      return
    }
    if (remote.type === 'FOLDER' && (await holdsUnseenContent(nodeId))) {
      log.warn(`[deleteL2R] CONFLICT: Folder ${nodeId} holds remote content not seen locally`)
      await refuse(DeleteRefusal.UNSEEN_CONTENT, CbfsErrorCode.OperationError)
      return
    }
    if (remote.type === 'FOLDER' || (remote.type === 'FILE' && remote.fileState === 'ACCESSIBLE')) {
      if (!(await deleteContent(nodeId))) throw new Error(`Remote deletion failed for content item ${nodeId}`)
    }
    await nodeRepository.deleteNode(nodeId)
    await action.onSuccess({ taskId })
  } catch (error) {
    if (isServerUnavailable(error)) throw error
    log.error(`[deleteL2R] Failed nodeId=${nodeId}: ${errorText(error)}`)
    await refuse(DeleteRefusal.FAILED, error instanceof DeleteContentError ? error.code : CbfsErrorCode.OperationError)
  }
}

const positive = (...values: Array<number | null | undefined>) => values.find((v) => typeof v === 'number' && v > 0)

export async function rollbackDeleteL2R(error: ActionError): Promise<void> {
  const { nodeId, reason } = error
  log.debug(`[ROLLBACK deleteL2R] nodeId=${nodeId} reason=${reason}`)
  try {
    const row = await nodeRepository.getNodeById(nodeId).catch(() => null)
    const path = row ? await nodeRepository.getLocalPathOfNode(nodeId) : null
    if (!row || !path) {
      log.error(`[ROLLBACK deleteL2R] Cannot process node ${nodeId}: missing path or metadata`)
      return
    }
    const conflict = { context: 'conflict' as const, name: row.displayName, itemType: row.type }
    if (row.type === 'file') {
      const size = positive(row.local_size, row.remote_size)
      const time = positive(row.local_mtime, row.remote_mtime)
      if (!size || !time) {
        log.error(`[ROLLBACK deleteL2R] Cannot process node ${nodeId}: missing size, creationTime or lastModifiedTime`)
        return
      }
      await createLocalFile(`/${path}`, size, time, time)
      log.debug(`[ROLLBACK deleteL2R] Recreated file ${nodeId} on disk`)
      await nodeRepository.unmarkLocalDeleted(nodeId)
      void notify('delete_item', 'info', conflict)
      log.debug(`[ROLLBACK deleteL2R] Successfully restored file ${nodeId}`)
      return
    }
    await nodeRepository.deleteNode(nodeId)
    log.debug(`[ROLLBACK deleteL2R] Removed folder ${nodeId} from database`)
    void notify('delete_item', 'info', conflict)
  } catch (failure) {
    log.error(`[ROLLBACK deleteL2R] Failed to process rollback: ${messageOf(failure)}`)
  }
}
