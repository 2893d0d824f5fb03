// What the four local structure changes share: the item type of a row, the
// server's current state of an item, notifications, error reports, and putting
// an item back on disk without overwriting what the user made there since.

import { isServerUnavailable } from '../api'
import { DataroomContentType, fetchDataroomContentItem, type DataroomContentItem } from '../api/content'
import { notifyFileSystemEvent, NotificationType, type FileSystemNotificationOptions } from '../i18n/notifications'
import { errorText, getFileOrFolderName, getParentDirectory, isDBError, log, createPath, nodeRepository, type NodeRecord } from '../nodedb'
import { ItemType, carryingLocalChange, enqueueSyncAction, isSyncTeardownInProgress, isTempId, localRenameItem, makeConflictedCopyName, moveLocalItem, type SyncAction } from '../sync'
import { addFileOperationBreadcrumb, captureError } from '../telemetry'
import { currentNodeId, idAfterCreation } from '../transfer/promotions'

export { currentNodeId, isServerUnavailable }

export { addFileOperationBreadcrumb }

/**
 * Writes to the row at `path` and answers the row written. A creation on its way may
 * promote the row between the lookup and the write: the write then meets no row, and
 * is made again on the promoted row, found by the promotion record or else (the record
 * follows the promotion's round trip) at that path. `write` must be one statement, so
 * that a miss leaves nothing half-written.
 */
export async function writeRowAt(path: string, write: (row: NodeRecord) => Promise<void>): Promise<NodeRecord> {
  const row = await nodeRepository.getNodeByPath(path)
  try {
    await write(row)
    return row
  } catch (error) {
    if (!isDBError(error, 'NODE_NOT_FOUND')) throw error
    const promoted = await promotedRow(row, path)
    if (!promoted) throw error
    log.debug(`[ops] ${row.id} took the server id ${promoted.id} meanwhile; writing that row`)
    await write(promoted)
    return promoted
  }
}

async function promotedRow(row: NodeRecord, path: string): Promise<NodeRecord | null> {
  const serverId = currentNodeId(row.id)
  const byId = serverId === row.id ? null : await orNull(nodeRepository.getNodeById(serverId))
  if (byId) return byId
  const atPath = await orNull(nodeRepository.getNodeByPath(path))
  return atPath && atPath.id !== row.id ? atPath : null
}

/** The row, or null where there is none; any other failure is passed on. */
async function orNull(lookup: Promise<NodeRecord>): Promise<NodeRecord | null> {
  try {
    return await lookup
  } catch (error) {
    if (isDBError(error, 'NODE_NOT_FOUND')) return null
    throw error
  }
}

/** "file" for the node type file, "folder" for folders and data rooms. */
export function itemTypeOfNode(type: string | null | undefined): ItemType {
  return type === 'file' ? ItemType.File : ItemType.Folder
}

/** The content type the server reads a row's item as, or null for a data room or an unknown type. */
export function contentTypeOf(type: string | null | undefined): 'FILE' | 'FOLDER' | null {
  if (type === 'file') return 'FILE'
  if (type === 'folder') return 'FOLDER'
  return null
}

export type RemoteItem = DataroomContentItem

/** The item as the server has it now (never from a cache), or null when it has none. */
export function readRemoteItem(id: string, type: 'FILE' | 'FOLDER'): Promise<RemoteItem | null> {
  return fetchDataroomContentItem(id, type === 'FILE' ? DataroomContentType.FILE : DataroomContentType.FOLDER)
}

/**
 * The server's state of a row's item, checked as the conflict checks need it:
 * a type the server cannot read, or an answer without name, parent, type or
 * (where `needsFileState` says so) file state, fails with `invalidData`.
 */
export async function getRemoteContentItemState(
  nodeId: string,
  type: string,
  invalidData: (message: string) => Error,
  needsFileState: (item: RemoteItem) => boolean,
): Promise<RemoteItem> {
  const contentType = contentTypeOf(type)
  if (!contentType) {
    log.error(`[getRemoteContentItemState] Node with ID '${nodeId}' has invalid type '${type}'`)
    throw invalidData(`Node with ID '${nodeId}' has invalid type '${type}'`)
  }
  const item = await readRemoteItem(nodeId, contentType)
  if (!item || !item.name || !item.parentId || !item.type || (needsFileState(item) && !item.fileState)) {
    const text = `[getRemoteContentItemState] Remote content item with ID '${nodeId}' has invalid data or not found`
    log.error(text)
    throw invalidData(text)
  }
  return item
}

/** Reports at level "error" with the operation tag and the details. */
export function report(error: unknown, operation: string, details: Record<string, unknown>): void {
  captureError(error, { operation, details, level: 'error' })
}

/** Shows the notification without waiting for it; a notification never fails its caller. */
export function notify(eventType: string, kind: 'error' | 'info', options: FileSystemNotificationOptions): Promise<boolean> {
  return notifyFileSystemEvent(eventType, kind === 'error' ? NotificationType.ERROR : NotificationType.INFO, options).catch(
    () => false,
  )
}

/**
 * Renames an item back on disk. The native rename never replaces an existing
 * item; when the old name is taken (the user made something new there), the
 * item gets the conflict name of the old name instead. Answers the name it got.
 */
