// The handlers of the remote-to-local actions: a new server item gets its
// placeholder (under a conflicted-copy name where the name is taken), an item the
// server no longer has is removed, a folder's public state, a move and a rename
// are applied on disk and then recorded in table `node`.

import { getI18n } from '../i18n'
import { NotificationType, sendNotification } from '../i18n/notifications'
import { DBError, errorText, isDBError, log, nodeRepository, type NodeRecord } from '../nodedb'
import { sendNotification as sendDesktopNotification } from '../shell/notification'
import { addFileOperationBreadcrumb, captureError } from '../telemetry'
import type {
  CreateR2LAction,
  DeleteR2LAction,
  MoveR2LAction,
  RenameR2LAction,
  UpdatePublicStateR2LAction,
} from './actions'
import {
  CbfsErrorCode,
  CodedSyncError,
  DeleteContentError,
  FileCreateError,
  FileRenameError,
  FolderCreateError,
  ItemMoveError,
} from './errors'
import { isTempId } from './guards'
import { ItemType } from './native'
import { makeConflictedCopyName, uniqueDataroomName } from './localNames'
import { leaveToCreation, mayLeaveToCreation } from './serverTwins'
import { fetchContent } from './remoteContent'

type CreateFn = (path: string, size: number, ctime: number, mtime: number, isPublic: boolean) => Promise<unknown>
type PathFn = (path: string) => Promise<unknown>
type MoveFn = (oldPath: string, newPath: string, itemType: ItemType) => Promise<unknown>
type RenameFn = (path: string, newName: string, itemType: ItemType) => Promise<unknown>

/** The decimal form of FileAlreadyExistsError in a native failure text. */
export function isAlreadyExistsFailure(failure: unknown): boolean {
  return String(failure instanceof Error ? failure.message : failure).includes(String(CbfsErrorCode.FileAlreadyExistsError))
}

function textOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure)
}

/** "file" for a file, "folder" for a folder or data room; anything else fails. */
export function itemTypeOfRow(type: string): ItemType {
  if (type === 'file') return ItemType.File
  if (type === 'folder' || type === 'dataroom') return ItemType.Folder
  throw new Error(`Unsupported NodeType for rename operation: ${type}`)
}

/** The failure as an error of `Kind`: kept when it is one, else OperationError with its message (or `unknown`). */
function asCoded<E extends CodedSyncError>(error: unknown, Kind: new (code: CbfsErrorCode, message: string) => E, unknown: string): E {
  if (error instanceof Kind) return error
  return new Kind(CbfsErrorCode.OperationError, error instanceof Error ? error.message : unknown)
}

/** The path with its last segment replaced by `name`. */
export function withLastSegment(path: string, name: string): string {
  const slash = path.lastIndexOf('/')
  return `${slash < 0 ? '' : path.slice(0, slash)}/${name}`
}

function notifyAlreadyExists(name: string, conflictName: string, inTable: boolean): void {
  const body = inTable
    ? `"${name}" already exists. Created as "${conflictName}" instead. This issue will be resolved automatically with the next sync cycle.`
    : `"${name}" already exists. Created as "${conflictName}" instead. Please remove or rename the file ${name} manually.`
  sendDesktopNotification({ title: 'File already exists', body }).catch((error: unknown) =>
    log.error(`Failed to send notification: ${errorText(error)}`),
  )
}

/** A translated info notification; its failure is logged with `failLine`, never passed on. */
function notifyInfo(key: string, params: Record<string, unknown>, failLine: string): void {
  Promise.resolve()
    .then(() => sendNotification(NotificationType.INFO, getI18n().global.t(key, params)))
    .catch((error: unknown) => log.error(`${failLine}: ${errorText(error)}`))
}

// ---- CREATE_R2L ---------------------------------------------------------------------

interface CheckedRow {
  row: NodeRecord
  remotePath: string
}

