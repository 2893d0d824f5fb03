// The reconciliation: the server's tree compared level by level with table
// `node` (data rooms first, then every data room's and folder's content), each
// level's differences filtered by the local path-length rule and applied.

import { isPubliclyShared } from '../api'
import { errorText, log, nodeRepository, type NodeRecord } from '../nodedb'
import { NativeCommands, invokeNative } from '../shell/native'
import { addSyncBreadcrumb, captureError } from '../telemetry'
import { nodeTypeLabel, type NodeTypeValue } from './actions'
import {
  applyDiff,
  dropUndecidedFiles,
  evictNodes,
  isNameUnsettled,
  reconcileDataroom,
  refuseReusedIds,
  settleUndecidedFiles,
} from './applyRemoteChanges'
import { engineDeps, type DataroomSummary } from './deps'
import { SyncError } from './errors'
import { beginPass, claimFolder, endPass, passHasDone, takeListing } from './folderOwners'
import { isTempId } from './guards'
import { takeUpHeldChanges } from './heldChanges'
import { itemSizeProblem, partitionByPathLength } from './listing'
import { localChangesWatch, type LocalChangesWatch } from './localMarks'
import type { NodeDiff, RemoteDataroomItem, RemoteItem, VersionUpdate } from './nodeDiff'
import { dropReadAheads } from './readAhead'
import { fetchContent, toRemoteContentItem, uncachedClient, type RemoteContentItem } from './remoteContent'
import { reportRefusedName, screenServerNames, serverNameProblem, tellLeftOutNames } from './serverNames'
import { syncRootPath } from './syncRootPath'

export { uncachedClient }

/** Child levels of one level reconciled at the same time, at most. */
export const MAX_LEVELS_IN_FLIGHT = 8

// ---- comparing one level ------------------------------------------------------

/** Pairs new server files with vanished rows of the same version set (else the same name). */
export function pairVersions<T extends RemoteItem>(
  creates: T[],
  deletes: NodeRecord[],
): { updates: VersionUpdate<T>[]; creates: T[]; deletes: NodeRecord[] } {
  const pairable = deletes.filter((row) => !isTempId(row.id))
  const used = new Set<string>()
  const updates: VersionUpdate<T>[] = []
  const left: T[] = []
  for (const item of creates) {
    const setId = item.fileVersionSetId
    if (!setId) {
      left.push(item)
      continue
    }
    const row =
      pairable.find((r) => !used.has(r.id) && r.file_version_set_id === setId) ??
      pairable.find((r) => !used.has(r.id) && r.remote_name === item.name)
    if (row) {
      used.add(row.id)
      updates.push({ remote: item, local: row })
    } else {
      left.push(item)
    }
  }
  return { updates, creates: left, deletes: deletes.filter((row) => !used.has(row.id)) }
}

export function diffNodes<T extends RemoteItem>(remoteItems: T[], localRows: NodeRecord[]): NodeDiff<T> {
  const byId = new Map(localRows.map((row) => [row.id, row]))
  const remoteIds = new Set(remoteItems.map((item) => item.id))
  const createCandidates: T[] = []
  const nodesToRename: T[] = []
  const unchangedNodes: T[] = []
  const nodesToUpdatePublicState: T[] = []
  for (const item of remoteItems) {
    const row = byId.get(item.id)
    if (!row) {
      createCandidates.push(item)
      continue
    }
    // A rename left half-done (its name on disk is not the recorded server name) is done again.
    if (row.remote_name !== item.name || (isNameUnsettled(row.id) && row.local_name !== row.remote_name)) nodesToRename.push(item)
    else unchangedNodes.push(item)
    if (Boolean(row.is_public) !== item.publicLink) nodesToUpdatePublicState.push(item)
  }
  const deleteCandidates = localRows.filter((row) => !remoteIds.has(row.id))
  const { updates, creates, deletes } = pairVersions(createCandidates, deleteCandidates)
  return {
    nodesToCreate: creates,
    nodesToRename,
    unchangedNodes,
    nodesToDelete: deletes,
    nodesToUpdate: updates,
    nodesToMove: [],
    nodesToUpdatePublicState,
  }
}

