// A rename the user makes below the data rooms is carried to the server after a
// fresh read shows the item where and as the table last knew it; anything
// refused is renamed back on disk. A renamed data room is renamed back.

import { formatApiError } from '../api'
import { createDataroomPath, errorText, getFileOrFolderName, isDBError, log, nodeRepository, redactName, redactPath, type NodeRecord } from '../nodedb'
import {
  CbfsErrorCode,
  DataroomLevelOperationError,
  answerChange,
  FileRenameError,
  assertNotDataroomLevel,
  enqueueSyncAction,
  isExistingDataroomPath,
  localRenameItem,
  namesEqualCaseInsensitive,
  renameL2RAction,
  ItemType,
  wasContentItemMoved,
  type ActionError,
  type FileSystemEvent,
  type RenameL2RAction,
} from '../sync'
import { inRowOrder } from '../sync/rowOrder'
import {
  LeftForNextStart,
  addFileOperationBreadcrumb,
  carryThroughOutages,
  contentTypeOf,
  followCreation,
  isServerUnavailable,
  itemTypeOfNode,
  notify,
  readRemoteItem,
  renameBack,
  replacedMeanwhile,
  report,
  writeRowAt,
  type RemoteItem,
} from './common'
import { RemoteRenameError, renameContentItem } from './graphql'

const OPERATION = 'file.rename.l2r'
const NO_CODE = 0 as CbfsErrorCode

/** How long a renamed data room keeps its new name on disk before it is renamed back. */
export const DATAROOM_RENAME_REVERT_MS = 1000

/** The path an item at `path` gets once renamed to `newName`. */
const renamedPath = (path: string, newName: string) => `${path.slice(0, Math.max(0, path.lastIndexOf('/')))}/${newName}`

export function handleRenameItemEvent(event: FileSystemEvent): Promise<void> {
  return inRowOrder([event.path, renamedPath(event.path, event.newName ?? '')], (written) => renameItemEvent(event, written))
}

async function renameItemEvent(event: FileSystemEvent, written: () => void): Promise<void> {
  const { taskid: taskId, path } = event
  const newName = event.newName ?? ''
  log.debug(`[renameL2RService] Handling rename item event: ${redactPath(path)} -> ${redactName(newName)} (taskid: ${taskId})`)
  try {
    assertNotDataroomLevel(event)
    const node = await writeRowAt(path, (row) => nodeRepository.setLocalName(row.id, newName))
    const nodeId = node.id
    addFileOperationBreadcrumb('Rename L2R started', { nodeId, taskId, type: node.type })
    const onSuccess = async (): Promise<void> => {
      log.debug(`[renameL2RService] Successfully processed action for ${nodeId}`)
      addFileOperationBreadcrumb('Rename L2R completed', { nodeId, taskId })
    }
    const queued = enqueueSyncAction(renameL2RAction(nodeId, taskId, rollbackRenameL2R, onSuccess))
    written()
    await queued
    await answerChange(taskId)
  } catch (error) {
    // Still to carry: the kit raises it again at the next start.
    if (error instanceof LeftForNextStart) return log.info(`[renameL2RService] ${error.message}`)
    if (isDBError(error, 'NODE_NOT_FOUND')) {
      // Raised again after a restart, the row already named as the disk: carried unless the server's name differs.
      const renamed = await orNull(nodeRepository.getNodeByPath(renamedPath(path, newName)))
      if (renamed && renamed.remote_name !== null && renamed.remote_name !== renamed.local_name) {
        log.info(`[renameL2RService] The rename of task ${taskId} was recorded and not carried; carrying it now`)
        await enqueueSyncAction(renameL2RAction(renamed.id, taskId, rollbackRenameL2R, async () => {}))
        return answerChange(taskId)
      }
      // Not in the table yet: the creation still to come carries the new name. Or
      // carried already and raised again after a restart.
      log.info(`[renameL2RService] No row at ${redactPath(path)}; its creation carries the new name, or it was carried`)
      return answerChange(taskId)
    }
    if (error instanceof DataroomLevelOperationError) {
      await handleDataroomLevelRename(event)
      return answerChange(taskId)
    }
    const message = error instanceof Error ? error.message : String(error)
    log.error(`Unexpected error in handleRenameItemEvent: ${message}`)
    report(error, 'content.rename.l2r', { reason: message })
  }
}