async function checkCreateRow(action: CreateR2LAction): Promise<CheckedRow> {
  const { nodeId, nodeType } = action
  const row = await nodeRepository.getNodeById(nodeId)
  const Failure = row.type === 'file' ? FileCreateError : FolderCreateError
  if (!row.remote_name || (row.type === 'file' && row.remote_size === null)) {
    log.warn(`[createR2LHandler] Missing nodes remote state for nodeId=${nodeId}`)
    throw new Failure(CbfsErrorCode.FileOrFolderNotFound, `Missing node data for nodeId=${nodeId}`)
  }
  if (row.type !== nodeType) {
    log.error(`[createR2LHandler] Node is not the requested nodetype! nodeId=${nodeId} type=${row.type}`)
    throw new Failure(CbfsErrorCode.FileOrFolderNotFound, `Node is not a ${nodeType}! nodeId=${nodeId} type=${row.type}`)
  }
  const remotePath = await nodeRepository.getRemotePathOfNode(nodeId)
  if (!remotePath) {
    log.error(`[createR2LHandler] Node remote path not found for nodeId=${nodeId}`)
    const ActionFailure = nodeType === 'file' ? FileCreateError : FolderCreateError
    throw new ActionFailure(CbfsErrorCode.FileOrFolderNotFound, 'Node remote path not found')
  }
  return { row, remotePath }
}

async function place(action: CreateR2LAction, row: NodeRecord, path: string, localName: string): Promise<void> {
  const size = row.type === 'file' ? (row.remote_size ?? 0) : 0
  const time = row.remote_mtime ?? Date.now()
  await (action.createFn as CreateFn)(path, size, time, time, Boolean(row.is_public))
  await nodeRepository.setLocalState(row.id, {
    local_name: localName,
    local_size: row.remote_size,
    local_mtime: row.remote_mtime,
    local_parent_id: row.remote_parent_id,
  })
}

function reportCreateFailure(action: CreateR2LAction, error: unknown, reason: string, phase?: string): void {
  const coded =
    error instanceof FileCreateError || error instanceof FolderCreateError
      ? error
      : new (action.nodeType === 'file' ? FileCreateError : FolderCreateError)(CbfsErrorCode.OperationError, textOf(error))
  const details: Record<string, unknown> = { nodeId: action.nodeId, type: action.nodeType, reason }
  if (phase) details.phase = phase
  captureError(coded, { operation: 'content.create.r2l', details, level: 'error' })
}

async function retryCreateWithConflictName(action: CreateR2LAction): Promise<void> {
  const { nodeId } = action
  log.info(`[createR2LHandler] File/folder already exists on filesystem for "${nodeId}". Retrying with conflict name.`)
  const { row, remotePath } = await checkCreateRow(action)
  const conflictName = makeConflictedCopyName(row.remote_name!, new Date())
  await nodeRepository.setDisplayNameFromRemote(nodeId, conflictName)
  const path = withLastSegment(remotePath, conflictName)
  log.info(
    `[createR2LHandler] Filesystem conflict detected for node ${nodeId} in parent ${row.remote_parent_id}. Using a generated conflict name`,
  )
  await place(action, row, path, conflictName)
  notifyAlreadyExists(row.remote_name!, conflictName, false)
  await action.onSuccess()
}

// The name on disk is the item itself, not another one, when its own row has a local state.
async function placedMeanwhile(nodeId: string): Promise<boolean> {
  try {
    return (await nodeRepository.getNodeById(nodeId)).local_name !== null
  } catch {
    return false
  }
}

/**
 * A server file whose name the disk holds for a local file the table does not know, soon after
 * the kit's start: that local file is a creation the kit raises again, and the server file may be
 * that very creation, its answer lost in a kill. Its row goes (the creation takes the id when it
 * is the same file; else the next pass finds it new again) and nothing is made now.
 */