export async function renameBack(path: string, oldName: string, itemType: ItemType): Promise<string> {
  try {
    await localRenameItem(path, oldName, itemType)
    return oldName
  } catch (error) {
    const conflictName = makeConflictedCopyName(oldName)
    log.warn(`[rollback] Could not restore the old name, trying a conflict name: ${errorText(error)}`)
    await localRenameItem(path, conflictName, itemType)
    return conflictName
  }
}

/** Moves an item back on disk, as `renameBack` does: never over another item. Answers the path it got. */
export async function moveBack(fromPath: string, toPath: string, itemType: ItemType): Promise<string> {
  try {
    await moveLocalItem(fromPath, toPath, itemType)
    return toPath
  } catch (error) {
    const conflictPath = createPath(getParentDirectory(toPath), makeConflictedCopyName(getFileOrFolderName(toPath)))
    log.warn(`[rollback] Could not move the item back to its old place, trying a conflict name: ${errorText(error)}`)
    await moveLocalItem(fromPath, conflictPath, itemType)
    return conflictPath
  }
}

/** "/a/b" for a path built from the table ("a/b") or carried by an event ("/a/b"). */
export function eventPath(path: string): string {
  return path.startsWith('/') ? path : `/${path}`
}

/**
 * The action as it is to run now, on an item that may still be on its way to
 * the server (a file's upload, a folder's creation). Queued while the creation
 * ran, it names the temporary id, which the promotion replaced: it runs with the
 * server id. Meeting the creation still on its way, it waits and is queued again
 * once the creation promoted the row (null now). An item gone before it reached
 * the server has nothing to change there (null).
 */
export async function followCreation<A extends SyncAction & { nodeId: string }>(action: A, tag: string): Promise<A | null> {
  const tempId = action.nodeId
  const id = idAfterCreation(tempId, (serverId) => {
    log.info(`[${tag}] ${tempId} reached the server as ${serverId}; carrying the change there now`)
    enqueueSyncAction({ ...action, nodeId: serverId, createdAt: new Date() }).catch((error: unknown) =>
      log.error(`[${tag}] Failed to queue the change of ${serverId}: ${errorText(error)}`),
    )
  })
  if (id === null) {
    log.info(`[${tag}] ${tempId} is still on its way to the server; the change follows its creation`)
    return null
  }
  if (isTempId(id) && !(await nodeRepository.getNodeById(id).catch(() => null))) {
    log.debug(`[${tag}] ${id} is gone and never reached the server; nothing to change there`)
    return null
  }
  return id === tempId ? action : { ...action, nodeId: id }
}

/**
 * The id of the new version that replaced the item's row while a change of it ran
 * (the server gives each version its own id), or null. A change that found the
 * old id gone there runs again on the new one: nothing of the user's is refused.
 */
export function replacedMeanwhile(nodeId: string): string | null {
  const id = currentNodeId(nodeId)
  return id !== nodeId && !isTempId(nodeId) ? id : null
}

/** The program is ending while a change waits for the server: its kit task stays unanswered, so the kit raises it again at the next start. */
export class LeftForNextStart extends Error {
  constructor(nodeId: string) {
    super(`The change of ${nodeId} did not reach the server before the program ended`)
    this.name = 'LeftForNextStart'
  }
}

/** The first pause before a change the server did not take is sent again; each further one is twice as long, up to the cap. */
export const CARRY_RETRY_FIRST_MS = 1_000
export const CARRY_RETRY_MAX_MS = 30_000
const TEARDOWN_POLL_MS = 200

/** The pause before attempt `failures + 1`. */
export function carryRetryDelayMs(failures: number): number {
  return Math.min(CARRY_RETRY_FIRST_MS * 2 ** Math.max(0, failures - 1), CARRY_RETRY_MAX_MS)
}

async function pauseUnlessTeardown(ms: number): Promise<void> {
  const until = Date.now() + ms
  while (!isSyncTeardownInProgress() && Date.now() < until)
    await new Promise((resolve) => setTimeout(resolve, Math.min(TEARDOWN_POLL_MS, until - Date.now())))
}

/**
 * Runs `attempt` (a fresh read of the server and the change it makes) until it ends in
 * anything but a failure of the server: a burst of 5xx or a dropped connection never
 * puts the change back. It holds its lane meanwhile, so the changes after it keep
 * their order. The program ending stops it with `LeftForNextStart`.
 */
export function carryThroughOutages<T>(tag: string, nodeId: string, attempt: () => Promise<T>): Promise<T> {
  // A pass that listed the item's folder before this change landed leaves the item alone.
  return carryingLocalChange(nodeId, () => carryUntilTaken(tag, nodeId, attempt))
}

async function carryUntilTaken<T>(tag: string, nodeId: string, attempt: () => Promise<T>): Promise<T> {
  for (let failures = 1; ; failures++) {
    try {
      return await attempt()
    } catch (error) {
      if (!isServerUnavailable(error)) throw error
      if (isSyncTeardownInProgress()) throw new LeftForNextStart(nodeId)
      const delay = carryRetryDelayMs(failures)
      log.warn(`[${tag}] The server did not take the change of ${nodeId} (${errorText(error)}); sending it again in ${delay} ms`)
      await pauseUnlessTeardown(delay)
      if (isSyncTeardownInProgress()) throw new LeftForNextStart(nodeId)
    }
  }
}
