// Applies one compared level: rows are inserted, marked or updated, and every
// change on disk is queued as a remote-to-local action, in a fixed order
// (deletions, moves, superseded versions, then creations, renames and public
// states together). Nothing that was never uploaded is deleted on the way.

import { DataroomContentType, fetchDataroomContentItem, formatApiError } from '../api'
import { errorText, log, nodeRepository, type NodeRecord } from '../nodedb'
import { notifyMessage } from '../i18n/notifications'
import { addFileOperationBreadcrumb, captureError } from '../telemetry'
import {
  createR2LAction,
  deleteR2LAction,
  moveR2LAction,
  nodeTypeLabel,
  renameR2LAction,
  updatePublicStateR2LAction,
  type ActionError,
  type NodeTypeValue,
} from './actions'
import { engineDeps } from './deps'
import { listingWaitsFor } from './folderOwners'
import { isTempId } from './guards'
import { createLocalFile, createLocalFolder, localRenameItem, moveLocalItem, updateLocalFolderPublicState } from './itemCommands'
import { validateItemSize } from './listing'
import { uniqueDataroomName } from './localNames'
import { NativeCommands, invokeNative } from '../shell/native'
import { addActionSyncQueue } from './queue'
import type { NodeDiff, RemoteDataroomItem, RemoteItem } from './nodeDiff'
import { fetchContent, uncachedClient, type RemoteContentItem } from './remoteContent'

function label(type: NodeTypeValue, n: number): string {
  return nodeTypeLabel(type) + (n > 1 ? 's' : '')
}

function where(parentId: string | undefined, word: string): string {
  return parentId ? ` ${word} ${parentId}` : ''
}

/** Waits for the action; answers whether its handler reported a failure. */
async function runAction(build: (failed: () => void) => Parameters<typeof addActionSyncQueue>[0]): Promise<boolean> {
  let failed = false
  await addActionSyncQueue(build(() => (failed = true)))
  return !failed
}

// ---- keeping what was never uploaded -----------------------------------------------

const toldKept = new Set<string>()

/**
 * Rows not on the server yet that a deletion of this row would take with it: the
 * temporary rows below a folder or data room, or a pending upload of the same
 * file (same folder, same name).
 */
export async function unsyncedLocalWork(row: NodeRecord): Promise<NodeRecord[]> {
  if (row.type !== 'file') return nodeRepository.findTempNodesUnder([row.id])
  const parent = row.local_parent_id ?? row.remote_parent_id
  if (!parent) return []
  const twins = await nodeRepository.getNodesByParentAndName(parent, row.displayName)
  return twins.filter((twin) => twin.id !== row.id && isTempId(twin.id))
}

async function tellKept(row: NodeRecord, count: number): Promise<void> {
  if (toldKept.has(row.id)) return
  toldKept.add(row.id)
  await notifyMessage('notification.kept.localChanges', { name: row.displayName, count })
}

/**
 * Marks the row as removed on the server and queues its deletion on disk; answers
 * whether it went through. A row with local work not uploaded yet is kept
 * instead (and the user told once), so a remote change never costs an upload.
 */
export async function deleteLocalItem(id: string, isFolder: boolean): Promise<'deleted' | 'kept' | 'failed'> {
  const row = await nodeRepository.getNodeById(id)
  const pending = await unsyncedLocalWork(row)
  if (pending.length > 0) {
    log.warn(`[nodeHandler] Keeping ${nodeTypeLabel(row.type)} ${id}: ${pending.length} local item(s) below it are not uploaded yet`)
    await tellKept(row, pending.length)
    return 'kept'
  }
  await nodeRepository.markRemoteDeleted(id)
  const ok = await runAction((failed) =>
    deleteR2LAction(
      id,
      async (error: ActionError) => {
        failed()
        log.error(`[nodeHandler] Failed processing action for ${error.nodeId}: ${error.reason}`)
      },
      async () => log.info(`[nodeHandler] Successfully processed action for ${id}`),
      async (path: string) => {
        if (isFolder) {
          log.info(`[nodeHandler] Deleting folder ${id} from disk`)
          return invokeNative(NativeCommands.DELETE_FOLDER, { path })
        }
        log.info(`[nodeHandler] Deleting file ${id} from disk`)
        return invokeNative(NativeCommands.DELETE_FILE, { path })
      },
    ),
  )
  return ok ? 'deleted' : 'failed'
}