/** Create candidates that already have a row elsewhere were moved here on the server. */
export async function resolveCreatesAsMoves<T extends RemoteContentItem>(diff: NodeDiff<T>, parentId: string): Promise<void> {
  if (diff.nodesToCreate.length === 0) return
  // The level's candidates in one statement: a folder of thousands of new items is one round trip.
  const known = new Map((await nodeRepository.getNodesByIds(diff.nodesToCreate.map((item) => item.id))).map((row) => [row.id, row]))
  const creates: T[] = []
  for (const item of diff.nodesToCreate) {
    const row = known.get(item.id)
    if (row) {
      log.debug(
        `[contentSync] Create candidate ${item.id} already has a local row (parent ${row.remote_parent_id}) — treating as move to ${parentId}`,
      )
      diff.nodesToMove.push({ remote: item, local: row })
    } else {
      creates.push(item)
    }
  }
  diff.nodesToCreate = creates
}

/**
 * Rows the user changed since the level was listed (or whose change is on its way) are
 * left to the next pass: the listing may predate the change, and applying it would
 * rename or move the item back, delete it, bring a deleted one back or an older
 * version. A rename left out still has its level compared.
 */
export function withoutLocalChanges<T extends RemoteItem>(diff: NodeDiff<T>, watch: LocalChangesWatch, parentId: string): void {
  const left = new Set<string>()
  const keep = (...ids: string[]) => {
    const changed = ids.filter((id) => watch.changed(id))
    for (const id of changed) left.add(id)
    return changed.length === 0
  }
  diff.nodesToCreate = diff.nodesToCreate.filter((item) => keep(item.id))
  diff.nodesToDelete = diff.nodesToDelete.filter((row) => keep(row.id))
  diff.nodesToMove = diff.nodesToMove.filter((entry) => keep(entry.remote.id, entry.local.id))
  diff.nodesToUpdate = diff.nodesToUpdate.filter((entry) => keep(entry.remote.id, entry.local.id))
  const renames = diff.nodesToRename
  diff.nodesToRename = renames.filter((item) => keep(item.id))
  if (diff.nodesToRename.length < renames.length) diff.unchangedNodes.push(...renames.filter((item) => left.has(item.id)))
  for (const id of left)
    log.debug(`[contentSync] ${id} changed locally since ${parentId} was listed; the next pass compares it`)
}

/**
 * A server item made by a local creation still on its way (registered, its row not promoted yet)
 * is that local item, not a new one from the server: both leave this level's comparison, and the
 * creation's promotion gives the row the item's id.
 */
export function withoutCreationsInFlight<T extends RemoteItem>(items: T[], rows: NodeRecord[]): { items: T[]; rows: NodeRecord[] } {
  const creationOf = engineDeps().uploads.creationOf
  if (!creationOf) return { items, rows }
  const byId = new Set(rows.map((row) => row.id))
  const locals = new Set<string>()
  const kept = items.filter((item) => {
    if (byId.has(item.id)) return true
    const local = creationOf(item, rows)
    if (!local) return true
    log.debug(`[contentSync] ${item.id} is the creation of ${local} on its way; it is not a new item from the server`)
    locals.add(local)
    return false
  })
  return locals.size === 0 ? { items, rows } : { items: kept, rows: rows.filter((row) => !locals.has(row.id)) }
}

// ---- one pass -------------------------------------------------------------------

/** What one pass counts: levels that failed make the pass fail. */
interface PassState {
  failedLevels: number
  levels: number
  /** The first level's failure: what the user is told the pass met. */
  firstFailure?: unknown
  /** Watches from before the pass began: the listings it takes from the kit's folder listings are newer. */
  changes?: LocalChangesWatch
}

function toDataroomItem(dataroom: DataroomSummary): RemoteDataroomItem {
  const createdAt = typeof dataroom.createdAt === 'number' ? dataroom.createdAt : Number(dataroom.createdAt)
  return {
    id: dataroom.id,
    name: typeof dataroom.name === 'string' ? dataroom.name : '',
    encrypted: dataroom.encrypted === true,
    createdAt: Number.isFinite(createdAt) && createdAt > 0 ? createdAt : null,
    publicLink: isPubliclyShared(dataroom.publicLink),
  }
}

/** The data-room level: every remote data room to keep, compared with the data-room rows. */
export function dataroomSync(remote: DataroomSummary[], local: NodeRecord[]): NodeDiff<RemoteDataroomItem> {
  const { datarooms } = engineDeps()
  const kept = remote.filter((d) => {
    if (d.encrypted) {
      log.debug(`[dataroomSync] Skipping encrypted dataroom ${d.id}`)
      return false
    }
    return !datarooms.isDataroomDeselected(d.id)
  })
  return diffNodes(kept.map(toDataroomItem), local)
}

