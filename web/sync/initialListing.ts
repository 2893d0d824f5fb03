// Answers the kit's listing tasks of the root (get_datarooms) and of each data
// room or folder (get_parent_content): from the server while no first
// synchronisation is recorded (apiSyncService), from table `node` afterwards
// (dbRestoreService), except for a folder whose children were never listed from
// the server: the kit asks for a folder only when it is first opened, so the
// table may hold nothing (or only what a reconciliation added) below it.

import {
  errorText,
  insertedRemoteRow,
  isDBError,
  log,
  nodeRepository,
  redactPath,
  type NodeRecord,
  type RemoteNodeInput,
} from '../nodedb'
import { addSyncBreadcrumb, captureError } from '../telemetry'
import { listDirectoryAction, listItemsAction, type ActionError, type ListedChild } from './actions'
import { engineDeps, type DataroomSummary } from './deps'
import { CbfsErrorCode, cbfsCodeOf } from './errors'
import {
  addPendingFolder,
  completePendingFolder,
  completeRootListing,
  getPendingFolders,
  retryRootListing,
  startInitialSyncTracker,
  trackListedItem,
  trackSkippedItem,
} from './initialSyncTracker'
import {
  isLocalPathTooLong,
  LISTING_PAGE_SIZE,
  listDataroomPlaceholder,
  listItems,
  validateItemName,
  recordListing,
  unrecordListing,
  withListingBatch,
  type ListedState,
  type ListingBatchOutcome,
  validateItemSize,
} from './listing'
import { uniqueDataroomName } from './localNames'
import type { FileSystemEvent } from './native'
import { addActionSyncQueue } from './queue'
import { isPubliclyShared } from '../api'
import { CONTENT_PAGE_SIZE, ContentFetch, pagesAtHand, uncachedClient, type ServerContentItem } from './remoteContent'
import { claimFolder, keepListing, wouldKeepListing, type FolderClaim } from './folderOwners'
import { readAhead, takeReadAhead } from './readAhead'
import { reportRefusedName, screenServerNames, serverNameProblem } from './serverNames'
import { syncRootPath } from './syncRootPath'
import { finalizeTask, isTaskKnown, isTaskOpen } from './tasks'

// ---- shared -----------------------------------------------------------------

/** A positive number as it is; anything else becomes the current time, with a warning. */
export function validateTimestamp(item: { id: string }, value: unknown, fieldName: string): number {
  if (typeof value === 'number' && value > 0) return value
  const now = Date.now()
  log.warn(`[initSyncService] Invalid ${fieldName} for item ID ${item.id}: ${String(value)}. Using current timestamp: ${now}`)
  return now
}

function unnamed(prefix: string, id: string): string {
  return prefix + id.slice(-8)
}

function trimmedName(name: unknown): string {
  return typeof name === 'string' ? name.trim() : ''
}

/**
 * The code a listing that could not be carried out is failed with, so that the
 * kit keeps the folder unpopulated and asks again rather than showing it empty.
 */
export function listingFailureCode(error: unknown): CbfsErrorCode {
  const coded = cbfsCodeOf(error)
  if (coded !== undefined) return coded
  if (isDBError(error, 'NODE_NOT_FOUND')) return CbfsErrorCode.FileOrFolderNotFound
  if (error instanceof Error && error.name === 'NoAccessError') return CbfsErrorCode.UnauthorizedError
  if (error instanceof Error && /^Failed to query (content|datarooms)$/.test(error.message)) return CbfsErrorCode.NetworkError
  return CbfsErrorCode.OperationError
}

/** Answers the listing task; true when it was answered with success. A failing finalisation is logged by `finalizeTask`. */
async function answer(taskId: string, errorCode?: CbfsErrorCode): Promise<boolean> {
  // Answered already: an action of the listing dropped at teardown failed the task.
  const closedBefore = isTaskKnown(taskId) && !isTaskOpen(taskId)
  try {
    await finalizeTask(taskId, errorCode)
    return errorCode === undefined && !closedBefore
  } catch {
    // Logged by finalizeTask.
    return false
  }
}

