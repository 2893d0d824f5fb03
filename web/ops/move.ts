// A move the user makes inside a data room is carried to the server after a
// fresh read shows the item where the table last knew it; anything refused is
// moved back on disk.

import { errorText, getDataroomName, isDBError, getFileOrFolderName, getParentDirectory, isDataroomPath, log, nodeRepository, normalizePosixPath, redactPath, createPath, type NodeRecord } from '../nodedb'
import {
  CbfsErrorCode,
  DataroomLevelOperationError,
  ItemMoveError,
  answerChange,
  assertNotDataroomLevel,
  enqueueSyncAction,
  isExistingDataroomPath,
  moveL2RAction,
  moveLocalItem,
  namesEqualCaseInsensitive,
  wasContentItemMoved,
  type ActionError,
  type FileSystemEvent,
  type ItemType,
  type MoveL2RAction,
} from '../sync'
import { recordPutBack } from '../sync/putBacks'
import { inRowOrder } from '../sync/rowOrder'
import {
  LeftForNextStart,
  addFileOperationBreadcrumb,
  carryThroughOutages,
  contentTypeOf,
  currentNodeId,
  followCreation,
  replacedMeanwhile,
  writeRowAt,
  getRemoteContentItemState,
  isServerUnavailable,
  itemTypeOfNode,
  moveBack,
  notify,
  renameBack,
  report,
  type RemoteItem,
} from './common'
import { isNameTaken, moveContentItem, renameContentItem } from './graphql'

const MOVED_MEANWHILE = 'file/folder was moved in the meantime'
const RENAMED_MEANWHILE = 'file/folder was renamed in the meantime'

function moveItemContext(itemType: string | undefined): 'file' | 'folder' {
  return itemType === 'file' ? 'file' : 'folder'
}

export function moveL2RService(event: FileSystemEvent): Promise<void> {
  return inRowOrder([event.path, event.newPath ?? ''], (written) => moveItemEvent(event, written))
}

async function moveItemEvent(event: FileSystemEvent, written: () => void): Promise<void> {
  const { taskid: taskId, path } = event
  const newPath = event.newPath ?? ''
  log.debug(
    `[moveL2RService] Handling move item event for task ${taskId} from path ${redactPath(path)} to new path ${redactPath(newPath)}`,
  )
  let rowMoved = false
  try {
    assertNotDataroomLevel(event)
    if (getDataroomName(path) !== getDataroomName(newPath)) {
      // No row where it was: a new item whose creation was carried along with the move
      // (raised again after a restart, or still to come) is reported in the other room,
      // where the server gets it. Moving it back would part the disk from the server.
      if (!isDataroomPath(path) && !(await rowAt(path))) {
        log.info(`[moveL2RService] No row at ${redactPath(path)}; its creation carries the move of task ${taskId} into the other room`)
        return answerChange(taskId)
      }
      throw new ItemMoveError(CbfsErrorCode.OperationDenied, 'Cannot move items to another dataroom')
    }
    const newParent = await nodeRepository.getNodeByPath(getParentDirectory(normalizePosixPath(newPath)))
    const newName = getFileOrFolderName(newPath)
    const newParentId = newParent?.id
    const node = await writeRowAt(path, async (row) => {
      if (!row.id || !newParentId) {
        log.error(
          `[moveL2RService] Invalid nodeId or newParentId for move event: nodeId=${row.id}, newParentId=${newParentId}`,
        )
        throw new ItemMoveError(CbfsErrorCode.FileOrFolderNotFound, 'Node or new parent node not found for move operation')
      }
      await nodeRepository.setLocalParentAndName(row.id, newParentId, newName)
    })
    rowMoved = true
    await carryMove(node.id, newParentId as string, taskId, written)
  } catch (error) {
    // Still to carry: the kit raises it again at the next start.
    if (error instanceof LeftForNextStart) return log.info(`[moveL2RService] ${error.message}`)
    if (error instanceof DataroomLevelOperationError) {
      await handleDataroomLevelMove(event)
      return answerChange(taskId)
    }
    const moved = isDBError(error, 'NODE_NOT_FOUND') ? await rowAt(newPath) : null
    if (moved) {
      // Raised again after a restart: the table has the item where the move put it,
      // and the server too unless its parent or name differs.
      if (moved.remote_parent_id && (moved.remote_parent_id !== moved.local_parent_id || moved.displayName !== moved.remote_name)) {
        log.info(`[moveL2RService] The move of task ${taskId} was recorded and not carried; carrying it now`)
        return carryMove(moved.id, moved.local_parent_id as string, taskId, () => {})
      }
      log.info(`[moveL2RService] The move of task ${taskId} was carried already`)
      return answerChange(taskId)
    }
    if (isDBError(error, 'NODE_NOT_FOUND') && !(await rowAt(path))) {
      // No row at either place: the page never heard of the item where it was (a new item
      // whose creation, raised again after a restart or still to come, reports it at the new
      // place). Moving it back would part the disk from what the server gets.
      log.info(`[moveL2RService] No row at ${redactPath(path)} or at the new place; its creation carries the move`)
      return answerChange(taskId)
    }
    if (rowMoved || !(error instanceof ItemMoveError)) {
      const failure = new ItemMoveError(CbfsErrorCode.OperationError, error instanceof Error ? error.message : String(error))
      log.error(`[moveL2RService] Error handling move item event for task ${taskId}: ${errorText(error)}`)
      report(failure, 'content.move.l2r', { taskId, reason: failure.message, errorCode: failure.code })
    }
    // Once the row moved, the queued action carries the move or puts it back itself.
    if (rowMoved) return
    // Nothing will carry the move to the server: the disk goes back to what the table has.
    const name = getFileOrFolderName(path)
    const context = isDataroomPath(path) ? 'dataroom' : moveItemContext(event.itemType)
    void notify('move_item', 'error', { context, name })
    await moveBack(newPath, path, event.itemType as ItemType).then(
      (restored) => recordPutBack(newPath, restored),
      (failure: unknown) => log.error(`[moveL2RService] Failed to move the item back on disk: ${errorText(failure)}`),
    )
    await answerChange(taskId)
  }
}

