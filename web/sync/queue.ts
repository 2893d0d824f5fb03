// The action queue: every change the engine applies runs through it, for the
// whole life of the page. It has four lanes, each first in first out: downloads
// (one at a time), uploads (a few at a time), folder creations (a few at a time)
// and the short actions (one at a time: listings, name changes, deletions, the
// reconciliation's changes on disk). Browsing never waits behind a transfer; what
// one item needs in order is kept across the lanes:
//
// - a download, an upload or a folder creation starts only after every short
//   action queued before it has ended (an item's listing before its download, a
//   rename before an upload registers by parent and name); an upload also waits
//   for the creation of its own folder, never for those of other folders, so a
//   large copy's files go up while its new folders are made;
// - a short action starts only after every folder creation queued before it has
//   ended (a rename or move of a new folder finds it made);
// - a short action about an upload's own row (its rename, move or deletion), or
//   the deletion of the folder it goes to, is held until that upload, queued
//   before it, has ended; it is held outside its lane, so the short actions
//   behind it go on. A listing waits for no transfer.
//
// - an upload whose content the server has committed lets the next upload start
//   while it records that (the promotion of its row, the kit's answer); it still
//   ends only then, and an upload of the same item waits for that end.
//
// Every wait is for an action queued earlier, so the lanes never wait on each other in a circle.

import { errorText, log } from '../nodedb'
import PQueue from 'p-queue'
import { shallowRef } from 'vue'
import { SyncActionType, type SyncAction, type SyncActionHandler, type UploadFileAction } from './actions'
import { engineDeps } from './deps'
import { dropReadAheads } from './readAhead'
import { failTaskIfOpen } from './tasks'

export type SyncLane = 'short' | 'download' | 'upload' | 'folder'

/**
 * Uploads and folder creations in flight at once. Each holds at most one of the page's
 * connections (registration, creation) and the uploads' native requests share a bound of
 * their own (`web/transfer/nativeUpload.ts`): well within what a server is offered at once.
 */
export const LANE_CONCURRENCY: Readonly<Record<SyncLane, number>> = { short: 1, download: 1, upload: 4, folder: 4 }

const lanes = new Map<SyncLane, PQueue>()
let teardown = false

// Local changes other than uploads (those have their rows): what the main page counts as still to reach the server.
const LOCAL_CHANGES: ReadonlySet<SyncActionType> = new Set([
  SyncActionType.RENAME_L2R,
  SyncActionType.MOVE_L2R,
  SyncActionType.DELETE_L2R,
  SyncActionType.CREATE_FOLDER_L2R,
])
const localChanges = shallowRef(0)

// Changes the kit made on disk at once and keeps recorded until the page answers them:
// one the teardown drops is never answered, so the kit raises it again at its next start.
const RECORDED_CHANGES: ReadonlySet<SyncActionType> = new Set([
  SyncActionType.RENAME_L2R,
  SyncActionType.MOVE_L2R,
  SyncActionType.DELETE_L2R,
])

interface Parked {
  action: SyncAction
  settle(outcome: Promise<unknown>): void
}
// Recorded changes the teardown dropped, their builders still waiting: run once a
// failed teardown gives the synchronisation back, forgotten by a new start.
let parked: Parked[] = []

interface Entry {
  action: SyncAction
  dropped: boolean
  /** Counted among the local changes until it ends. */
  counted: boolean
  /** Completes the builder's wait without a result (a dropped action). */
  release(): void
  /** Hands the builder's wait to `outcome`. */
  settle(outcome: Promise<unknown>): void
  /** Settles once the action has run, failed or been dropped. */
  ended: Promise<void>
  end(): void
}