async function leftToLocalCreation(action: CreateR2LAction): Promise<boolean> {
  if (action.nodeType !== 'file') return false
  try {
    const row = await nodeRepository.getNodeById(action.nodeId)
    const parentId = row.remote_parent_id
    if (row.type !== 'file' || !parentId || !row.remote_name) return false
    const namesakes = await nodeRepository.getNodesByParentAndName(parentId, row.remote_name)
    if (namesakes.some((other) => other.id !== row.id && !isTempId(other.id))) return false
    if (!mayLeaveToCreation(row.id)) return false
    // The row keeps the server's upload time; the modification time the creation registered is the item's own.
    const listed = (await fetchContent(parentId)).find((item) => item.id === row.id && item.type === 'FILE')
    if (!listed) return false
    const twin = {
      id: row.id,
      parentId,
      name: row.remote_name,
      size: listed.size ?? null,
      lastModified: listed.lastModified ?? null,
      fileVersionSetId: listed.fileVersionInformation?.fileVersionSetId ?? row.file_version_set_id,
    }
    if (!leaveToCreation(twin)) return false
    await nodeRepository.deleteNode(row.id)
    log.info(`[createR2LHandler] ${row.id} is left to the local creation at its name, raised again since the start`)
    await action.onSuccess()
    return true
  } catch (error) {
    log.warn(`[createR2LHandler] Could not leave ${action.nodeId} to the local creation: ${errorText(error)}`)
    return false
  }
}

export async function createR2LHandler(action: CreateR2LAction): Promise<void> {
  const { nodeId, nodeType } = action
  log.debug(`Handling R2L action: ${action.type} for nodeId: ${nodeId}`)
  try {
    const { row, remotePath } = await checkCreateRow(action)
    // A folder's first listing placed it since it was queued: it is there, under its id.
    if (row.local_name !== null) {
      log.debug(`[createR2LHandler] ${nodeId} is on disk already; nothing to create`)
      await action.onSuccess()
      return
    }
    addFileOperationBreadcrumb('Create R2L started', { nodeId, type: nodeType, parentId: row.remote_parent_id })
    let localName = nodeType === 'dataroom' ? row.displayName : row.remote_name!
    let path = remotePath
    if (row.remote_parent_id && (await nodeRepository.isNameTakenInParent(row.remote_parent_id, row.remote_name!, nodeId))) {
      const conflictName = makeConflictedCopyName(row.remote_name!, new Date())
      await nodeRepository.setDisplayNameFromRemote(nodeId, conflictName)
      path = withLastSegment(remotePath, conflictName)
      log.info(
        `[createR2LHandler] Database conflict detected for node ${nodeId} in parent ${row.remote_parent_id}. Using a generated conflict name`,
      )
      notifyAlreadyExists(row.remote_name!, conflictName, true)
      localName = conflictName
    }
    await place(action, row, path, localName)
    if (nodeType === 'dataroom' && localName !== row.remote_name) {
      notifyInfo(
        'notification.info.dataroom_name_conflict.summary',
        { name: row.remote_name, uniqueName: localName },
        'Failed to send dataroom name conflict notification',
      )
    }
    await action.onSuccess()
  } catch (error) {
    log.error(`[createR2LHandler] Error occurred: ${errorText(error)}`)
    if (isAlreadyExistsFailure(error)) {
      if (await placedMeanwhile(nodeId)) {
        log.debug(`[createR2LHandler] ${nodeId} was placed by its folder's listing meanwhile; nothing to create`)
        await action.onSuccess()
        return
      }
      if (await leftToLocalCreation(action)) return
      log.error(`[createR2LHandler] item with id ${nodeId} already exists on filesystem`)
      try {
        await retryCreateWithConflictName(action)
        return
      } catch (retryError) {
        log.error(`[createR2LHandler] Retry with conflict name failed: ${errorText(retryError)}`)
        const reason = `Failed to create with conflict name: ${textOf(retryError)}`
        reportCreateFailure(action, retryError, reason, 'filesystem_conflict_retry')
        await action.onError({ nodeId, reason })
        await nodeRepository.deleteNode(nodeId)
        return
      }
    }
    const reason = error instanceof FileCreateError || error instanceof FolderCreateError ? error.message : textOf(error)
    reportCreateFailure(action, error, reason)
    await action.onError({ nodeId, reason })
    // Without a row the next pass finds the item new again and retries it.
    await nodeRepository.deleteNode(nodeId)
  }
}

