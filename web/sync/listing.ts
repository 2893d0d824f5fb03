// Reporting the children of an open listing task to the kit: a folder's children
// in pages, one LIST_DIRECTORY action and one native call per page (a data room
// one at a time), and the local path-length rule applied before a remote item gets
// a place on disk.

import { DatabaseManager, errorText, log, nodeRepository, type LocalState, type NodeRecord } from '../nodedb'
import { addFileOperationBreadcrumb, captureError } from '../telemetry'
import type {
  ListContentPlaceholderFn,
  ListDataroomPlaceholderFn,
  ListDirectoryAction,
  ListedChild,
  ListedItem,
  ListItemsFn,
  NodeTypeValue,
} from './actions'
import { FolderCreateError, CbfsErrorCode } from './errors'
import { NativeCommands, invokeNative } from '../shell/native'

export const MAX_LOCAL_PATH_LENGTH = 260

/** The trimmed name; fails when it is absent, not text, or blank. */
export function validateItemName(item: { id: string; name?: unknown }, kind = 'item'): string {
  const { id, name } = item
  if (typeof name !== 'string' || name.trim() === '') {
    log.error(`[initSyncService] Invalid name for item ID ${id}`)
    throw new Error(`Invalid ${kind} name for ${kind} ID ${id}: name cannot be empty or null`)
  }
  return name.trim()
}

/**
 * The largest file size the server is taken to mean (1 PiB). Beyond it, and beyond
 * the integers a number holds exactly, a size is a fault, not a file.
 */
export const MAX_ITEM_SIZE = 2 ** 50

/** The reason a server's file size cannot be taken, or null for a size in bytes (0 is valid). */
export function itemSizeProblem(size: unknown): string | null {
  if (typeof size !== 'number' || !Number.isInteger(size)) return 'not a whole number of bytes'
  if (size < 0) return 'negative'
  if (size > MAX_ITEM_SIZE) return `larger than ${MAX_ITEM_SIZE} bytes`
  return null
}

/** The size; fails when it is absent, not a whole number, negative or beyond `MAX_ITEM_SIZE` (0 is valid). */
export function validateItemSize(item: { id: string; size?: unknown }): number {
  const { id, size } = item
  if (itemSizeProblem(size) !== null) {
    log.error(`[initSyncService] Invalid size for item ID ${id}: ${String(size)}.`)
    throw new Error(`Invalid size for item ID ${id}: ${String(size)}`)
  }
  return size as number
}

/** Length in UTF-16 code units of the Windows-style local path the item would have. */
export function localPathLength(syncRoot: string, parentPath: string, name: string): number {
  const root = syncRoot.replace(/[\\/]+$/, '')
  const parent = parentPath.replace(/^\/+|\/+$/g, '').replace(/\/+/g, '\\')
  return root.length + (parent === '' ? 0 : parent.length + 1) + 1 + name.length
}

export function isLocalPathTooLong(syncRoot: string, parentPath: string, name: string): boolean {
  if (syncRoot === '') return false
  return localPathLength(syncRoot, parentPath, name) >= MAX_LOCAL_PATH_LENGTH
}

export function partitionByPathLength<T extends { name: string }>(
  items: readonly T[],
  syncRoot: string,
  parentPath: string,
): { kept: T[]; skipped: T[] } {
  if (syncRoot === '') return { kept: [...items], skipped: [] }
  const kept: T[] = []
  const skipped: T[] = []
  for (const item of items) (isLocalPathTooLong(syncRoot, parentPath, item.name) ? skipped : kept).push(item)
  return { kept, skipped }
}

export const listDataroomPlaceholder: ListDataroomPlaceholderFn = async (taskId, name, createdAt, isPublic) => {
  const trimmed = validateItemName({ id: taskId, name }, 'dataroom')
  return invokeNative(NativeCommands.LIST_DATAROOM, { taskId, name: trimmed, createdAt, isPublic })
}