// ---- what the server says of a vanished row -------------------------------------

/** "gone": deleted there; "live": still there (elsewhere); "unknown": the server has no such item. */
type RemoteFate = 'gone' | 'live' | 'unknown'

function isNotFoundAnswer(error: unknown): boolean {
  const errors = (error as { graphQLErrors?: Array<{ message?: unknown }> } | null)?.graphQLErrors
  const messages = Array.isArray(errors) ? errors.map((e) => String(e?.message ?? '')) : []
  if (error instanceof Error) messages.push(error.message)
  return messages.some((m) => m.includes('file.not.found') || m.includes('folder.not.found'))
}

async function remoteFateOf(row: NodeRecord, type: NodeTypeValue): Promise<{ fate: RemoteFate; state?: string }> {
  if (type === 'dataroom') {
    const { datarooms } = engineDeps()
    const listed = await datarooms.queryDatarooms(true)
    return { fate: listed.some((d) => d.id === row.id) && !datarooms.isDataroomDeselected(row.id) ? 'live' : 'gone' }
  }
  try {
    const item = await fetchDataroomContentItem(row.id, type === 'file' ? DataroomContentType.FILE : DataroomContentType.FOLDER)
    if (!item) return { fate: 'unknown' }
    return { fate: item.fileState === 'DELETED' ? 'gone' : 'live', state: String(item.fileState) }
  } catch (error) {
    if (isNotFoundAnswer(error)) {
      log.debug(`[nodeHandler] Content item ${row.id} not found remotely`)
      return { fate: 'unknown' }
    }
    throw error
  }
}

/**
 * Version sets of the deleted files directly in a folder. The server answers no item
 * for a version a newer one replaced, so a vanished file the server does not know may
 * still be one whose newer version was deleted: that is a deletion, not a lost file.
 */
type DeletedSets = (parentId: string) => Promise<Set<string>>

function deletedSetsOnce(): DeletedSets {
  const asked = new Map<string, Promise<Set<string>>>()
  return (parentId) => {
    let sets = asked.get(parentId)
    if (!sets) {
      sets = fetchContent(parentId, uncachedClient(), ['DELETED']).then(
        (items) => new Set(items.flatMap((item) => item.fileVersionInformation?.fileVersionSetId ?? [])),
      )
      asked.set(parentId, sets)
    }
    return sets
  }
}

async function replacedThenDeleted(row: NodeRecord, deletedSets: DeletedSets): Promise<boolean> {
  if (!row.file_version_set_id || !row.remote_parent_id) return false
  return (await deletedSets(row.remote_parent_id)).has(row.file_version_set_id)
}

/**
 * Vanished files of a version set the server does not answer for, left until the pass
 * has compared every level: a newer version moved to another folder is listed there,
 * and only then is it known whether the file was replaced or the server lost it.
 */
const undecided = new Map<string, NodeRecord>()
/** The pass made a folder: what is in it is listed by a later pass only, a newer version included. */
let passMadeFolders = false

/** A pass that ended before it could settle them leaves its undecided files to the next one. */
export function dropUndecidedFiles(): void {
  undecided.clear()
  passMadeFolders = false
}

/**
 * Settles the files left undecided by the pass: one with another version of its set in
 * the table was replaced and goes (unless it holds work not uploaded); one without is
 * kept and uploaded again. A pass with failed levels, or one that made folders, may have
 * missed the newer version, so its files are left to the next pass, which finds them
 * vanished again.
 */