// Enqueued and not dispatched yet, in order; what `clearSyncQueue` drops.
const waiting = new Set<Entry>()
const openUploads = new Set<Entry>()
// Short actions held back until an upload of their item has ended.
const held = new Set<Entry>()
// The last short action not ended yet: the short lane ends its actions in order.
let lastShort: Entry | null = null
// Folder creations queued or running, by the folder's row.
const openCreations = new Map<string, Set<Entry>>()
let running = 0
// Uploads that may still let their lane go on early, by task: what does it.
const laneReleases = new Map<string, () => void>()
// Uploads that let their lane go on and have not ended yet.
const outsideLanes = new Set<Promise<unknown>>()
// Uploads and creations waiting for an earlier action before they enter their lane.
const waitingOutside = new Set<Promise<unknown>>()

/**
 * Called by the upload handler once the server has committed the content: the next
 * upload may start while this one records it. Nothing for a task that is not running.
 */
export function releaseUploadLane(taskId: string): void {
  laneReleases.get(taskId)?.()
}

/** Settles with the run; for an upload, also once the handler lets the lane go on. */
function laneFreedBy(action: SyncAction, outcome: Promise<unknown>): Promise<unknown> {
  if (action.type !== SyncActionType.UPLOAD_FILE) return outcome
  const { taskId } = action
  const freed = new Promise<void>((release) =>
    laneReleases.set(taskId, () => {
      laneReleases.delete(taskId)
      outsideLanes.add(outcome)
      release()
    }),
  )
  const settled = () => {
    laneReleases.delete(taskId)
    outsideLanes.delete(outcome)
  }
  outcome.then(settled, settled)
  return Promise.race([outcome, freed])
}

/** The lane an action runs in. */
export function syncLaneOf(action: SyncAction): SyncLane {
  if (action.type === SyncActionType.DOWNLOAD_FILE) return 'download'
  if (action.type === SyncActionType.UPLOAD_FILE) return 'upload'
  if (action.type === SyncActionType.CREATE_FOLDER_L2R) return 'folder'
  return 'short'
}

/** One lane's queue, created on first use and never replaced. */
export function getSyncQueue(lane: SyncLane = 'short'): PQueue {
  let queue = lanes.get(lane)
  if (!queue) {
    queue = new PQueue({ concurrency: LANE_CONCURRENCY[lane] })
    lanes.set(lane, queue)
  }
  return queue
}

function concernsUpload(action: SyncAction, upload: UploadFileAction): boolean {
  if (action.nodeId === upload.nodeId || action.nodeId === upload.previousVersionId) return true
  return action.type === SyncActionType.DELETE_L2R && action.nodeId === upload.parentId
}

function ended(entry: Entry): void {
  if (entry.counted) {
    entry.counted = false
    localChanges.value--
  }
  entry.end()
  openUploads.delete(entry)
  held.delete(entry)
  if (lastShort === entry) lastShort = null
  const creations = openCreations.get(entry.action.nodeId)
  if (creations?.delete(entry) && creations.size === 0) openCreations.delete(entry.action.nodeId)
}

function creationsOf(nodeId: string): Entry[] {
  return [...(openCreations.get(nodeId) ?? [])]
}

function allCreations(): Entry[] {
  return [...openCreations.values()].flatMap((entries) => [...entries])
}

/**
 * Adds the action; answers a wait that completes when its run ends, with the
 * handler's result, or fails with the dispatcher's or the handler's error.
 */