export const listContentPlaceholder: ListContentPlaceholderFn = async (
  taskId,
  id,
  name,
  createdAt,
  size,
  isFolder,
  isPublic,
) => {
  const trimmed = validateItemName({ id, name }, isFolder ? 'folder' : 'file')
  if (isFolder)
    return invokeNative(NativeCommands.LIST_FOLDER, {
      taskId,
      id,
      name: trimmed,
      createdAt,
      lastModifiedDate: createdAt,
      isPublic,
    })
  const checked = validateItemSize({ id, size })
  return invokeNative(NativeCommands.LIST_FILE, {
    taskId,
    id,
    name: trimmed,
    size: checked,
    createdAt,
    lastModifiedDate: createdAt,
  })
}

/** The most children one page (one action, one native call) reports. */
export const LISTING_PAGE_SIZE = 500

/**
 * Reports a page of folders and files with one `cmd_list_items`. An item whose
 * name or size the page's own checks refuse is not sent and answers that error;
 * the native side answers each of the others.
 */
export const listItems: ListItemsFn = async (taskId, items) => {
  const outcomes: unknown[] = new Array(items.length).fill(null)
  const sent: Array<Record<string, unknown>> = []
  const sentAt: number[] = []
  items.forEach((item, index) => {
    try {
      const name = validateItemName({ id: item.id, name: item.name }, item.isFolder ? 'folder' : 'file')
      const fields = { name, isFolder: item.isFolder, createdAt: item.createdAt, lastModifiedDate: item.lastModifiedDate }
      sent.push(
        item.isFolder
          ? { ...fields, isPublic: item.isPublic }
          : { ...fields, size: validateItemSize({ id: item.id, size: item.size }) },
      )
      sentAt.push(index)
    } catch (error) {
      outcomes[index] = error
    }
  })
  if (sent.length === 0) return outcomes
  const answers = await invokeNative<Array<string | null>>(NativeCommands.LIST_ITEMS, { taskId, items: sent })
  sentAt.forEach((index, i) => (outcomes[index] = answers[i] ?? null))
  return outcomes
}

// ---- one folder's listing as a batch -------------------------------------------

/**
 * While a folder's children are reported, the rows of the whole folder stand in for
 * one read per child, and the children the kit took are collected, to be written
 * before the listing is answered (`recordListing`). A row the table does not hold yet
 * (`unwritten`) is written only then, so a child the kit refused leaves nothing; the
 * last page's rows are written beside its report instead, and a child the kit refuses
 * there has its row deleted again before the folder is marked.
 */
interface ListingBatch {
  rows: Map<string, NodeRecord>
  unwritten: Set<string>
  localStates: ListedState[]
  /** The last page: its children are written while they are reported; the mark and the answer follow. */
  last?: (states: ListedState[]) => Promise<void>
  /** The last page's rows were written. */
  recorded?: boolean
}

/** What `withListingBatch` answers: the children the kit took, and whether the last page's rows were written. */
export interface ListingBatchOutcome {
  states: ListedState[]
  recorded: boolean
}

/** The local state of one child the kit took, the one its row held before, and the row the kit was told. */
export interface ListedState {
  id: string
  state: LocalState
  previous: LocalState
  row: NodeRecord
}

const batches = new Map<string, ListingBatch>()

/**
 * Runs `body` (which queues the LIST_DIRECTORY actions of one listing task) with
 * the folder's rows at hand; answers the local states of the children the kit took.
 */
export async function withListingBatch(
  taskId: string,
  rows: NodeRecord[],
  body: () => Promise<unknown>,
  unwritten: ReadonlySet<string> = new Set(),
  last?: (states: ListedState[]) => Promise<void>,
): Promise<ListingBatchOutcome> {
  const batch: ListingBatch = {
    rows: new Map(rows.map((row) => [row.id, row])),
    unwritten: new Set(unwritten),
    localStates: [],
    last,
  }
  batches.set(taskId, batch)
  try {
    await body()
  } finally {
    batches.delete(taskId)
  }
  return { states: batch.localStates, recorded: batch.recorded === true }
}