export async function settleUndecidedFiles(passComplete: boolean): Promise<void> {
  const rows = [...undecided.values()]
  const madeFolders = passMadeFolders
  dropUndecidedFiles()
  if (!passComplete) return
  for (const vanished of rows) {
    try {
      // Another road may have taken the row meanwhile.
      const [row] = await nodeRepository.getNodesByIds([vanished.id])
      if (!row || row.remote_deleted) continue
      const versions = await nodeRepository.getNodesByVersionSet(vanished.file_version_set_id!)
      const newer = versions.find((other) => other.id !== row.id && !isTempId(other.id) && !other.remote_deleted)
      if (newer && newer.local_parent_id === row.local_parent_id && newer.displayName === row.displayName) {
        // The previous version's row, left behind at the place of its newer version: the file on disk is that one's.
        await nodeRepository.deleteNode(row.id)
        log.info(`[nodeHandler] File ${row.id} is the previous version of ${newer.id}; its row is removed`)
      } else if (newer) {
        log.info(`[nodeHandler] File ${row.id} was replaced by version ${newer.id} elsewhere; the old version goes`)
        await deleteLocalItem(row.id, false)
      } else if (madeFolders)
        log.info(`[nodeHandler] File ${row.id} is unknown to the server; decided by the next pass, which lists the folders this one made`)
      else await keepUnknownToServer(row, 'file')
    } catch (error) {
      log.error(`[Sync] Failed to settle file ${vanished.id}: ${errorText(error)}`)
    }
  }
}

/**
 * A folder kept on disk that the server no longer has is created there again, so
 * what is below it can be uploaded; answers its new id, or null when the server
 * refused (the folder stays local and the next pass tries again).
 */
async function recreateKeptFolder(row: NodeRecord): Promise<string | null> {
  try {
    return await engineDeps().folders.recreate(row)
  } catch (error) {
    log.error(`[nodeHandler] Folder ${row.id} could not be created again on the server: ${errorText(error)}`)
    return null
  }
}

/**
 * A row the server has never heard of (a server restored to an older tree) is the
 * user's item, not a deletion: it is kept and handed to the upload road, a folder
 * by creating it again. Answers the new id of a folder created again.
 */
async function keepUnknownToServer(row: NodeRecord, type: NodeTypeValue): Promise<string | null> {
  log.warn(`[nodeHandler] Keeping ${nodeTypeLabel(type)} ${row.id}: the server does not know it, so it is uploaded again`)
  if (row.type === 'folder') return recreateKeptFolder(row)
  const { uploads } = engineDeps()
  if (!uploads.uploadAgain) {
    log.warn(`[nodeHandler] No upload road connected; ${nodeTypeLabel(type)} ${row.id} stays local`)
    return null
  }
  await uploads.uploadAgain(row)
  return null
}

/**
 * A data room that dropped out of the list: work in it not uploaded yet goes to the
 * recovery folder first; the room is removed only once all of it went.
 */
async function removeVanishedDataroom(row: NodeRecord): Promise<void> {
  const keep = engineDeps().datarooms.keepUnsentWork
  // Asked even without uploads of its own: the kit may hold files in it that are not in sync.
  if (keep && (await keep(row)) === 'kept') {
    log.warn(`[nodeHandler] Keeping dataroom ${row.id}: some of its local work could not be moved out`)
    return
  }
  await deleteLocalItem(row.id, true)
}

/**
 * Removes what the server no longer has, keeping what was never uploaded.
 * Answers the new ids of the folders created again on the server (their levels
 * are still to be reconciled).
 */