export function addActionSyncQueue(action: SyncAction): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const lane = syncLaneOf(action)
    let end!: () => void
    const entry: Entry = {
      action,
      dropped: false,
      counted: LOCAL_CHANGES.has(action.type),
      release: () => resolve(undefined),
      settle: (outcome) => outcome.then(resolve, reject),
      ended: new Promise<void>((done) => (end = done)),
      end: () => end(),
    }
    waiting.add(entry)
    if (entry.counted) localChanges.value++
    // The lanes that run several at once wait outside their lane, so one waiting holds no slot.
    const outside = LANE_CONCURRENCY[lane] > 1
    const run = (before: Entry[]) => {
      if (lane === 'short') lastShort = entry
      if (outside && before.length > 0) {
        // A dropped entry was released by the teardown already.
        const wait: Promise<unknown> = Promise.all(before.map((other) => other.ended)).then(() => {
          waitingOutside.delete(wait)
          if (!entry.dropped) run([])
        })
        waitingOutside.add(wait)
        return
      }
      getSyncQueue(lane)
        .add(async (): Promise<{ outcome: Promise<unknown> }> => {
          let outcome: Promise<unknown> | null = null
          try {
            if (before.length > 0) await Promise.all(before.map((other) => other.ended))
            if (entry.dropped) return { outcome: new Promise<never>(() => {}) }
            waiting.delete(entry)
            if (teardown && RECORDED_CHANGES.has(action.type)) {
              park(entry)
              return { outcome: new Promise<never>(() => {}) }
            }
            running++
            outcome = dispatchSyncAction(action).finally(() => {
              running--
              ended(entry)
            })
            // Wrapped: the lane goes on once it is free, the builder waits for the outcome.
            await laneFreedBy(action, outcome)
            return { outcome }
          } finally {
            if (!outcome) ended(entry)
          }
        })
        .then((ran) => ran?.outcome)
        .then(resolve, reject)
    }
    if (lane !== 'short') {
      const before = lastShort ? [lastShort] : []
      if (lane === 'upload') {
        before.push(...held)
        // Its folder's creation, when that is still queued or running.
        before.push(...creationsOf((action as UploadFileAction).parentId))
        // Another upload of the same item, also one that went on outside the lane and may still be recording.
        before.push(...[...openUploads].filter((upload) => upload.action.nodeId === action.nodeId))
        openUploads.add(entry)
      } else if (lane === 'folder') {
        // The same folder made again (a retry) waits for the first attempt.
        before.push(...creationsOf(action.nodeId))
        const creations = openCreations.get(action.nodeId) ?? new Set<Entry>()
        creations.add(entry)
        openCreations.set(action.nodeId, creations)
      }
      return run(before)
    }
    // Taken now: only the creations queued before this action.
    const creations = allCreations()
    const uploads =
      action.type === SyncActionType.LIST_DIRECTORY
        ? []
        : [...openUploads].filter((upload) => concernsUpload(action, upload.action as UploadFileAction))
    if (uploads.length === 0) return run(creations)
    held.add(entry)
    void Promise.all(uploads.map((upload) => upload.ended)).then(() => {
      held.delete(entry)
      if (!entry.dropped) run(creations)
    })
  })
}

export function enqueueSyncAction(action: SyncAction): Promise<unknown> {
  return addActionSyncQueue(action)
}

/** Actions waiting to run, in every lane. */
export function syncQueueSize(): number {
  return waiting.size
}

/**
 * Renames, moves, deletions and folder creations queued, held behind an upload or
 * running: reactive, so a view that reads it follows without polling.
 */
export function syncQueueLocalChangeCount(): number {
  return localChanges.value
}

/** Actions running: a few per lane at most, and uploads recording their end outside it. */
export function syncQueuePendingCount(): number {
  return running
}

/** Completes when nothing waits or runs in any lane, nor outside it. */
export async function syncQueueOnIdle(): Promise<void> {
  const queues = () => [...lanes.values()]
  while (outsideLanes.size > 0 || waitingOutside.size > 0 || queues().some((queue) => queue.size > 0 || queue.pending > 0)) {
    const outside = [...outsideLanes, ...waitingOutside].map((outcome) => outcome.catch(() => {}))
    await Promise.all([...queues().map((queue) => queue.onIdle()), ...outside])
  }
}

/**
 * Drops every waiting action; a running one goes on. A dropped action is handled
 * as one that meets the teardown: its kit task, when still owed an answer, is
 * failed with OperationError, and its builder's wait completes without a result;
 * a rename, move or deletion is parked instead, its builder still waiting.
 * Answers when the dropped actions' tasks are answered.
 */