// One statement: the children's local states and the folder's mark land together or not at all.
async function writeListing(states: Array<{ id: string; state: LocalState }>, folderId: string, mark: boolean): Promise<void> {
  const entries: Array<Record<string, unknown>> = states.map(({ id, state }) => ({
    id,
    name: state.local_name ?? null,
    mtime: state.local_mtime ?? null,
    parent: state.local_parent_id ?? null,
    size: state.local_size ?? null,
  }))
  // The folder's own entry carries only the mark; the children's only their local state.
  entries.push({ id: folderId, mark: mark ? 1 : 0 })
  await DatabaseManager.withDb((db) =>
    db.execute(
      `UPDATE node SET
          local_name = IIF(j.folder, node.local_name, j.name), local_mtime = IIF(j.folder, node.local_mtime, j.mtime),
          local_parent_id = IIF(j.folder, node.local_parent_id, j.parent), local_size = IIF(j.folder, node.local_size, j.size),
          children_listed = IIF(j.folder, j.mark, node.children_listed)
         FROM (SELECT json_extract(value, '$.id') AS id, json_extract(value, '$.name') AS name,
                      json_extract(value, '$.mtime') AS mtime, json_extract(value, '$.parent') AS parent,
                      json_extract(value, '$.size') AS size, json_extract(value, '$.mark') AS mark,
                      json_extract(value, '$.mark') IS NOT NULL AS folder
                 FROM json_each(?)) AS j
        WHERE node.id = j.id`,
      [JSON.stringify(entries)],
    ),
  )
}

/**
 * Before the listing task is answered: writes the rows of the children the kit took
 * with their local states, and marks the folder's children as listed, in one
 * statement. A crash before it leaves the folder unmarked in both the kit and the
 * table (the kit asks again, the engine lists it from the server); one after it,
 * before the kit took the answer, leaves the kit asking again and the table
 * answering. A failed write is passed on: the listing then fails, and the kit asks again.
 */
export async function recordListing(taskId: string, states: ListedState[], folder: NodeRecord, mark = true): Promise<void> {
  if (!mark && states.length === 0) return
  try {
    await nodeRepository.recordListing(
      mark ? folder : undefined,
      states.map(({ row, state }) => ({
        ...row,
        local_name: state.local_name ?? null,
        local_size: state.local_size ?? null,
        local_mtime: state.local_mtime ?? null,
        local_parent_id: state.local_parent_id ?? null,
      })),
    )
  } catch (error) {
    log.error(`[listDirectoryHandler] Recording the local state of ${states.length} listed items failed: ${errorText(error)}`)
    captureError(error, { operation: 'directory.list', details: { taskId, count: states.length }, level: 'error' })
    throw error
  }
}

/**
 * The kit did not take the recorded listing: the children's states before it, and
 * the folder's mark, are put back, so the folder is listed from the server when the
 * kit asks again. A failure here is only logged: the table then answers that listing.
 */
export async function unrecordListing(
  states: ListedState[],
  folderId: string,
  wasListed: boolean,
  inserted: readonly string[] = [],
): Promise<void> {
  try {
    if (inserted.length > 0) await nodeRepository.deleteNodes(inserted, folderId)
    const kept = new Set(inserted)
    states = states.filter((s) => !kept.has(s.id))
    await writeListing(
      states.map(({ id, previous }) => ({ id, state: previous })),
      folderId,
      wasListed,
    )
  } catch (error) {
    log.warn(`[listDirectoryHandler] Could not take back the record of a listing the kit refused: ${errorText(error)}`)
  }
}

function readRow(taskId: string, nodeId: string): Promise<NodeRecord> {
  const batch = batches.get(taskId)
  const row = batch?.rows.get(nodeId)
  if (!row) return nodeRepository.getNodeById(nodeId)
  batch!.rows.delete(nodeId)
  return Promise.resolve(row)
}