// Server names that cannot be names on disk never get a place there; their rows stay.
// Data rooms that differ only in case get collision-free names instead of being left out.
function screenLevel<T extends RemoteItem>(diff: NodeDiff<T>, remote: T[], component: string): void {
  const named = remote.map((item) => ({ id: item.id, name: item.name, item }))
  const refused =
    component === 'dataroomSync'
      ? named.flatMap((entry) => {
          const reason = serverNameProblem(entry.name)
          return reason ? [{ item: entry, reason }] : []
        })
      : screenServerNames(named).refused
  if (refused.length === 0) return
  const ids = new Set(refused.map(({ item }) => item.id))
  for (const { item, reason } of refused) reportRefusedName(component, item.id, item.name, reason)
  diff.nodesToCreate = diff.nodesToCreate.filter((item) => !ids.has(item.id))
  diff.nodesToRename = diff.nodesToRename.filter((item) => !ids.has(item.id))
  diff.nodesToMove = diff.nodesToMove.filter((entry) => !ids.has(entry.remote.id))
  diff.nodesToUpdate = diff.nodesToUpdate.filter((entry) => !ids.has(entry.remote.id))
}

// A file listed without a size the server can mean is refused like a bad name: nothing
// is made, replaced, renamed or moved for it, and its row stays.
function screenSizes<T extends RemoteItem>(diff: NodeDiff<T>, remote: T[], component: string): void {
  const ids = new Set<string>()
  for (const item of remote) {
    if (!('type' in item) || item.type !== 'file') continue
    const problem = itemSizeProblem(item.size)
    if (problem === null) continue
    log.error(`[${component}] Refused file ${item.id}: its size ${String(item.size)} is ${problem}`)
    ids.add(item.id)
  }
  if (ids.size === 0) return
  diff.nodesToCreate = diff.nodesToCreate.filter((item) => !ids.has(item.id))
  diff.nodesToRename = diff.nodesToRename.filter((item) => !ids.has(item.id))
  diff.nodesToMove = diff.nodesToMove.filter((entry) => !ids.has(entry.remote.id))
  diff.nodesToUpdate = diff.nodesToUpdate.filter((entry) => !ids.has(entry.remote.id))
}

/**
 * Local items the kit holds as not in sync that nothing carries (a creation or
 * change that failed once) are raised again, so each pass uploads them.
 */
async function raiseUnsyncedItems(): Promise<void> {
  try {
    const raised = await invokeNative<number>(NativeCommands.RAISE_UNSYNCED_ITEMS)
    if (raised > 0) log.info(`Raised ${raised} local item(s) not in sync again`)
  } catch (error) {
    log.warn(`Failed to raise the local items not in sync again: ${errorText(error)}`)
  }
}

export async function runSync(): Promise<void> {
  const pass: PassState = { failedLevels: 0, levels: 0, changes: localChangesWatch() }
  log.info('Sync process started')
  addSyncBreadcrumb('Sync started', { operation: 'runSync' })
  // The server is compared now: folders first listed from here on ask it again.
  dropReadAheads()
  beginPass()
  takeUpHeldChanges()
  await raiseUnsyncedItems()
  try {
    const { datarooms } = engineDeps()
    let remote: DataroomSummary[]
    try {
      remote = await datarooms.queryDatarooms(false)
    } catch (error) {
      log.error(`Failed to fetch remote datarooms: ${errorText(error)}`)
      throw error
    }
    let local: NodeRecord[]
    try {
      local = await nodeRepository.getDataroomNodes()
    } catch (error) {
      log.error(`Failed to fetch local datarooms: ${errorText(error)}`)
      throw error
    }
    const diff = dataroomSync(remote, local)
    screenLevel(diff, [...diff.nodesToCreate, ...diff.nodesToRename, ...diff.unchangedNodes], 'dataroomSync')

    const root = await syncRootPath()
    const creates = partitionByPathLength(diff.nodesToCreate, root, '/')
    for (const item of creates.skipped) {
      log.warn(`[syncService] Skipping new dataroom ${item.id} — full local path would reach or exceed 260 chars`)
      addSyncBreadcrumb('Skipped item: path too long', {
        itemId: item.id,
        nameLength: item.name.length,
        isFolder: true,
        phase: 'recurringSync',
      })
    }
    diff.nodesToCreate = creates.kept
    const renames = partitionByPathLength(diff.nodesToRename, root, '/')
    for (const item of renames.skipped) {
      log.warn(
        `[syncService] Removing local dataroom ${item.id} — server renamed it to a path that would reach or exceed 260 chars`,
      )
      addSyncBreadcrumb('Removed local item: rename path too long', {
        itemId: item.id,
        nameLength: item.name.length,
        isFolder: true,
        phase: 'recurringSync',
      })
    }
    if (renames.skipped.length > 0) await evictNodes(renames.skipped, 'dataroom')
    diff.nodesToRename = renames.kept

    await applyDiff(diff, 'dataroom')
    await reconcileDataroom()

    // A room made just now is unpopulated on disk: the kit lists it from the server when it is first opened.
    for (const room of diff.nodesToCreate) passHasDone(room.id)
    const rooms = [...diff.unchangedNodes, ...diff.nodesToRename]
    await inBatches(rooms, MAX_LEVELS_IN_FLIGHT, (room) => contentSync(room.id, 'dataroom', pass))
    await settleUndecidedFiles(pass.failedLevels === 0)
    if (pass.failedLevels > 0)
      throw new SyncError(`${pass.failedLevels} of ${pass.levels} folder level(s) could not be synchronised`, {
        cause: pass.firstFailure,
      })
    log.info('Sync process completed')
    addSyncBreadcrumb('Sync completed', { operation: 'runSync', dataroomsCount: rooms.length })
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error)
    log.error(`[syncService] Sync process failed: ${errorText(error)}`)
    captureError(error, { operation: 'sync.dataroom', details: { reason: message }, level: 'error' })
    throw error instanceof SyncError ? error : new SyncError(message, { cause: error })
  } finally {
    dropUndecidedFiles()
    endPass()
    pass.changes?.close()
    tellLeftOutNames()
  }
}