export async function deleteRemovedNodes(rows: NodeRecord[], type: NodeTypeValue): Promise<string[]> {
  const recreated: string[] = []
  const deletedSets = deletedSetsOnce()
  for (const row of rows) {
    try {
      if (isTempId(row.id)) {
        log.debug(`[nodeHandler] Skipping delete action for temporary node ${row.id}`)
        continue
      }
      let fate: RemoteFate
      let state: string | undefined
      try {
        ;({ fate, state } = await remoteFateOf(row, type))
        if (fate === 'unknown' && type === 'file' && row.file_version_set_id) {
          if (await replacedThenDeleted(row, deletedSets)) {
            log.info(`[nodeHandler] File ${row.id} was replaced by a newer version that is deleted now`)
            fate = 'gone'
          } else {
            log.debug(`[nodeHandler] File ${row.id} is unknown to the server; decided once the pass compared every level`)
            undecided.set(row.id, row)
            continue
          }
        }
      } catch (error) {
        log.error(`[nodeHandler] Error querying content item ${row.id}: ${formatApiError(error)}`)
        continue
      }
      if (fate === 'live') {
        if (type === 'dataroom')
          log.warn(`[nodeHandler] Skipping delete action for folder ${row.id} as it still exists remotely and is selected to sync`)
        else
          log.warn(`[nodeHandler] Skipping delete action for ${type} ${row.id} as it is in state ${state} and not deleted remotely`)
        continue
      }
      if (type === 'dataroom') {
        await removeVanishedDataroom(row)
        continue
      }
      let newId: string | null = null
      if (fate === 'unknown') newId = await keepUnknownToServer(row, type)
      // Deleted there by someone else while it holds work not uploaded: it comes back for that work.
      else if ((await deleteLocalItem(row.id, row.type !== 'file')) === 'kept' && row.type === 'folder')
        newId = await recreateKeptFolder(row)
      if (newId) recreated.push(newId)
    } catch (error) {
      log.error(`[Sync] Failed to delete ${nodeTypeLabel(type)} ${row.id}: ${errorText(error)}`)
    }
  }
  return recreated
}

/** Deletes replaced versions; answers the ids whose deletion went through. */
export async function deleteSupersededVersions(rows: NodeRecord[], type: NodeTypeValue): Promise<Set<string>> {
  const done = new Set<string>()
  for (const row of rows) {
    try {
      if (isTempId(row.id)) {
        log.debug(`[nodeHandler] Skipping superseded delete action for temporary node ${row.id}`)
        continue
      }
      // A pairing by name can be wrong: the old id may still be live (moved elsewhere).
      let fate: RemoteFate
      try {
        ;({ fate } = await remoteFateOf(row, type))
      } catch (error) {
        log.error(`[nodeHandler] Error querying content item ${row.id}: ${formatApiError(error)}`)
        continue
      }
      if (fate === 'live') {
        log.warn(`[nodeHandler] Keeping ${nodeTypeLabel(type)} ${row.id}: the server still lists it, so it was not replaced`)
        continue
      }
      log.info(`[nodeHandler] Deleting superseded version ${row.id}`)
      if ((await deleteLocalItem(row.id, row.type !== 'file')) === 'deleted') done.add(row.id)
    } catch (error) {
      log.error(`[Sync] Failed to delete superseded ${nodeTypeLabel(type)} ${row.id}: ${errorText(error)}`)
    }
  }
  return done
}

export async function evictNodes(entries: Array<{ id: string }>, type: NodeTypeValue): Promise<void> {
  for (const { id } of entries) {
    try {
      if (isTempId(id)) {
        log.debug(`[nodeHandler] Skipping eviction for temporary node ${id}`)
        continue
      }
      await deleteLocalItem(id, type !== 'file')
    } catch (error) {
      log.error(`[Sync] Failed to evict ${nodeTypeLabel(type)} ${id}: ${errorText(error)}`)
    }
  }
}

// ---- ids the table knows otherwise ---------------------------------------------------

/**
 * A listed item whose id the table knows with another type, or in another data room,
 * is not that item (the server never moves items between rooms): it is refused with a
 * log line, and the row it names stays as it is, on disk and in the table.
 */