// ---- DELETE_R2L ---------------------------------------------------------------------

export async function deleteR2LHandler(action: DeleteR2LAction): Promise<void> {
  const { nodeId } = action
  log.debug(`Handling R2L delete action for nodeId: ${nodeId}`)
  try {
    if (isTempId(nodeId)) {
      log.debug(`[deleteR2LHandler] Skipping temporary node with nodeId=${nodeId}`)
      throw new DeleteContentError(CbfsErrorCode.FileMetaDataInvalid, 'Cannot delete temporary node')
    }
    const row = await nodeRepository.getNodeById(nodeId)
    if (!row.remote_deleted) {
      log.error('[deleteR2LHandler] Node is not marked as remotely deleted, aborting delete operation')
      throw new DeleteContentError(CbfsErrorCode.FileMetaDataInvalid, 'Node is not marked as remotely deleted')
    }
    const path = await nodeRepository.getLocalPathOfNode(nodeId)
    if (!path) {
      log.error(`[deleteR2LHandler] Node path not found for nodeId=${nodeId}`)
      throw new DeleteContentError(CbfsErrorCode.FileOrFolderNotFound, 'Node path not found')
    }
    addFileOperationBreadcrumb('Delete R2L started', { nodeId, type: row.type })
    await (action.deleteFn as PathFn)(path)
    await nodeRepository.deleteNode(nodeId)
    await action.onSuccess()
    addFileOperationBreadcrumb('Delete R2L completed', { nodeId })
  } catch (error) {
    const failure = asCoded(error, DeleteContentError, 'Unknown error while deleting content')
    captureError(failure, {
      operation: 'content.delete.r2l',
      details: { nodeId, reason: failure.message, errorCode: failure.code },
      level: 'error',
    })
    await action.onError({ nodeId, reason: failure.message })
  }
}

// ---- UPDATE_PUBLIC_STATE_R2L ---------------------------------------------------------

export async function updatePublicStateR2LHandler(action: UpdatePublicStateR2LAction): Promise<void> {
  const { nodeId } = action
  log.debug(`[updatePublicStateR2LHandler] Updating public state of nodeId=${nodeId}`)
  try {
    const path = await nodeRepository.getLocalPathOfNode(nodeId)
    if (!path) throw new Error('Node path not found')
    await action.updateFolderPublicStateFn(path, action.isPublic)
    await nodeRepository.setPublicState(nodeId, action.isPublic)
    await action.onSuccess()
  } catch (error) {
    const message = textOf(error)
    log.error(`[updatePublicStateR2LHandler] Failed to update public state of nodeId=${nodeId}: ${message}`)
    await action.onError({ nodeId, reason: message })
  }
}

// ---- MOVE_R2L -----------------------------------------------------------------------

async function readForMove(id: string, line: (error: string) => string, message: string): Promise<NodeRecord> {
  try {
    return await nodeRepository.getNodeById(id)
  } catch (error) {
    log.error(line(errorText(error)))
    throw new ItemMoveError(CbfsErrorCode.FileOrFolderNotFound, message)
  }
}