async function orNull(lookup: Promise<NodeRecord>): Promise<NodeRecord | null> {
  try {
    return await lookup
  } catch (error) {
    if (isDBError(error, 'NODE_NOT_FOUND')) return null
    throw error
  }
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

/** "file" when the name ends in a dot and one or more other characters, else "folder". */
export function guessItemType(name: string): 'file' | 'folder' {
  return /\.[^.]+$/.test(name) ? 'file' : 'folder'
}

export async function handleDataroomLevelRename(event: FileSystemEvent): Promise<void> {
  const { path } = event
  const newName = event.newName ?? ''
  if (await isExistingDataroomPath(path)) {
    void notify('rename_item', 'error', { context: 'dataroom', name: getFileOrFolderName(path) })
    log.error(`[renameL2RService] Attempted to rename dataroom: ${redactPath(path)} -> ${redactName(newName)}`)
    await sleep(DATAROOM_RENAME_REVERT_MS)
    await revertDataroomRename(path, newName)
    return
  }
  const itemType = guessItemType(getFileOrFolderName(path))
  void notify('rename_item', 'error', { context: 'not_synced', itemType })
  log.error(
    `[renameL2RService] CONFLICT: Cannot rename unsynced ${itemType} at dataroom level: ${redactPath(path)} -> ${redactName(newName)}. The ${itemType} is not synced to the server.`,
  )
}

export async function revertDataroomRename(oldPath: string, newName: string): Promise<void> {
  const oldName = getFileOrFolderName(oldPath)
  const currentPath = createDataroomPath(newName)
  log.debug(`[revertDataroomRename] Reverting dataroom rename. oldPath=${redactPath(oldPath)}, currentPath=${redactPath(currentPath)}`)
  try {
    await localRenameItem(currentPath, oldName, ItemType.Folder)
  } catch (error) {
    log.error(`[renameL2RService] Failed to revert dataroom rename: ${error instanceof Error ? error.message : String(error)}`)
  }
}

/** Whether the server took the rename; a failure of the server itself is passed on, to send it again. */
export async function performRemoteRename(contentId: string, newName: string, contentType: 'FILE' | 'FOLDER'): Promise<boolean> {
  try {
    await renameContentItem(contentId, newName, contentType)
    return true
  } catch (error) {
    if (isServerUnavailable(error)) throw error
    if (error instanceof RemoteRenameError) log.error(`[performRemoteRename] Remote rename failed: ${error.message}`)
    else log.error(`[performRemoteRename] Unexpected error: ${errorText(error)}`)
    return false
  }
}

async function readLocalState(nodeId: string): Promise<NodeRecord> {
  const row = await nodeRepository.getNodeById(nodeId)
  if (!row.local_name || !row.remote_name || !row.local_parent_id || !row.type)
    throw new Error(`Local node with ID '${nodeId}' has invalid data`)
  return row
}

async function readRemoteState(nodeId: string, type: string): Promise<RemoteItem> {
  const contentType = contentTypeOf(type)
  if (!contentType) throw new Error(`Node with ID '${nodeId}' has invalid type '${type}' for remote state retrieval`)
  const item = await readRemoteItem(nodeId, contentType)
  if (!item || !item.name || !item.parentId || !item.type) throw new Error(`Remote node with ID '${nodeId}' has invalid data`)
  return item
}

export async function renameL2R(queued: RenameL2RAction): Promise<void> {
  const action = await followCreation(queued, 'renameL2R')
  if (!action) return
  await carryThroughOutages('renameL2R', action.nodeId, () => renameOnce(action))
}

async function renameOnce(action: RenameL2RAction): Promise<void> {
  const { nodeId } = action
  log.debug(`[renameL2R] start nodeId=${nodeId}`)
  const stateFailed = (error: unknown) => {
    if (isServerUnavailable(error)) throw error
    log.error(`[renameL2R] Failed to get state nodeId=${nodeId}: ${formatApiError(error)}`)
    return null
  }
  const row = await readLocalState(nodeId).catch(stateFailed)
  const remote = row ? await readRemoteState(nodeId, row.type).catch(stateFailed) : null
  if (!row || !remote) {
    const replacement = replacedMeanwhile(nodeId)
    if (replacement) {
      log.info(`[renameL2R] ${nodeId} was replaced by its new version ${replacement}; renaming that`)
      return renameOnce({ ...action, nodeId: replacement })
    }
    log.error(`[renameL2R] Missing state for nodeId=${nodeId}`)
    report(new FileRenameError(NO_CODE, 'missing state'), OPERATION, { nodeId, reason: 'missing state' })
    await action.onError({ nodeId, reason: 'missing state' })
    return
  }
  const local = { newName: row.local_name as string, oldName: row.remote_name as string, type: row.type }
  // What the table last knew of the server: the local parent may already be
  // the target of a move that waits behind this rename.
  const lastKnownParent = row.remote_parent_id ?? row.local_parent_id
  addFileOperationBreadcrumb('Rename L2R started', { nodeId, type: local.type })

  const rollBack = async (reason: string): Promise<void> => {
    log.error(`[renameL2R] Rolling back: ${reason}`)
    report(new FileRenameError(NO_CODE, reason), OPERATION, { nodeId, type: local.type, reason })
    // The item goes back to the name the server has now.
    if (remote.name !== local.oldName) {
      await nodeRepository.setRemoteName(nodeId, remote.name).catch((error) => {
        log.warn(`[renameL2R] Failed to persist remote name nodeId=${nodeId}: ${errorText(error)}`)
      })
    }
    await action.onError({ nodeId, reason })
  }

  if (namesEqualCaseInsensitive(remote.name, local.newName)) {
    // Carried by an attempt whose answer was lost, or the same rename made on the server.
    log.debug(`[renameL2R] No-op (remote already carries the new name) nodeId=${nodeId}`)
    if (remote.name === local.newName && remote.name !== local.oldName)
      await nodeRepository.setRemoteName(nodeId, remote.name).catch((error) => {
        log.warn(`[renameL2R] Failed to persist remote name nodeId=${nodeId}: ${errorText(error)}`)
      })
    return
  }
  if (wasContentItemMoved(lastKnownParent, remote.parentId)) {
    log.warn(`[renameL2R] CONFLICT: Parent mismatch (moved) nodeId=${nodeId}; rolling back rename`)
    await rollBack('parent mismatch')
    return
  }
  if (!namesEqualCaseInsensitive(remote.name, local.oldName)) {
    log.warn(`[renameL2R] CONFLICT: Name mismatch (renamed remotely) nodeId=${nodeId}; rolling back rename`)
    await rollBack('name mismatch')
    return
  }
  if (!(await performRemoteRename(nodeId, local.newName, remote.type as 'FILE' | 'FOLDER'))) {
    await rollBack('remote failure')
    return
  }
  try {
    await nodeRepository.setRemoteName(nodeId, local.newName)
  } catch (error) {
    log.warn(`[renameL2R] Failed to persist remote name nodeId=${nodeId}: ${errorText(error)}`)
  }
  await action.onSuccess()
  addFileOperationBreadcrumb('Rename L2R completed', { nodeId })
}

export async function rollbackRenameL2R(error: ActionError): Promise<void> {
  const { nodeId, reason } = error
  log.debug(`[ROLLBACK renameL2R] nodeId=${nodeId} reason=${reason}`)
  const path = await nodeRepository.getLocalPathOfNode(nodeId)
  const row = await nodeRepository.getNodeById(nodeId)
  if (!row.remote_name || !path || !row.type) {
    log.error(`[ROLLBACK renameL2R] Node with ID '${nodeId}' has no remote_name, cannot rollback`)
    return
  }
  void notify('rename_item', 'error', { context: 'conflict', name: row.displayName, itemType: row.type })
  let restored: string
  try {
    restored = await renameBack(`/${path}`, row.remote_name, itemTypeOfNode(row.type))
  } catch (failure) {
    log.error(`[ROLLBACK renameL2R] Failed to rename item on disk during rollback: ${failure instanceof Error ? failure.message : String(failure)}`)
    return
  }
  try {
    await nodeRepository.setLocalName(nodeId, restored)
  } catch (failure) {
    log.error(`[ROLLBACK renameL2R] Failed to update item name in DB during rollback: ${failure instanceof Error ? failure.message : String(failure)}`)
  }
}