export async function refuseReusedIds<T extends RemoteContentItem>(
  items: T[],
  rows: NodeRecord[],
  parentId: string,
): Promise<{ items: T[]; rows: NodeRecord[] }> {
  const known = new Map(rows.map((row): [string, NodeRecord] => [row.id, row]))
  const here = new Set(known.keys())
  const elsewhere = items.filter((item) => !known.has(item.id)).map((item) => item.id)
  for (const row of await nodeRepository.getNodesByIds(elsewhere)) known.set(row.id, row)
  let room: string | null | undefined
  const refused = new Set<string>()
  for (const item of items) {
    const row = known.get(item.id)
    let reason: string | undefined
    if (item.id === parentId) reason = 'the listed folder itself'
    else if (!row) continue
    else if ((row.type === 'file' ? 'file' : row.type === 'folder' ? 'folder' : row.type) !== item.type)
      reason = `known as a ${row.type}, listed as a ${item.type}`
    else if (!here.has(row.id)) {
      room ??= await nodeRepository.getDataroomIdOfNode(parentId)
      const its = await nodeRepository.getDataroomIdOfNode(row.id)
      if (its !== room) reason = `known in data room ${its}, listed in data room ${room}`
    }
    if (!reason) continue
    refused.add(item.id)
    log.warn(`[contentSync] Refusing listed ${item.type} ${item.id} in ${parentId}: its id is ${reason}`)
  }
  if (refused.size === 0) return { items, rows }
  return { items: items.filter((item) => !refused.has(item.id)), rows: rows.filter((row) => !refused.has(row.id)) }
}

// ---- moves --------------------------------------------------------------------------

export async function moveR2LService(
  candidates: Array<{ remote: RemoteItem; local: NodeRecord }>,
  type: NodeTypeValue,
  parentId?: string,
): Promise<void> {
  if (candidates.length === 0) return
  log.info(`[moveR2LService] Moving ${candidates.length} ${label(type, candidates.length)}${where(parentId, 'to')}`)
  for (const { remote, local } of candidates) {
    try {
      const newParentId = 'parentId' in remote ? remote.parentId : null
      if (!newParentId) {
        log.error(`[moveR2LService] Move candidate ${local.id} has no remote parent id, skipping this cycle`)
        continue
      }
      if (remote.name !== local.remote_name) {
        const size = 'size' in remote ? remote.size : null
        await nodeRepository.setRemoteState(local.id, {
          remote_name: remote.name,
          remote_size: size ?? local.remote_size,
          remote_mtime: remote.createdAt ?? local.remote_mtime,
        })
      }
      await addActionSyncQueue(
        moveR2LAction(
          local.id,
          newParentId,
          async (error: ActionError) =>
            log.error(`[moveR2LService] Failed processing move action for ${error.nodeId}: ${error.reason}`),
          async () => log.info(`[moveR2LService] Successfully processed move action for ${local.id}`),
          moveLocalItem,
        ),
      )
    } catch (error) {
      log.error(`[Sync] Failed to move ${nodeTypeLabel(type)} ${local.id}: ${errorText(error)}`)
    }
  }
}

// ---- creations ----------------------------------------------------------------------