export async function clearSyncQueue(): Promise<void> {
  const dropped = [...waiting]
  waiting.clear()
  for (const queue of lanes.values()) queue.clear()
  for (const entry of dropped) {
    // One already waiting for another lane's action finds the mark when it wakes.
    entry.dropped = true
    ended(entry)
  }
  const toDrop = dropped.filter((entry) => {
    if (!RECORDED_CHANGES.has(entry.action.type)) return true
    park(entry)
    return false
  })
  await Promise.all(
    toDrop.map(async ({ action, release }) => {
      try {
        await dropForTeardown(action)
      } catch (error) {
        log.error(`[syncQueue] Dropping ${action.type} for nodeId=${action.nodeId} failed: ${errorText(error)}`)
      } finally {
        release()
      }
    }),
  )
}

/** Sets the teardown flag, then clears the queue: every action that reaches the dispatcher from now on is dropped. */
export function beginSyncTeardown(): Promise<void> {
  teardown = true
  dropReadAheads()
  return clearSyncQueue()
}

// The builder keeps waiting: its change is neither carried nor answered now.
function park(entry: Entry): void {
  ended(entry)
  log.info(`[syncQueue] ${entry.action.type} for nodeId=${entry.action.nodeId} is left for the next start`)
  parked.push({ action: entry.action, settle: entry.settle })
}

/** Lets actions run again; called at every start of the engine. The changes the teardown left are the kit's again. */
export function clearSyncTeardown(): void {
  teardown = false
  parked = []
}

/**
 * A teardown that did not finish gives the synchronisation back: the recorded changes
 * it left run now, and their builders get their outcome as if never dropped.
 */
export function resumeDroppedChanges(): void {
  teardown = false
  const taken = parked
  parked = []
  for (const { action, settle } of taken) settle(addActionSyncQueue(action))
}

export function isSyncTeardownInProgress(): boolean {
  return teardown
}

/** Waits for the idle queue or `ms` milliseconds, whichever comes first; never fails. */
export async function waitForSyncQueueIdle(ms: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const elapsed = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, ms)
  })
  try {
    await Promise.race([syncQueueOnIdle().catch(() => {}), elapsed])
  } finally {
    clearTimeout(timer)
  }
}

function abandonSession(action: UploadFileAction): void {
  if (action.resume?.session) engineDeps().uploads.abortPausedSession(action)
}

async function dropForTeardown(action: SyncAction): Promise<void> {
  const taskId = 'taskId' in action ? action.taskId : ''
  try {
    if (action.type === SyncActionType.UPLOAD_FILE) {
      abandonSession(action)
      await engineDeps().uploads.cancelUpload(action.taskId)
    } else if (action.type === SyncActionType.DOWNLOAD_FILE) {
      // Its abort controller was registered before it was queued; nothing else removes it now.
      engineDeps().uploads.unregisterDownload(action.taskId)
    }
  } finally {
    // cancelUpload answers the upload's task itself; any other open task is failed here.
    if (taskId) await failTaskIfOpen(taskId)
  }
}

/** Decides whether the action may run, and runs its handler. */
export async function dispatchSyncAction(action: SyncAction): Promise<unknown> {
  const { uploads, actionHandlers } = engineDeps()
  if (teardown) {
    await dropForTeardown(action)
    return undefined
  }
  if (action.type === SyncActionType.UPLOAD_FILE && uploads.isTaskCancelled(action.taskId)) {
    abandonSession(action)
    return undefined
  }
  if (action.type === SyncActionType.DOWNLOAD_FILE && uploads.isTaskCancelled(action.taskId)) {
    uploads.unregisterDownload(action.taskId)
    return undefined
  }
  const handler = actionHandlers[action.type] as SyncActionHandler | undefined
  if (!handler) throw new Error(`No handler for ${action.type}`)
  if (action.type === SyncActionType.UPLOAD_FILE) uploads.setUploading(action.taskId)
  return handler(action as never)
}