// The initial synchronisation is the root's listing: it ends once the kit holds the data rooms.
function completeWatchedRoot(watched: boolean, answered: boolean): { completed: boolean } {
  if (!watched || !answered) return { completed: false }
  try {
    return completeRootListing()
  } catch (error) {
    log.warn(`[initialSyncTracker] Could not complete the root listing: ${errorText(error)}`)
    return { completed: false }
  }
}

// A listing the kit asks for outside an initial synchronisation (the tracker
// never started on this page) is still answered in full; only the watching is lost.
// Only a pending data room is marked done.
function tryCompletePending(id: string): { completed: boolean } {
  try {
    if (getPendingFolders()?.has(id) === false) return { completed: false }
    return completePendingFolder(id)
  } catch (error) {
    log.warn(`[initialSyncTracker] Could not mark folder ${id} done: ${errorText(error)}`)
    return { completed: false }
  }
}

function tryAddPending(id: string, name: string): void {
  try {
    addPendingFolder(id, name)
  } catch (error) {
    log.warn(`[initialSyncTracker] Could not add pending folder ${id}: ${errorText(error)}`)
  }
}

// ---- rows of the first listing ------------------------------------------------

export function buildDataroomNode(dataroom: DataroomSummary, displayName: string, name: string, createdAt: number): RemoteNodeInput {
  return {
    id: dataroom.id,
    displayName,
    type: 'dataroom',
    remote_name: name,
    remote_size: null,
    remote_mtime: createdAt,
    remote_parent_id: null,
    file_version_set_id: null,
    is_public: isPubliclyShared(dataroom.publicLink),
  }
}

export function buildContentNode(item: ServerContentItem, parentId: string): RemoteNodeInput {
  const name = validateItemName({ id: item.id, name: item.name }, 'content item')
  const isFolder = item.type === 'FOLDER'
  const lastModified = validateTimestamp(item, item.lastModified, 'lastModified')
  const size = isFolder ? 0 : validateItemSize({ id: item.id, size: item.size })
  return {
    id: item.id,
    displayName: name,
    type: isFolder ? 'folder' : 'file',
    remote_name: name,
    remote_size: size,
    remote_mtime: lastModified,
    remote_parent_id: parentId,
    file_version_set_id: item.fileVersionInformation?.fileVersionSetId ?? null,
    is_public: isPubliclyShared(item.publicLink),
  }
}

// ---- first listing: the root --------------------------------------------------

export async function handleListDataroomsEvent(event: FileSystemEvent): Promise<void> {
  const taskId = event.taskid
  let failure: CbfsErrorCode | undefined
  let watched = false
  try {
    log.debug(`[apiSyncService] Fetching datarooms for task ${taskId} at path ${redactPath(event.path)}`)
    watched = startInitialSyncTracker(false)
    addSyncBreadcrumb('List datarooms started', { taskId })
    const { datarooms: source } = engineDeps()
    const datarooms = (await source.queryDatarooms(false)).filter((d) => !source.isDataroomDeselected(d.id))
    if (datarooms.length === 0) {
      log.info('[apiSyncService] No datarooms found.')
    } else {
      log.debug(`[apiSyncService] Successfully fetched ${datarooms.length} datarooms, processing...`)
      await processDatarooms(datarooms, event)
      addSyncBreadcrumb('List datarooms completed', { taskId, dataroomCount: datarooms.length })
    }
  } catch (error) {
    log.error(`[apiSyncService] Error in handleListDataroomsEvent for task ${taskId}: ${errorText(error)}`)
    captureError(error, { operation: 'sync.listDatarooms', details: { taskId }, level: 'error' })
    failure = listingFailureCode(error)
  }
  completeWatchedRoot(watched, await answer(taskId, failure))
  if (watched && failure !== undefined) retryRootListing()
}