function recordLocalState(taskId: string, row: NodeRecord, state: LocalState, previous: LocalState): Promise<void> {
  const batch = batches.get(taskId)
  if (!batch) return nodeRepository.setLocalState(row.id, state)
  batch.localStates.push({ id: row.id, state, previous, row })
  return Promise.resolve()
}

// ---- one child ------------------------------------------------------------------

interface ListingEntry {
  id: string
  row: NodeRecord
  previous: LocalState
  displayName: string
  type: string
  remote_name: string
  remote_mtime: number | null
  remote_size: number | null
  remote_parent_id: string | null
  isPublic: boolean
}

function listingEntry(row: NodeRecord, nodeId: string, nodeType: NodeTypeValue): ListingEntry {
  if (row.type !== nodeType) {
    log.error(`[listDirectoryHandler] Node is not the requested nodetype! nodeId=${nodeId} type=${row.type}`)
    throw new FolderCreateError(CbfsErrorCode.FileOrFolderNotFound, `Node is not a ${nodeType}! nodeId=${nodeId} type=${row.type}`)
  }
  const remoteName = typeof row.remote_name === 'string' ? row.remote_name.trim() : ''
  if (remoteName === '') throw new Error(`Invalid ${nodeType} name for ${nodeType} ID ${nodeId}: name cannot be empty or null`)
  const displayName = typeof row.displayName === 'string' ? row.displayName.trim() : ''
  return {
    id: row.id,
    row,
    previous: {
      local_name: row.local_name,
      local_mtime: row.local_mtime,
      local_parent_id: row.local_parent_id,
      local_size: row.local_size,
    },
    displayName: displayName === '' ? remoteName : displayName,
    type: nodeType,
    remote_name: remoteName,
    remote_mtime: row.remote_mtime,
    remote_size: row.remote_size,
    remote_parent_id: row.remote_parent_id,
    isPublic: Boolean(row.is_public),
  }
}

function failureCode(error: unknown): unknown {
  if (typeof error === 'object' && error !== null && 'code' in error) return (error as { code: unknown }).code
  return undefined
}

function listedState(entry: ListingEntry): LocalState {
  return { local_name: entry.displayName, local_mtime: entry.remote_mtime, local_parent_id: entry.remote_parent_id, local_size: null }
}

function recordListed(taskId: string, entry: ListingEntry): Promise<void> {
  return recordLocalState(taskId, entry.row, listedState(entry), entry.previous)
}

/**
 * The last page: its children are written with their local states, and the folder's
 * mark, while the kit hears of them, so the two take the time of one (a crash meanwhile
 * leaves the kit asking again and the table answering). Those rows are then no longer
 * unwritten: a child the kit refuses has its row deleted. A failed write leaves the
 * record to the caller, which fails the listing.
 */
async function recordLastPage(taskId: string, listed: Array<{ entry: ListingEntry }>): Promise<void> {
  const batch = batches.get(taskId)
  if (!batch?.last || listed.length === 0) return
  const record = batch.last
  batch.last = undefined
  try {
    await record(listed.map(({ entry }) => ({ id: entry.id, state: listedState(entry), previous: entry.previous, row: entry.row })))
  } catch {
    return // logged by the record; the caller sees it unrecorded
  }
  batch.recorded = true
  for (const { entry } of listed) batch.unwritten.delete(entry.id)
}