export async function moveR2LHandler(action: MoveR2LAction): Promise<void> {
  const { nodeId, newParentId } = action
  log.debug(`[moveR2LHandler] Handling R2L move action for nodeId=${nodeId} to newParentId=${newParentId}`)
  try {
    if (isTempId(nodeId)) {
      log.debug(`[moveR2LHandler] Skipping temporary node with nodeId=${nodeId}`)
      throw new ItemMoveError(CbfsErrorCode.FileMetaDataInvalid, 'Cannot move temporary node')
    }
    const row = await readForMove(
      nodeId,
      (e) => `[moveR2LHandler] Node not found in database for nodeId=${nodeId}: ${e}`,
      'Node not found in database',
    )
    if (row.remote_deleted) {
      log.error(`[moveR2LHandler] Node ${nodeId} is marked as remotely deleted, aborting move operation`)
      throw new ItemMoveError(CbfsErrorCode.FileMetaDataInvalid, 'Cannot move a node marked as remotely deleted')
    }
    addFileOperationBreadcrumb('Move R2L started', { nodeId, newParentId, type: row.type })
    const source = await nodeRepository.getLocalPathOfNode(nodeId)
    if (!source) {
      log.error(`[moveR2LHandler] Local path of node not found for nodeId=${nodeId}`)
      throw new ItemMoveError(CbfsErrorCode.FileOrFolderNotFound, 'Local path of node not found')
    }
    await readForMove(
      newParentId,
      (e) => `[moveR2LHandler] Destination parent not found in database for nodeId=${newParentId}: ${e}`,
      'Destination parent not found in database',
    )
    const folder = await nodeRepository.getLocalPathOfNode(newParentId)
    if (!folder) {
      log.error(`[moveR2LHandler] Local path of destination parent not found for nodeId=${newParentId}`)
      throw new ItemMoveError(CbfsErrorCode.FileOrFolderNotFound, 'Local path of destination parent not found')
    }
    let targetName = row.remote_name ?? row.displayName
    let target = `${folder}/${targetName}`
    if (source === target) {
      log.debug(`[moveR2LHandler] Node ${nodeId} is already at its target path, skipping`)
      await action.onSuccess()
      return
    }
    if (await nodeRepository.isNameTakenInParent(newParentId, targetName, nodeId)) {
      const conflictName = makeConflictedCopyName(targetName, new Date())
      log.info(`[moveR2LHandler] Name conflict for node ${nodeId} in parent ${newParentId}. Using a generated conflict name`)
      notifyInfo(
        'notification.info.move_name_conflict.summary',
        { name: targetName, conflictName },
        'Failed to send move name conflict notification',
      )
      targetName = conflictName
      target = `${folder}/${targetName}`
    }
    const move = action.moveFn as MoveFn
    await move(source, target, itemTypeOfRow(row.type))
    try {
      await nodeRepository.recordRemoteMove(nodeId, newParentId, targetName)
    } catch (error) {
      // Disk and table stay together: the next pass finds the move again.
      await move(target, source, itemTypeOfRow(row.type)).catch((back: unknown) =>
        log.error(`[moveR2LHandler] Failed to move node ${nodeId} back after its record failed: ${textOf(back)}`),
      )
      throw error
    }
    await action.onSuccess()
    addFileOperationBreadcrumb('Move R2L completed', { nodeId, newParentId })
  } catch (error) {
    const failure = asCoded(error, ItemMoveError, 'Unknown error while moving content')
    log.error(`[moveR2LHandler] Failed R2L move for nodeId=${nodeId}: ${failure.message}`)
    captureError(failure, {
      operation: 'content.move.r2l',
      details: { nodeId, newParentId, reason: failure.message, errorCode: failure.code },
      level: 'error',
    })
    await action.onError({ nodeId, reason: failure.message })
  }
}

// ---- RENAME_R2L ---------------------------------------------------------------------