export async function processDatarooms(datarooms: DataroomSummary[], event: FileSystemEvent): Promise<void> {
  const unencrypted = datarooms.filter((d) => {
    if (d.encrypted) log.debug(`[apiSyncService] Skipping encrypted dataroom ${d.id}`)
    return !d.encrypted
  })
  if (unencrypted.length === 0) {
    log.info('[apiSyncService] No unencrypted datarooms to process')
    return
  }
  const root = await syncRootPath()
  const kept = unencrypted.filter((d) => {
    const name = trimmedName(d.name) || unnamed('unnamed_dataroom_', d.id)
    if (isLocalPathTooLong(root, '/', name)) {
      trackSkippedItem()
      addSyncBreadcrumb('Skipped item: path too long', { itemId: d.id, nameLength: name.length, isFolder: true })
      log.warn(`[apiSyncService] Skipping dataroom ${d.id} \u2014 full local path would reach or exceed 260 chars`)
      return false
    }
    return true
  })
  if (kept.length === 0) {
    log.info('[apiSyncService] All datarooms skipped (path too long)')
    return
  }
  log.info(`[apiSyncService] Processing ${kept.length} unencrypted datarooms`)
  // Rows left by an earlier answer to this listing are reported again, not inserted twice.
  const known = new Set((await nodeRepository.getDataroomNodes()).map((row) => row.id))
  for (const dataroom of kept) {
    try {
      await processDataroom(dataroom, event, known.has(dataroom.id))
    } catch (error) {
      log.error(`[apiSyncService] Failed to process dataroom ${dataroom.id}: ${errorText(error)}`)
      tryCompletePending(dataroom.id)
      captureError(error, {
        operation: 'sync.processDataroom',
        details: { dataroomId: dataroom.id, taskId: event.taskid },
        level: 'error',
      })
    }
  }
}

export async function processDataroom(dataroom: DataroomSummary, event: FileSystemEvent, known = false): Promise<void> {
  const name = validateItemName({ id: dataroom.id, name: dataroom.name }, 'dataroom')
  const problem = serverNameProblem(name)
  if (problem) {
    reportRefusedName('apiSyncService', dataroom.id, name, problem)
    return
  }
  const createdAt = validateTimestamp(dataroom, dataroom.createdAt, 'createdAt')
  const displayName = await uniqueDataroomName(name, dataroom.id)
  const row = buildDataroomNode(dataroom, displayName, name, createdAt)
  tryAddPending(row.id, row.displayName)
  if (known) await nodeRepository.setDisplayName(row.id, row.displayName)
  else await nodeRepository.insertRemoteNode(row)
  const taskId = event.taskid
  await addActionSyncQueue(
    listDirectoryAction(
      row.id,
      taskId,
      'dataroom',
      async (error: ActionError) => {
        log.error(`[apiSyncService] Error processing dataroom for task ${error.taskId}: ${error.errorCode}`)
        tryCompletePending(row.id)
      },
      async () => {
        trackListedItem()
        tryCompletePending(row.id)
      },
      listDataroomPlaceholder,
    ),
  )
}

// ---- first listing: a data room or folder -------------------------------------

/** What one folder's listing has seen and written so far, across its pages. */
interface FolderListing {
  root: string
  names: Set<string>
  ids: Set<string>
  /** The children the kit took, with the states they had before. */
  states: ListedState[]
  /** Rows this listing inserted (none of them was in the table before). */
  inserted: string[]
  /** The folder's rows the table held, read once while the first page is fetched. */
  existing: Promise<Map<string, NodeRecord>>
}

/**
 * `row`: the folder's row when the caller has just read it by the event's path, and
 * `remoteChildren` the rows under it on the server, read with it.
 * The folder's pages flow on as they arrive: while page k+1 is fetched, page k is
 * reported to the kit (which makes its files at once) and written to the table with
 * its children's local states; the last page's statement also writes the folder's
 * mark, and the answer then only completes the task. A failure at any point takes
 * back what the table got, and the task fails, so the kit asks again.
 */