/** Logs and reports a child the kit did not take, answers onError, and deletes its row. */
async function failChild(
  action: ListDirectoryAction,
  nodeId: string,
  nodeType: NodeTypeValue,
  entry: ListingEntry | undefined,
  error: unknown,
): Promise<void> {
  const { taskId } = action
  log.error(`[listDirectoryHandler] Validation failed for nodeId=${nodeId}: ${errorText(error)}`)
  const errorCode = failureCode(error)
  const reason = `Node entry is not valid! nodeId=${nodeId} type=${entry?.type}`
  captureError(error, {
    operation: 'directory.list',
    details: { nodeId, taskId, type: nodeType, reason, errorCode },
    level: 'error',
  })
  await action.onError({ taskId, nodeId, errorCode: errorCode as CbfsErrorCode | undefined, reason })
  // A row the listing was still to write is simply not written.
  if (!batches.get(taskId)?.unwritten.has(nodeId)) await nodeRepository.deleteNode(nodeId)
}

/**
 * Reports the child, or the page of children, to the still open listing task and
 * copies the remote state of each child the kit took to its local state.
 */
export async function listDirectoryHandler(action: ListDirectoryAction): Promise<void> {
  if (action.children) return listPage(action, action.children)
  const { nodeId, taskId, nodeType } = action
  let entry: ListingEntry | undefined
  try {
    entry = listingEntry(await readRow(taskId, nodeId), nodeId, nodeType)
    addFileOperationBreadcrumb('List directory started', { nodeId, type: nodeType, taskId })
    const createdAt = entry.remote_mtime ?? Date.now()
    if (nodeType === 'dataroom') {
      await (action.createFn as ListDataroomPlaceholderFn)(taskId, entry.displayName, createdAt, entry.isPublic)
    } else {
      await (action.createFn as ListContentPlaceholderFn)(
        taskId,
        entry.id,
        entry.remote_name,
        createdAt,
        entry.remote_size ?? null,
        nodeType === 'folder',
        entry.isPublic,
      )
    }
    await recordListed(taskId, entry)
    await action.onSuccess({ taskId })
    addFileOperationBreadcrumb('List directory completed', { nodeId, taskId })
  } catch (error) {
    await failChild(action, nodeId, nodeType, entry, error)
  }
}

// One call for the page; a child refused (by its row, the page's checks or the kit) costs only itself.
async function listPage(action: ListDirectoryAction, children: ListedChild[]): Promise<void> {
  const { nodeId, taskId } = action
  const failed: Array<{ child: ListedChild; entry?: ListingEntry; error: unknown }> = []
  const listed: Array<{ child: ListedChild; entry: ListingEntry }> = []
  for (const child of children) {
    try {
      listed.push({ child, entry: listingEntry(await readRow(taskId, child.id), child.id, child.type) })
    } catch (error) {
      failed.push({ child, error })
    }
  }
  addFileOperationBreadcrumb('List directory started', { nodeId, taskId, count: children.length })
  const items: ListedItem[] = listed.map(({ entry }) => {
    const createdAt = entry.remote_mtime ?? Date.now()
    return {
      id: entry.id,
      name: entry.remote_name,
      isFolder: entry.type === 'folder',
      size: entry.remote_size ?? null,
      createdAt,
      lastModifiedDate: createdAt,
      isPublic: entry.isPublic,
    }
  })
  const recording = recordLastPage(taskId, listed)
  let outcomes: unknown[]
  try {
    outcomes = items.length > 0 ? await (action.createFn as ListItemsFn)(taskId, items) : []
  } catch (error) {
    outcomes = items.map(() => error)
  }
  // A refused child's row goes only once it was written.
  await recording
  for (const [index, { child, entry }] of listed.entries()) {
    const outcome = outcomes[index] ?? null
    if (outcome !== null) {
      failed.push({ child, entry, error: outcome })
      continue
    }
    await recordListed(taskId, entry)
    await action.onSuccess({ taskId })
  }
  for (const { child, entry, error } of failed) {
    try {
      await failChild(action, child.id, child.type, entry, error)
    } catch (cleanup) {
      log.error(`[listDirectoryHandler] Could not drop the refused child ${child.id}: ${errorText(cleanup)}`)
    }
  }
  addFileOperationBreadcrumb('List directory completed', { nodeId, taskId, failed: failed.length })
}