export async function createNodes(items: RemoteItem[], type: NodeTypeValue, parentId?: string): Promise<void> {
  if (items.length === 0) return
  log.info(`[Sync] Created ${items.length} ${label(type, items.length)}${where(parentId, 'in')}`)
  for (const [index, item] of items.entries()) {
    // The kit asked for the folder's first listing meanwhile: that listing makes the rest.
    if (parentId && listingWaitsFor(parentId)) {
      log.debug(`[Sync] The listing of ${parentId} makes the other ${items.length - index} new item(s) in it`)
      break
    }
    const itemParent = 'parentId' in item ? item.parentId : null
    try {
      addFileOperationBreadcrumb('Create node R2L started', { nodeId: item.id, type, parentId: itemParent })
      const displayName = type === 'dataroom' ? await uniqueDataroomName(item.name, item.id) : item.name
      const listed = 'size' in item ? item.size : null
      // A file needs a size the server can mean; a folder's is only recorded.
      const size = type === 'file' ? validateItemSize({ id: item.id, size: listed }) : listed
      const row = {
        id: item.id,
        displayName,
        type,
        remote_name: item.name,
        // A placeholder needs a time; a data room the server lists without one gets the current time.
        remote_mtime: item.createdAt ?? Date.now(),
        remote_size: size,
        remote_parent_id: itemParent,
        file_version_set_id: item.fileVersionSetId ?? null,
        is_public: item.publicLink,
      }
      if (type === 'folder' && itemParent && (await ownFolderOnItsWay(itemParent, item.name))) {
        // This program made it: its creation (raised again after a restart when a kill took
        // its answer) finds it there by name and takes its id. No conflicted copy of it.
        log.info(`[Sync] Folder ${item.id} is the one a local creation on its way made; that creation takes it up`)
        continue
      }
      if ((await nodeRepository.insertRemoteNodes([row], { keepExisting: true })) === 0) {
        // A folder's first listing took the item in since this level was compared: the kit gets it from there.
        log.debug(`[Sync] ${nodeTypeLabel(type)} ${item.id} was listed meanwhile; nothing to create`)
        continue
      }
      const isFile = type === 'file'
      await addActionSyncQueue(
        createR2LAction(
          item.id,
          type,
          async () => log.debug(`[nodeHandler] Failed processing action for ${item.id}`),
          async () => addFileOperationBreadcrumb('Create node R2L completed', { nodeId: item.id }),
          isFile
            ? (path: string, fileSize: number, ctime: number, mtime: number) => createLocalFile(path, fileSize, ctime, mtime)
            : (path: string, _size: number, ctime: number, mtime: number, isPublic: boolean) => {
                log.info(`[nodeHandler] Creating folder ${item.id} on disk`)
                return createLocalFolder(path, ctime, mtime, isPublic)
              },
        ),
      )
    } catch (error) {
      const reason = errorText(error)
      log.error(`[Sync] Failed to create ${nodeTypeLabel(type)} ${item.id}: ${reason}`)
      captureError(error, {
        operation: 'content.create.r2l',
        details: { nodeId: item.id, type, parentId: itemParent, reason },
        level: 'error',
      })
    }
  }
}

/** A folder of that name the program created in the parent whose row does not carry a server id yet. */
async function ownFolderOnItsWay(parentId: string, name: string): Promise<boolean> {
  const rows = await nodeRepository.getNodesByParentAndName(parentId, name)
  return rows.some((r) => r.type === 'folder' && isTempId(r.id) && r.local_parent_id === parentId && r.local_name === name && !r.local_deleted)
}

// ---- renames ------------------------------------------------------------------------

// Rows whose server name is recorded while the item still has its old name on disk: the
// rename failed and the old server name could not be put back. The next pass renames them.
const unsettledNames = new Set<string>()

/** Whether the row's recorded server name is one its item on disk has not taken yet. */
export function isNameUnsettled(id: string): boolean {
  return unsettledNames.has(id)
}

export async function renameNodes(items: RemoteItem[], type: NodeTypeValue, parentId?: string): Promise<void> {
  if (items.length === 0) return
  log.info(`[Sync] Renamed ${items.length} ${label(type, items.length)}${where(parentId, 'in')}`)
  for (const item of items) {
    try {
      const row = await nodeRepository.getNodeById(item.id)
      await nodeRepository.setRemoteState(item.id, {
        remote_name: item.name,
        remote_size: row.remote_size,
        remote_mtime: row.remote_mtime,
      })
      const ok = await runAction((failed) =>
        renameR2LAction(
          item.id,
          async () => {
            failed()
            log.debug(`[nodeHandler] Failed processing action for ${item.id}`)
          },
          async () => log.debug(`[nodeHandler] Successfully processed action for ${item.id}`),
          localRenameItem,
        ),
      )
      if (ok) unsettledNames.delete(item.id)
      // The old server name comes back, so the next pass sees the rename again and retries it.
      else if (!(await restoreRemoteName(row))) unsettledNames.add(item.id)
    } catch (error) {
      log.error(`[Manual Sync] Failed to rename ${nodeTypeLabel(type)} ${item.id}: ${errorText(error)}`)
    }
  }
}