// Queues the move of the row to its new parent and answers the kit's task once it has run.
async function carryMove(nodeId: string, newParentId: string, taskId: string, written: () => void): Promise<void> {
  addFileOperationBreadcrumb('Move L2R started', { nodeId, newParentId, taskId })
  const onError = async (error: ActionError): Promise<void> => {
    const key =
      error.errorCode === CbfsErrorCode.FileOrFolderNotFound
        ? `notification.error.move_item.${error.reason}`
        : 'notification.error.move_item.default'
    log.error(`[moveL2RService] Failed processing move action for nodeId=${nodeId} to newParentId=${newParentId}`)
    void notify('move_item', 'error', { rawTranslationKey: key })
    await rollbackMoveL2R({ nodeId: error.nodeId, reason: error.reason })
  }
  const onSuccess = async (): Promise<void> => {
    log.debug(`[moveL2RService] Successfully processed move action for nodeId=${nodeId} to newParentId=${newParentId}`)
    // The upload of a new file may have given the row the server's id meanwhile.
    await nodeRepository.setRemoteParent(currentNodeId(nodeId), newParentId)
    addFileOperationBreadcrumb('Move L2R completed', { nodeId, newParentId, taskId })
  }
  const queued = enqueueSyncAction(moveL2RAction(nodeId, taskId, newParentId, onError, onSuccess))
  written()
  await queued
  await answerChange(taskId)
}

async function rowAt(path: string): Promise<NodeRecord | null> {
  try {
    return await nodeRepository.getNodeByPath(path)
  } catch {
    return null
  }
}

export async function handleDataroomLevelMove(event: FileSystemEvent): Promise<void> {
  const { taskid: taskId, path } = event
  const newPath = event.newPath ?? ''
  log.debug(
    `[moveL2RService] Handling dataroom level move event for task ${taskId} from path ${redactPath(path)} to new path ${redactPath(newPath)}`,
  )
  let context: 'dataroom' | 'not_synced' | 'default' = 'default'
  if (isDataroomPath(path)) context = (await isExistingDataroomPath(path)) ? 'dataroom' : 'not_synced'
  void notify('move_item', 'error', { context, name: getFileOrFolderName(path) })
  await moveLocalItem(newPath, path, event.itemType as ItemType)
  recordPutBack(newPath, path)
}

interface LocalMoveState {
  id: string
  last_known_remote_parent_id: string
  /** The server's name as the table last knew it. */
  last_known_remote_name: string
  type: string
  local_name: string
  displayName: string
}

async function getLocalContentItemState(nodeId: string): Promise<LocalMoveState> {
  const row = await nodeRepository.getNodeById(nodeId)
  if (!row.remote_parent_id || !row.type || !row.local_name || !row.displayName) {
    const text = `[getLocalContentItemState] Local node with ID '${nodeId}' has invalid data`
    log.error(text)
    throw new ItemMoveError(CbfsErrorCode.FileMetaDataInvalid, text)
  }
  return {
    id: row.id,
    last_known_remote_parent_id: row.remote_parent_id,
    last_known_remote_name: row.remote_name || row.local_name,
    type: row.type,
    local_name: row.local_name,
    displayName: row.displayName,
  }
}