// Listings running now. Alone, a folder's pages are handled as they arrive, beside the next
// fetch; while others run, the page's one thread is the narrow part, so a folder's pages are
// gathered and handled in as few calls as one report takes.
let listingsRunning = 0
// The folders whose first listing runs now: none of them is read ahead.
const listingFolders = new Map<string, number>()

export async function listParentContent(event: FileSystemEvent, row?: NodeRecord, remoteChildren?: NodeRecord[]): Promise<void> {
  listingsRunning++
  try {
    await listParentContentOnce(event, row, remoteChildren)
  } finally {
    listingsRunning--
  }
}

async function listParentContentOnce(event: FileSystemEvent, row?: NodeRecord, remoteChildren?: NodeRecord[]): Promise<void> {
  const taskId = event.taskid
  let failure: CbfsErrorCode | undefined
  let parent: NodeRecord | undefined
  let listing: FolderListing | undefined
  let marked = false
  let listed: string | undefined
  let claim: FolderClaim | undefined
  // Every server item of the folder, for the running pass to compare with instead of asking again.
  let all: ServerContentItem[] | undefined
  addSyncBreadcrumb('List parent content started', { taskId })
  try {
    // Read with the folder when it was never listed: its rows under it on the server.
    if (!row) ({ folder: row, remoteChildren } = await nodeRepository.getFolderToList(event.path))
    parent = row
    const folder = parent
    listed = folder.id
    listingFolders.set(listed, (listingFolders.get(listed) ?? 0) + 1)
    // A pass's level of this folder makes no children while the listing makes them, and the other way round.
    claim = await claimFolder(folder.id, 'listing')
    // Rows read before the wait may have changed meanwhile.
    if (claim.waited) remoteChildren = undefined
    const handed = claim.takeHandedOver()
    if (handed) takeReadAhead(folder.id)?.stop()
    // Items a pass handed over are older than the pass that runs now: it lists the folder itself.
    if (wouldKeepListing(folder.id) && !handed) all = []
    // Kept out of the normalised cache, as the reconciliation's listings: nothing reads
    // them there, and writing a large tree into it slows every later page.
    const fetch = handed ? pagesAtHand(handed) : (takeReadAhead(folder.id) ?? new ContentFetch(folder.id, uncachedClient()))
    const pages = fetch.pages()
    const first = pages.next()
    const existing = (remoteChildren ? Promise.resolve(remoteChildren) : nodeRepository.getNodesByRemoteParent(folder.id)).then(
      (rows) => new Map(rows.map((r): [string, NodeRecord] => [r.id, r])),
    )
    existing.catch(() => {})
    listing = { root: await syncRootPath(), names: new Set(), ids: new Set(), states: [], inserted: [], existing }
    let count = 0
    let gathered: ServerContentItem[] = []
    // A page's write runs beside the next page's report, one write after another; the
    // last page's write, with the mark, waits for them all, so a mark never lands
    // before a child's row. A failed write fails the listing there.
    let writes: Promise<void> = Promise.resolve()
    const afterWrites = async (write: () => Promise<void>) => {
      await writes
      await write()
    }
    let index = -1
    for (let next = await first; !next.done; next = await pages.next()) {
      index++
      gathered.push(...next.value.items)
      all?.push(...next.value.items)
      const full = gathered.length + CONTENT_PAGE_SIZE > LISTING_PAGE_SIZE
      // Pages already at hand (read ahead) go together too: one report and one write take them.
      if (!next.value.last && !full && (listingsRunning > 1 || fetch.hasArrived(index + 1))) continue
      const page = { items: gathered, last: next.value.last }
      gathered = []
      count += page.items.length
      // Written before the answer, taken back when the kit refuses it: a folder the kit holds
      // as listed always has its children's local states, and one it does not is asked again.
      // The last page is written with the folder's mark while it is reported, then the answer.
      const last = page.last
        ? (states: ListedState[]) => afterWrites(() => recordListing(taskId, states, folder, true))
        : undefined
      if (page.last) marked = true
      const done = await processContentItems(page.items, folder, event, listing, last)
      // Counted before any write of them, so a failure takes back whatever got written.
      listing.states.push(...done.states)
      const taken = new Set(done.states.map((s) => s.id))
      listing.inserted.push(...done.inserted.filter((id) => taken.has(id)))
      if (page.last) {
        if (!done.recorded) await afterWrites(() => recordListing(taskId, done.states, folder, true))
      } else if (!done.recorded) {
        writes = writes.then(() => recordListing(taskId, done.states, folder, false))
        writes.catch(() => {})
      }
    }
    await writes
    if (count === 0) log.debug(`[apiSyncService] No content found for parent ID: ${parent.id}`)
    else
      log.debug(`[apiSyncService] Successfully listed ${count} items for task ${taskId} at path ${redactPath(event.path)}`)
  } catch (error) {
    // The task fails, so the kit asks for the folder again, and it stays unmarked:
    // a later start lists it from the server rather than restoring it as empty.
    log.error(`[apiSyncService] Error handling fetch parent content event: ${errorText(error)}`)
    captureError(error, { operation: 'sync.listParentContent', details: { taskId }, level: 'error' })
    failure = listingFailureCode(error)
  }
  if (failure !== undefined && listing && parent && (listing.states.length > 0 || marked)) {
    // Pages written before the failure: rows this listing made go, the others get their states back.
    await unrecordListing(listing.states, parent.id, Boolean(parent.children_listed), listing.inserted)
  }
  const taken = await answer(taskId, failure)
  if (!taken && failure === undefined && marked)
    await unrecordListing(listing!.states, parent!.id, Boolean(parent!.children_listed))
  if (taken && all) keepListing(parent!.id, all)
  claim?.release()
  if (listed !== undefined) {
    const running = (listingFolders.get(listed) ?? 1) - 1
    if (running > 0) listingFolders.set(listed, running)
    else listingFolders.delete(listed)
  }
  // Whoever opened this folder is likely to open its subfolders next.
  if (taken && listing) {
    const folders = listing.states.filter(({ row }) => row.type === 'folder' && !row.children_listed).map(({ id }) => id)
    if (folders.length > 0) readAhead(folders, uncachedClient(), (id) => listingFolders.has(id))
  }
  addSyncBreadcrumb('List parent content completed', { taskId })
}