export async function renameR2LHandler(action: RenameR2LAction): Promise<void> {
  const { nodeId } = action
  log.debug(`[renameR2LHandler] Starting R2L rename for nodeId=${nodeId}`)
  let targetName: string | undefined
  let renamedOnDisk = false
  try {
    const row = await nodeRepository.getNodeById(nodeId)
    if (!row.remote_name)
      throw new FileRenameError(CbfsErrorCode.FileMetaDataInvalid, `Renaming not possible. Node ${nodeId} has no remote_name`)
    const path = await nodeRepository.getLocalPathOfNode(nodeId)
    if (!path)
      throw new FileRenameError(
        CbfsErrorCode.FileMetaDataInvalid,
        `Renaming not possible. Cannot determine path for node ${nodeId}`,
      )
    addFileOperationBreadcrumb('Rename R2L started', { nodeId, type: row.type })
    if (row.displayName === row.remote_name) {
      log.debug(`[renameR2LHandler] Node ${nodeId} already has correct name, skipping`)
      await action.onSuccess()
      return
    }
    targetName = row.type === 'dataroom' ? await uniqueDataroomName(row.remote_name, nodeId) : row.remote_name
    if (row.displayName === targetName) {
      log.debug(`[renameR2LHandler] Node ${nodeId} already has its target name, skipping`)
    } else {
      log.debug(`[renameR2LHandler] Renaming node ${nodeId} to its remote name`)
      await (action.renameItemFn as RenameFn)(path, targetName, itemTypeOfRow(row.type))
      renamedOnDisk = true
      await nodeRepository.setDisplayNameFromRemote(nodeId, targetName)
      log.debug(`[renameR2LHandler] Successfully renamed node ${nodeId}`)
    }
    await action.onSuccess()
    addFileOperationBreadcrumb('Rename R2L completed', { nodeId })
  } catch (error) {
    // Whatever fails after the rename on disk is the table's update.
    const database = renamedOnDisk || isDBError(error)
    const phase = database ? 'database_update' : 'filesystem_rename'
    const reason = isDBError(error) || error instanceof FileRenameError ? (error as Error).message : textOf(error)
    if (database) log.error(`[renameR2LHandler] Database update failed after filesystem rename, rolling back: ${reason}`)
    else log.error(`[renameR2LHandler] Filesystem rename failed: ${reason}`)
    const reported: CodedSyncError | DBError =
      isDBError(error) || error instanceof FileRenameError
        ? (error as CodedSyncError | DBError)
        : new FileRenameError(CbfsErrorCode.OperationError, reason)
    captureError(reported, { operation: 'file.rename.r2l', details: { nodeId, reason, phase }, level: 'error' })
    await action.onError({ nodeId, reason })
    // Only an item that was renamed on disk is renamed back.
    if (database && renamedOnDisk && targetName !== undefined) await rollbackRenameR2L(action, targetName)
  }
}

/** Renames the item back from `targetName` to its recorded local name; never fails. */
export async function rollbackRenameR2L(action: RenameR2LAction, targetName: string): Promise<void> {
  const { nodeId } = action
  log.debug(`[ROLLBACK renameR2L] nodeId=${nodeId}`)
  try {
    const row = await nodeRepository.getNodeById(nodeId)
    const path = await nodeRepository.getLocalPathOfNode(nodeId)
    if (!row.local_name || !path) {
      log.error(`[ROLLBACK renameR2L] Cannot rollback node ${nodeId} - missing local_name or path`)
      return
    }
    if (row.local_deleted || !(await nodeRepository.existsLocally(nodeId))) {
      log.debug(`[ROLLBACK renameR2L] Node ${nodeId} is deleted locally, skipping filesystem rollback`)
      return
    }
    const renamed = withLastSegment(path, targetName).replace(/^\//, '')
    try {
      await (action.renameItemFn as RenameFn)(renamed, row.local_name, itemTypeOfRow(row.type))
      log.debug(`[ROLLBACK renameR2L] Successfully reverted filesystem rename for node ${nodeId}`)
    } catch (error) {
      log.error(`[ROLLBACK renameR2L] Failed to revert filesystem rename: ${textOf(error)}`)
    }
  } catch (error) {
    log.error(`[ROLLBACK renameR2L] Rollback failed: ${textOf(error)}`)
  }
}