async function getRemoteState(nodeId: string, type: string): Promise<RemoteItem> {
  const invalid = (message: string) => new ItemMoveError(CbfsErrorCode.FileMetaDataInvalid, message)
  const item = await getRemoteContentItemState(nodeId, type, invalid, () => true)
  if (item.fileState === 'DELETED') throw new ItemMoveError(CbfsErrorCode.FileOrFolderNotFound, 'itemDeleted')
  return item
}

export async function wasParentDeleted(parentId: string): Promise<void> {
  // The top of a data room is no content item of its own; the server refuses a
  // move into a data room that is gone.
  const row = await nodeRepository.getNodeById(parentId).catch(() => null)
  if (row?.type === 'dataroom') return
  try {
    await getRemoteState(parentId, 'folder')
  } catch (error) {
    if (error instanceof ItemMoveError && error.code === CbfsErrorCode.FileOrFolderNotFound) {
      log.error(`[wasParentDeleted] Parent with ID '${parentId}' was deleted in the meantime`)
      throw new ItemMoveError(CbfsErrorCode.FileOrFolderNotFound, 'newParentDeleted')
    }
    throw error
  }
}

export async function moveL2RHandler(queued: MoveL2RAction): Promise<void> {
  const action = await followCreation(queued, 'moveL2RHandler')
  if (!action) return
  await carryThroughOutages('moveL2RHandler', action.nodeId, () => moveOnce(action))
}

async function moveOnce(action: MoveL2RAction): Promise<void> {
  const { nodeId, taskId, newParentId } = action
  const refuse = async (reason: string, errorCode: CbfsErrorCode): Promise<void> => {
    const replacement = replacedMeanwhile(nodeId)
    if (replacement) {
      log.info(`[moveL2RHandler] ${nodeId} was replaced by its new version ${replacement}; moving that`)
      return moveOnce({ ...action, nodeId: replacement })
    }
    report(new ItemMoveError(errorCode, reason), 'item.move.l2r', { nodeId, taskId, newParentId, reason, errorCode })
    await action.onError({ taskId, nodeId, errorCode, reason })
  }
  log.debug(`[moveL2RHandler] move nodeId=${nodeId} to newParentId=${newParentId}`)
  try {
    const local = await getLocalContentItemState(nodeId)
    const remote = await getRemoteState(nodeId, local.type)
    await wasParentDeleted(newParentId)
    addFileOperationBreadcrumb('Move L2R started', { nodeId, oldParentId: remote.parentId, newParentId })
    // Already in the new folder: an earlier attempt whose answer was lost carried it.
    const carried = remote.parentId === newParentId
    if (!carried && wasContentItemMoved(local.last_known_remote_parent_id, remote.parentId)) {
      log.warn(`[moveL2RHandler] CONFLICT: Node ${nodeId} was moved remotely`)
      await refuse(MOVED_MEANWHILE, CbfsErrorCode.OperationError)
      return
    }
    // Against the server's name as last known: a rename waiting behind this
    // move has already written its new name into the local columns.
    const nameCarried = carried && namesEqualCaseInsensitive(local.displayName, remote.name)
    if (!nameCarried && !namesEqualCaseInsensitive(local.last_known_remote_name, remote.name)) {
      log.warn(`[moveL2RHandler] CONFLICT: Node ${nodeId} was renamed remotely`)
      await refuse(RENAMED_MEANWHILE, CbfsErrorCode.OperationError)
      return
    }
    // A file uploaded after the move was registered in its new folder already.
    let serverName = remote.name
    if (remote.parentId !== newParentId) {
      if (local.displayName === remote.name) await moveContentItem([nodeId], newParentId)
      else serverName = await moveRenaming(local, remote, newParentId)
    }
    log.debug(`[moveL2RHandler] Successfully moved nodeId=${nodeId} to newParentId=${newParentId}`)
    if (local.displayName !== serverName) await carryName(local, { ...remote, name: serverName })
    // Taken here, or by an attempt whose answer was lost.
    else if (local.local_name !== serverName || local.last_known_remote_name !== serverName) await recordName(local)
    await action.onSuccess()
    addFileOperationBreadcrumb('Move L2R completed', { nodeId, newParentId })
  } catch (error) {
    if (isServerUnavailable(error)) throw error
    if (error instanceof ItemMoveError) await refuse(error.message, error.code)
    else await refuse(errorText(error), CbfsErrorCode.OperationError)
  }
}

/**
 * Moves an item that also takes a new name, whatever names the two folders hold:
 * the move first; when the old name is taken in the new folder, the new name first,
 * in the old folder; when that is taken there too, a passing name nobody uses.
 * Answers the name the server gives the item now.
 */