function reportItemFailure(item: ServerContentItem, parent: NodeRecord, taskId: string, error: unknown): void {
  log.error(`[apiSyncService] Failed to process content item ${item.id}: ${errorText(error)}`)
  captureError(error, {
    operation: 'sync.processContentItem',
    details: { itemId: item.id, itemType: item.type, parentId: parent.id, taskId },
    level: 'error',
  })
}

/**
 * Takes out of `rows` (in place) every item whose id the table knows with another type or in
 * another data room: the server never moves an item between rooms nor changes its type, so such
 * an id is not this child, and writing it here would carry the known item away. One statement
 * for the page's new ids; the rare collision asks for the rooms.
 */
async function refuseReusedIds(rows: RemoteNodeInput[], existing: Map<string, NodeRecord>, parent: NodeRecord): Promise<void> {
  const unknown = rows.filter((row) => !existing.has(row.id)).map((row) => row.id)
  const known = new Map(existing)
  if (unknown.length > 0) for (const row of await nodeRepository.getNodesByIds(unknown)) known.set(row.id, row)
  let room: string | null | undefined
  const refused = new Set<string>()
  for (const row of rows) {
    const held = known.get(row.id)
    if (!held) continue
    let reason: string | undefined
    if (held.type !== row.type) reason = `known as a ${held.type}, listed as a ${row.type}`
    else if (held.local_parent_id !== parent.id && held.remote_parent_id !== parent.id) {
      room ??= await nodeRepository.getDataroomIdOfNode(parent.id)
      const its = await nodeRepository.getDataroomIdOfNode(held.id)
      if (its !== room) reason = `known in data room ${its}, listed in data room ${room}`
    }
    if (!reason) continue
    refused.add(row.id)
    log.warn(`[apiSyncService] Refusing listed ${row.type} ${row.id} in ${parent.id}: its id is ${reason}`)
  }
  if (refused.size === 0) return
  const kept = rows.filter((row) => !refused.has(row.id))
  rows.splice(0, rows.length, ...kept)
}