/** Runs `body` for every item with at most `limit` running at a time; waits for all. */
export async function inBatches<T>(items: readonly T[], limit: number, body: (item: T) => Promise<void>): Promise<void> {
  let next = 0
  const worker = async () => {
    while (next < items.length) await body(items[next++])
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker))
}

type Filter = 'creates' | 'renames' | 'updates' | 'moves'

interface LevelContext {
  root: string
  parentPath: string
  kind: 'file' | 'folder'
}

function breadcrumbBase(ctx: LevelContext, name: string) {
  return {
    nameLength: name.length,
    parentPathLength: ctx.parentPath.length,
    isFolder: ctx.kind === 'folder',
    phase: 'recurringSync',
  }
}

async function filterLevel<T extends RemoteContentItem>(diff: NodeDiff<T>, ctx: LevelContext, filter: Filter): Promise<void> {
  const { root, parentPath, kind } = ctx
  if (filter === 'creates') {
    const { kept, skipped } = partitionByPathLength(diff.nodesToCreate, root, parentPath)
    for (const item of skipped) {
      log.warn(`[contentSync] Skipping new ${kind} ${item.id} — full local path would reach or exceed 260 chars`)
      addSyncBreadcrumb('Skipped item: path too long', { itemId: item.id, ...breadcrumbBase(ctx, item.name) })
    }
    diff.nodesToCreate = kept
  } else if (filter === 'renames') {
    const { kept, skipped } = partitionByPathLength(diff.nodesToRename, root, parentPath)
    for (const item of skipped) {
      log.warn(
        `[contentSync] Removing local ${kind} ${item.id} — server renamed it to a path that would reach or exceed 260 chars`,
      )
      addSyncBreadcrumb('Removed local item: rename path too long', { itemId: item.id, ...breadcrumbBase(ctx, item.name) })
    }
    diff.nodesToRename = kept
    if (skipped.length > 0) await evictNodes(skipped, kind)
  } else {
    const list = filter === 'updates' ? diff.nodesToUpdate : diff.nodesToMove
    const entries = list.map((entry) => ({ name: entry.remote.name, entry }))
    const { kept, skipped } = partitionByPathLength(entries, root, parentPath)
    for (const { entry } of skipped) {
      if (filter === 'updates') {
        log.warn(
          `[contentSync] Removing local ${kind} ${entry.local.id} — its new version ${entry.remote.id} would reach or exceed 260 chars`,
        )
        addSyncBreadcrumb('Removed local item: version update path too long', {
          itemId: entry.remote.id,
          supersededId: entry.local.id,
          ...breadcrumbBase(ctx, entry.remote.name),
        })
      } else {
        log.warn(
          `[contentSync] Removing local ${kind} ${entry.local.id} — server moved it to a path that would reach or exceed 260 chars`,
        )
        addSyncBreadcrumb('Removed local item: move path too long', {
          itemId: entry.remote.id,
          ...breadcrumbBase(ctx, entry.remote.name),
        })
      }
    }
    const keptEntries = kept.map(({ entry }) => entry)
    if (filter === 'updates') diff.nodesToUpdate = keptEntries
    else diff.nodesToMove = keptEntries
    if (skipped.length > 0) await evictNodes(skipped.map(({ entry }) => entry.local), kind)
  }
}