async function moveRenaming(local: LocalMoveState, remote: RemoteItem, newParentId: string): Promise<string> {
  const nodeId = local.id
  const contentType = contentTypeOf(local.type) as 'FILE' | 'FOLDER'
  try {
    await moveContentItem([nodeId], newParentId)
    return remote.name
  } catch (error) {
    if (!isNameTaken(error)) throw error
    log.info(`[moveL2RHandler] The old name of ${nodeId} is taken in the new folder; renaming it first`)
  }
  let name = local.displayName
  try {
    await renameContentItem(nodeId, name, contentType)
  } catch (error) {
    if (!isNameTaken(error)) throw error
    name = passingName(local.displayName)
    log.info(`[moveL2RHandler] The new name of ${nodeId} is taken in its folder too; moving it under a passing name`)
    await renameContentItem(nodeId, name, contentType)
  }
  // A retry after a server error starts from the name the server now has.
  await nodeRepository.setRemoteName(nodeId, name)
  try {
    await moveContentItem([nodeId], newParentId)
  } catch (error) {
    if (isServerUnavailable(error)) throw error
    // The item stays in its old folder: it gets its old name back there, as the rollback gives it on disk.
    await renameContentItem(nodeId, remote.name, contentType).then(
      () => nodeRepository.setRemoteName(nodeId, remote.name),
      (failure: unknown) => log.error(`[moveL2RHandler] Failed to give ${nodeId} its old name back on the server: ${errorText(failure)}`),
    )
    throw error
  }
  return name
}

/** A name for the time of a move, unlike any a user gives: the final name with a random mark. */
function passingName(name: string): string {
  const mark = Math.random().toString(36).slice(2, 10)
  const dot = name.lastIndexOf('.')
  return dot > 0 ? `${name.slice(0, dot)} (moving ${mark})${name.slice(dot)}` : `${name} (moving ${mark})`
}

// The server took the new name: the table's names follow.
async function recordName(local: LocalMoveState): Promise<void> {
  await nodeRepository.setLocalName(local.id, local.displayName)
  await nodeRepository.setRemoteName(local.id, local.displayName)
}

/**
 * A move that also renamed the item: the server takes the new name too, so
 * disk, table and server agree. When the server refuses the name, the item is
 * renamed back on disk to the server's name and the user is told.
 */
async function carryName(local: LocalMoveState, remote: RemoteItem): Promise<void> {
  const nodeId = local.id
  const contentType = contentTypeOf(local.type) as 'FILE' | 'FOLDER'
  try {
    await renameContentItem(nodeId, local.displayName, contentType)
    await recordName(local)
    return
  } catch (error) {
    // The move went through; the whole change is sent again, and finds it carried.
    if (isServerUnavailable(error)) throw error
    log.warn(`[moveL2RHandler] Resync required local name differs from remote name! ${errorText(error)}`)
  }
  try {
    const path = await nodeRepository.getLocalPathOfNode(nodeId)
    if (!path) throw new Error('Node path not found')
    const name = await renameBack(`/${path}`, remote.name, itemTypeOfNode(local.type))
    await nodeRepository.setLocalName(nodeId, name)
  } catch (error) {
    log.error(`[moveL2RHandler] Failed to restore the server's name on disk: ${errorText(error)}`)
  }
  void notify('move_item', 'info', { context: moveItemContext(local.type), name: local.displayName })
}

export async function rollbackMoveL2R({ nodeId, reason }: { nodeId: string; reason: string }): Promise<void> {
  log.debug(`[ROLLBACK moveL2R] nodeId=${nodeId} reason=${reason}`)
  const row: NodeRecord = await nodeRepository.getNodeById(nodeId)
  const localPath = await nodeRepository.getLocalPathOfNode(nodeId)
  const remotePath = row.remote_parent_id ? await nodeRepository.getRemotePathOfNode(nodeId) : null
  if (!localPath || !remotePath) {
    log.error(`[ROLLBACK moveL2R] Cannot rollback move for nodeId=${nodeId} as old parent path could not be found`)
    return
  }
  // The remote path ends in the new display name; the item goes back under its old one.
  const oldName = row.local_name || row.displayName
  const oldPath = createPath(getParentDirectory(`/${remotePath}`), oldName)
  try {
    const restored = await moveBack(`/${localPath}`, oldPath, itemTypeOfNode(row.type))
    await nodeRepository.setLocalParent(nodeId, row.remote_parent_id)
    const restoredName = getFileOrFolderName(restored)
    if (restoredName !== row.displayName || restoredName !== row.local_name) await nodeRepository.setLocalName(nodeId, restoredName)
  } catch (error) {
    log.error(`[ROLLBACK moveL2R] Failed to move item on disk during rollback: ${error instanceof Error ? error.message : String(error)}`)
  }
}