/**
 * Checks the items of one page, reads the rows the table already holds of them, then
 * reports the children in server order in one action (one native call); one item's
 * failure costs only that item. Answers the children the kit took and the rows new
 * to the table among them (written by the caller's record).
 */
export async function processContentItems(
  items: ServerContentItem[],
  parent: NodeRecord,
  event: FileSystemEvent,
  listing?: FolderListing,
  last?: (states: ListedState[]) => Promise<void>,
): Promise<ListingBatchOutcome & { inserted: string[] }> {
  const taskId = event.taskid
  const root = listing?.root ?? (await syncRootPath())
  const named = items.map((item) => ({ item, id: item.id, name: trimmedName(item.name) }))

  // Path length first (with the stand-in name of a nameless item), then the name's own checks.
  const fitting = named.filter(({ item, name }) => {
    const isFolder = item.type === 'FOLDER'
    const pathName = name || unnamed('unnamed_item_', item.id)
    if (!isLocalPathTooLong(root, event.path, pathName)) return true
    trackSkippedItem()
    addSyncBreadcrumb('Skipped item: path too long', {
      itemId: item.id,
      nameLength: pathName.length,
      parentPathLength: event.path.length,
      isFolder,
    })
    log.warn(
      `[apiSyncService] Skipping ${isFolder ? 'folder' : 'file'} ${item.id} \u2014 full local path would reach or exceed 260 chars`,
    )
    return false
  })
  const withName = fitting.filter(({ name }) => name !== '')
  const { refused } = screenServerNames(withName, listing?.names)
  const refusedIds = new Set(refused.map(({ item }) => item.id))
  for (const { item, reason } of refused) reportRefusedName('apiSyncService', item.id, item.name, reason)
  const candidates = fitting.filter(({ id }) => !refusedIds.has(id))

  const rows: RemoteNodeInput[] = []
  const ids = listing?.ids ?? new Set<string>()
  for (const { item } of candidates) {
    try {
      // The folder itself, or an item twice, would land on a row that is not this child.
      if (item.id === parent.id || ids.has(item.id)) throw new Error(`Item ${item.id} is listed twice or as its own parent`)
      rows.push(buildContentNode(item, parent.id))
      ids.add(item.id)
    } catch (error) {
      reportItemFailure(item, parent, taskId, error)
    }
  }
  if (rows.length === 0) return { states: [], inserted: [], recorded: false }

  // Rows an earlier answer (or a reconciliation) left are reported as the table holds them;
  // the others are written with the record, once the kit took them.
  const existing = listing
    ? await listing.existing
    : new Map((await nodeRepository.getNodesByIds(rows.map((row) => row.id))).map((row) => [row.id, row]))
  await refuseReusedIds(rows, existing, parent)
  if (rows.length === 0) return { states: [], inserted: [], recorded: false }
  const stored = rows.map((row) => existing.get(row.id) ?? insertedRemoteRow(row))
  const unwritten = new Set(rows.filter((row) => !existing.has(row.id)).map((row) => row.id))
  const byId = new Map(items.map((item) => [item.id, item]))
  // Only a page reported in one call is written beside its report.
  const beside = rows.length <= LISTING_PAGE_SIZE ? last : undefined
  const done = await withListingBatch(taskId, stored, () => reportChildren(rows, byId, parent, taskId), unwritten, beside)
  return { ...done, inserted: [...unwritten] }
}