function needsParentPath(diff: NodeDiff<RemoteContentItem>): boolean {
  return (
    diff.nodesToCreate.length + diff.nodesToRename.length + diff.nodesToUpdate.length + diff.nodesToMove.length > 0
  )
}

async function remotePathOrEmpty(id: string): Promise<string> {
  try {
    return (await nodeRepository.getRemotePathOfNode(id)) ?? ''
  } catch {
    return ''
  }
}

/** One data room's or folder's level, then its child folders; a failure ends this subtree only. */
export async function contentSync(parentId: string, parentType: NodeTypeValue, pass?: PassState): Promise<void> {
  if (pass) pass.levels++
  let descend: string[] = []
  // The folder's first listing and this level never both make its children: one waits for the other.
  const claim = await claimFolder(parentId, 'pass')
  // Taken before the listing: what the user changes from here on may be newer than it.
  const watch = localChangesWatch()
  try {
    let listed
    let changes = watch
    try {
      // A listing of it during this pass fetched what this level would fetch.
      const taken = takeListing(parentId)
      if (taken && pass?.changes) changes = pass.changes
      listed = taken ?? (await fetchContent(parentId, uncachedClient()))
    } catch (error) {
      log.error(`Failed to fetch content for node ${parentId}: ${errorText(error)}`)
      throw error
    }
    // A listing that comes meanwhile waits for this level and then takes these items.
    claim.handOver(listed)
    const checked = await refuseReusedIds(
      listed.map((item) => toRemoteContentItem(item, parentId)),
      await nodeRepository.getChildren(parentId),
      parentId,
    )
    const remote = withoutCreationsInFlight(checked.items, checked.rows)
    const rows = remote.rows
    const remoteFiles = remote.items.filter((item) => item.type === 'file')
    const remoteFolders = remote.items.filter((item) => item.type === 'folder')
    const fileDiff = diffNodes(remoteFiles, rows.filter((row) => row.type === 'file'))
    const folderDiff = diffNodes(remoteFolders, rows.filter((row) => row.type !== 'file' && row.id !== parentId))
    await resolveCreatesAsMoves(fileDiff, parentId)
    await resolveCreatesAsMoves(folderDiff, parentId)
    withoutLocalChanges(fileDiff, changes, parentId)
    withoutLocalChanges(folderDiff, changes, parentId)
    screenLevel(fileDiff, remote.items, 'contentSync')
    screenSizes(fileDiff, remote.items, 'contentSync')
    screenLevel(folderDiff, remote.items, 'contentSync')

    if (needsParentPath(fileDiff) || needsParentPath(folderDiff)) {
      const [root, parentPath] = await Promise.all([syncRootPath(), remotePathOrEmpty(parentId)])
      const files: LevelContext = { root, parentPath, kind: 'file' }
      const folders: LevelContext = { root, parentPath, kind: 'folder' }
      await filterLevel(fileDiff, files, 'creates')
      await filterLevel(folderDiff, folders, 'creates')
      await filterLevel(fileDiff, files, 'renames')
      await filterLevel(folderDiff, folders, 'renames')
      await filterLevel(fileDiff, files, 'updates')
      await filterLevel(fileDiff, files, 'moves')
      await filterLevel(folderDiff, folders, 'moves')
    }

    const [, recreated] = await Promise.all([applyDiff(fileDiff, 'file', parentId), applyDiff(folderDiff, 'folder', parentId)])
    // A folder made here is unpopulated on disk: nothing is below it until the kit asks for its
    // first listing, which makes its children from the server. So the pass does not go down.
    for (const item of folderDiff.nodesToCreate) passHasDone(item.id)
    descend = [
      ...folderDiff.nodesToRename,
      ...folderDiff.unchangedNodes,
      ...folderDiff.nodesToMove.map((entry) => entry.remote),
    ].map((item) => item.id)
    // Created again on the server: what is below them is reconciled (and uploaded) in this pass.
    descend.push(...recreated)
  } catch (error) {
    if (pass) {
      pass.failedLevels++
      pass.firstFailure ??= error
    }
    log.error(`Failed to sync content of ${nodeTypeLabel(parentType)} ${parentId}: ${errorText(error)}`)
    return
  } finally {
    watch.close()
    claim.release()
  }
  await inBatches(descend, MAX_LEVELS_IN_FLIGHT, (id) => contentSync(id, 'folder', pass))
}