async function restoreRemoteName(row: NodeRecord): Promise<boolean> {
  try {
    await nodeRepository.setRemoteState(row.id, {
      remote_name: row.remote_name,
      remote_size: row.remote_size,
      remote_mtime: row.remote_mtime,
    })
    return true
  } catch (error) {
    log.error(`[Manual Sync] Failed to restore the remote name of ${row.id}: ${errorText(error)}`)
    return false
  }
}

// ---- public state -------------------------------------------------------------------

export async function updatePublicStates(items: RemoteItem[], type: NodeTypeValue): Promise<void> {
  for (const item of items) {
    try {
      const changed = () => log.info(`[Sync] Public link state of ${item.id} changed to ${item.publicLink}`)
      if (type === 'file') {
        await nodeRepository.setPublicState(item.id, item.publicLink)
        changed()
        continue
      }
      await addActionSyncQueue(
        updatePublicStateR2LAction(
          item.id,
          item.publicLink,
          async (error: ActionError) => log.error(`[Sync] Failed to update public link state of ${item.id}: ${error.reason}`),
          async () => changed(),
          updateLocalFolderPublicState,
        ),
      )
    } catch (error) {
      log.error(`[Sync] Failed to update public link state of ${item.id}: ${errorText(error)}`)
    }
  }
}

// ---- one level ----------------------------------------------------------------------

/** Applies one level; answers the new ids of the folders created again on the server. */
export async function applyDiff<T extends RemoteItem>(diff: NodeDiff<T>, type: NodeTypeValue, parentId?: string): Promise<string[]> {
  if (type === 'folder' && diff.nodesToCreate.length > 0) passMadeFolders = true
  const recreated = await deleteRemovedNodes(diff.nodesToDelete, type)
  await moveR2LService(diff.nodesToMove, type, parentId)
  const replaced =
    diff.nodesToUpdate.length > 0
      ? await deleteSupersededVersions(
          diff.nodesToUpdate.map((entry) => entry.local),
          type,
        )
      : new Set<string>()
  const newVersions = diff.nodesToUpdate.filter((entry) => replaced.has(entry.local.id)).map((entry) => entry.remote)
  await Promise.all([
    createNodes([...diff.nodesToCreate, ...newVersions], type, parentId),
    renameNodes(diff.nodesToRename, type, parentId),
    updatePublicStates(diff.nodesToUpdatePublicState, type),
  ])
  return recreated
}

// ---- data-room names ----------------------------------------------------------------

export async function reconcileDataroom(): Promise<void> {
  const rows = (await nodeRepository.getDataroomNodes())
    .filter((row) => row.remote_name && row.remote_name !== row.displayName)
    .sort((a, b) => a.displayName.localeCompare(b.displayName))
  for (const row of rows) {
    try {
      if ((await uniqueDataroomName(row.remote_name!, row.id)) === row.displayName) continue
      log.info(`[reconcileDataroom] Collision resolved, restoring the remote name of ${row.id}`)
      await addActionSyncQueue(
        renameR2LAction(
          row.id,
          async () => log.debug(`[reconcileDataroom] Failed to restore displayName for ${row.id}`),
          async () => log.debug(`[reconcileDataroom] Restored displayName for ${row.id}`),
          localRenameItem,
        ),
      )
    } catch (error) {
      log.error(`[reconcileDataroom] Failed to reconcile dataroom ${row.id}: ${errorText(error)}`)
    }
  }
}

export type { RemoteContentItem, RemoteDataroomItem }