async function reportChildren(
  rows: RemoteNodeInput[],
  byId: Map<string, ServerContentItem>,
  parent: NodeRecord,
  taskId: string,
): Promise<void> {
  const children: ListedChild[] = rows.map((row) => ({ id: row.id, type: row.type }))
  for (let start = 0; start < children.length; start += LISTING_PAGE_SIZE) {
    const page = children.slice(start, start + LISTING_PAGE_SIZE)
    try {
      await addActionSyncQueue(
        listItemsAction(
          parent.id,
          taskId,
          page,
          async (error: ActionError) => {
            log.error(
              `[apiSyncService] Error processing content item ${error.nodeId} for task ${error.taskId}: ${error.errorCode}` +
                (error.reason ? ` reason: ${error.reason}` : ''),
            )
          },
          async () => trackListedItem(),
          listItems,
        ),
      )
    } catch (error) {
      for (const child of page) reportItemFailure(byId.get(child.id)!, parent, taskId, error)
    }
  }
}

// ---- later starts: from the table ---------------------------------------------

/**
 * Before the kit asks for anything: records the listings an earlier run left half
 * done (`recordUnrecordedListings`), so that no folder the kit holds as listed has
 * children the table cannot find. A failure is only logged.
 */
export async function repairInterruptedListings(): Promise<void> {
  try {
    const folders = await nodeRepository.recordUnrecordedListings()
    if (folders.length > 0) log.info(`[dbRestoreService] Recorded the interrupted listings of ${folders.length} folders`)
  } catch (error) {
    log.warn(`[dbRestoreService] Could not record the interrupted listings: ${errorText(error)}`)
  }
}

/** Waits, then runs one whole reconciliation for the changes the table may have missed. */
export async function scheduleImmediateSync(delayMs = 10_000): Promise<void> {
  log.info('[dbRestoreService] DB restore complete, scheduling immediate sync for remote changes')
  await new Promise((resolve) => setTimeout(resolve, delayMs))
  try {
    await engineDeps().triggerImmediateSync()
  } catch (error) {
    log.warn(`[dbRestoreService] Immediate sync after DB restore failed: ${errorText(error)}`)
  }
}

export async function restoreDatarooms(event: FileSystemEvent): Promise<void> {
  const taskId = event.taskid
  let failure: CbfsErrorCode | undefined
  let watched = false
  try {
    log.debug(`[dbRestoreService] Restoring datarooms for task ${taskId}`)
    watched = startInitialSyncTracker(true, () => scheduleImmediateSync(0))
    addSyncBreadcrumb('DB restore datarooms started', { taskId })
    // A room the reconciliation has not placed on disk yet is left to it: reported here too, it would meet itself.
    const datarooms = (await nodeRepository.getDataroomNodes()).filter((row) => row.local_name !== null)
    if (datarooms.length === 0) {
      log.info('[dbRestoreService] No datarooms found in database for restore.')
    } else {
      log.info(`[dbRestoreService] Restoring ${datarooms.length} datarooms from database`)
      for (const row of datarooms) tryAddPending(row.id, row.displayName)
      let restored = 0
      await Promise.all(
        datarooms.map(async (row) => {
          try {
            const problem = serverNameProblem(row.displayName)
            if (problem) throw new Error(`Stored name refused: ${problem}`)
            await listDataroomPlaceholder(taskId, row.displayName, row.remote_mtime ?? Date.now(), Boolean(row.is_public))
            restored++
            trackListedItem()
          } catch (error) {
            log.error(`[dbRestoreService] Failed to restore dataroom ${row.id}: ${errorText(error)}`)
            captureError(error, {
              operation: 'sync.restoreDataroomFromDb',
              details: { dataroomId: row.id, taskId },
              level: 'error',
            })
          }
          tryCompletePending(row.id)
        }),
      )
      if (restored < datarooms.length) {
        const text = `DB restore completed but ${datarooms.length - restored} of ${datarooms.length} datarooms were not restored successfully`
        log.error(`[dbRestoreService] ${text}`)
        captureError(new Error(text), {
          operation: 'sync.restoreDataroomsFromDb',
          details: { taskId, dataroomCount: datarooms.length, restoredCount: restored },
          level: 'error',
        })
      } else {
        log.info(`[dbRestoreService] DB restore completed successfully for all ${datarooms.length} datarooms`)
      }
      addSyncBreadcrumb('DB restore datarooms completed', { taskId, dataroomCount: datarooms.length })
    }
  } catch (error) {
    log.error(`[dbRestoreService] Error restoring datarooms for task ${taskId}: ${errorText(error)}`)
    captureError(error, { operation: 'sync.restoreDatarooms', details: { taskId }, level: 'error' })
    failure = listingFailureCode(error)
  }
  // The table may be behind the server: one whole reconciliation follows the restore.
  if (completeWatchedRoot(watched, await answer(taskId, failure)).completed) void scheduleImmediateSync()
}

export async function restoreParentContent(event: FileSystemEvent): Promise<void> {
  const taskId = event.taskid
  addSyncBreadcrumb('DB restore parent content started', { taskId })
  let parent: NodeRecord
  let remoteChildren: NodeRecord[] | undefined
  try {
    ;({ folder: parent, remoteChildren } = await nodeRepository.getFolderToList(event.path))
  } catch (error) {
    log.error(`[dbRestoreService] Parent node not found in DB for path ${redactPath(event.path)}: ${errorText(error)}`)
    captureError(error, { operation: 'sync.restoreParentContent', details: { taskId }, level: 'error' })
    await answer(taskId, listingFailureCode(error))
    return
  }
  if (!parent.children_listed) {
    log.info(`[dbRestoreService] The children of ${parent.id} were never listed from the server; listing them from there`)
    await listParentContent(event, parent, remoteChildren)
    return
  }
  let failure: CbfsErrorCode | undefined
  try {
    const children = await nodeRepository.getLocalChildren(parent.id)
    if (children.length === 0) {
      log.debug(`[dbRestoreService] No children found in DB for parent ID: ${parent.id}`)
    } else {
      const { accepted, refused } = screenServerNames(children.map((row) => ({ id: row.id, name: row.displayName, row })))
      for (const { item, reason } of refused) reportRefusedName('dbRestoreService', item.id, item.name, reason)
      for (let start = 0; start < accepted.length; start += LISTING_PAGE_SIZE) {
        const page = accepted.slice(start, start + LISTING_PAGE_SIZE).map(({ row }) => row)
        await restorePage(page, parent, taskId)
      }
      log.debug(`[dbRestoreService] Restored ${accepted.length} items from DB for task ${taskId}`)
    }
  } catch (error) {
    log.error(`[dbRestoreService] Error restoring parent content: ${errorText(error)}`)
    captureError(error, { operation: 'sync.restoreParentContent', details: { taskId }, level: 'error' })
    failure = listingFailureCode(error)
  }
  await answer(taskId, failure)
  addSyncBreadcrumb('DB restore parent content completed', { taskId })
}

// One native call for a page of stored children; a child refused costs only itself.
async function restorePage(rows: NodeRecord[], parent: NodeRecord, taskId: string): Promise<void> {
  const items = rows.map((row) => {
    const createdAt = row.local_mtime ?? row.remote_mtime ?? Date.now()
    return {
      id: row.id,
      name: row.displayName,
      isFolder: row.type !== 'file',
      size: row.local_size ?? row.remote_size ?? null,
      createdAt,
      lastModifiedDate: createdAt,
      isPublic: Boolean(row.is_public),
    }
  })
  let outcomes: unknown[]
  try {
    outcomes = await listItems(taskId, items)
  } catch (error) {
    outcomes = items.map(() => error)
  }
  rows.forEach((row, index) => {
    const error = outcomes[index] ?? null
    if (error === null) return trackListedItem()
    log.error(`[dbRestoreService] Failed to restore content item ${row.id}: ${errorText(error)}`)
    captureError(error, {
      operation: 'sync.restoreContentFromDb',
      details: { itemId: row.id, parentId: parent.id, taskId },
      level: 'error',
    })
  })
}
