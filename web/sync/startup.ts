// Starting the engine: the first-run check of the synchronisation folder, the
// subscriptions to the native events, and the start of the synchronisation root,
// or joining a root that already runs (the page was reloaded or came back).

import { errorText, getFileOrFolderName, getParentDirectory, log, nodeRepository } from '../nodedb'
import { isTempId } from './guards'
import { engineDeps } from './deps'
import { SyncFolderNotEmptyError } from './errors'
import { dispatchFileSystemEvent } from './events'
import { TRIGGER_IMMEDIATE_SYNC, type FileSystemEvent, type SyncFolderStatus, type UploadProgressPayload } from './native'
import { NativeCommands, NativeEvents, invokeNative, listenNative, type NativeEventName } from '../shell/native'
import { clearSyncTeardown } from './queue'
import { isInitialSyncTrackerActive } from './initialSyncTracker'
import { repairInterruptedListings } from './initialListing'
import { takeUpHeldChanges } from './heldChanges'
import { pollKitPendingState } from './pendingChanges'
import { captureSyncStore, SyncState, useSyncStore } from './syncStore'
import { noteKitStarted } from './serverTwins'

type Unlisten = () => void

// One subscription per native event at most; null while not subscribed.
const handles: Record<NativeEventName, Unlisten | null> = {
  [NativeEvents.FILE_SYSTEM_EVENTS]: null,
  [NativeEvents.UPLOAD_PROGRESS]: null,
  [NativeEvents.NAVIGATE]: null,
  [NativeEvents.SYNC_LISTENER]: null,
}

const removalOrder: NativeEventName[] = [
  NativeEvents.FILE_SYSTEM_EVENTS,
  NativeEvents.UPLOAD_PROGRESS,
  NativeEvents.NAVIGATE,
  NativeEvents.SYNC_LISTENER,
]

// Events that arrive while a start is not yet answered wait here, in order: what the start
// turns out to be (fresh, or joining a running root) decides what is cleaned up first.
let waiting: FileSystemEvent[] | null = null

function receive(event: FileSystemEvent): void {
  if (waiting) waiting.push(event)
  else dispatchFileSystemEvent(event)
}

// A creation or change the page before this one took and never ended comes again; the
// temporary row that page wrote for it has no upload any more, and beside the new one it
// would pass for the file's earlier version. Folders keep theirs: their creation looks for it.
async function retireRowsOfRepeatedUploads(): Promise<void> {
  const paths = new Set(
    (waiting ?? []).filter((e) => e.type === 'create_file' || e.type === 'update_file').map((e) => e.path ?? ''),
  )
  for (const path of paths) {
    if (!path || getParentDirectory(path) === path) continue
    try {
      const parent = await nodeRepository.getNodeByPath(getParentDirectory(path))
      const name = getFileOrFolderName(path)
      for (const row of await nodeRepository.getLocalChildren(parent.id)) {
        if (row.type === 'file' && isTempId(row.id) && row.local_name === name) await nodeRepository.deleteNode(row.id)
      }
    } catch (error) {
      log.warn(`[startSync] Could not retire an earlier page's row of a repeated upload: ${errorText(error)}`)
    }
  }
}

function dispatchWaiting(): void {
  const events = waiting ?? []
  waiting = null
  for (const event of events) dispatchFileSystemEvent(event)
}

/** Every payload of `file_system_events` goes to the dispatch (held while a start is unanswered). */
export async function listenFileSystemEvents(): Promise<Unlisten> {
  try {
    const unlisten = await listenNative<FileSystemEvent>(NativeEvents.FILE_SYSTEM_EVENTS, receive)
    log.info('CBFS file system event listener setup successfully')
    return unlisten
  } catch (error) {
    log.error(`Error setting up CBFS event listener: ${errorText(error)}`)
    throw error
  }
}

/** Native upload progress goes to the uploads store. */
export async function listenUploadProgress(): Promise<Unlisten> {
  const unlisten = await listenNative<UploadProgressPayload>(NativeEvents.UPLOAD_PROGRESS, (payload) => {
    engineDeps().uploads.updateProgress(payload.uploadId, payload.bytesUploaded)
  })
  log.info('Upload progress listener setup successfully')
  return unlisten
}

/** Each `navigate` payload is a route path for the page's router. */
export function listenNavigate(): Promise<Unlisten> {
  return listenNative<string>(NativeEvents.NAVIGATE, (path) => {
    Promise.resolve()
      .then(() => engineDeps().navigate(path))
      .catch((error: unknown) => log.error(`[navigate] Navigation failed: ${errorText(error)}`))
  })
}

/** The tray's sync-now item asks for an immediate reconciliation; other payloads are ignored. */
export function listenSyncListener(): Promise<Unlisten> {
  return listenNative<string>(NativeEvents.SYNC_LISTENER, (action) => {
    if (action !== TRIGGER_IMMEDIATE_SYNC) return
    Promise.resolve()
      .then(() => engineDeps().triggerImmediateSync())
      .catch((error: unknown) => log.error(`[syncListener] Immediate sync failed: ${errorText(error)}`))
  })
}

// Keeps the new handle; one left by an overlapping start is removed first.
function keep(event: NativeEventName, unlisten: Unlisten): void {
  const previous = handles[event]
  handles[event] = unlisten
  previous?.()
}

// The start under way or done since the last removal of the listeners.
let started: Promise<StartOutcome> | null = null
// Counts removals, so that a check scheduled by one start ignores a later one.
let generation = 0

/** How long a start after a first synchronisation waits for the kit to ask for the root. */
export const ROOT_LISTING_GRACE_MS = 10_000

/** Unsubscribes every native event the engine listens to; a second call does nothing. */
export function removeNativeListeners(): void {
  started = null
  generation++
  unsubscribeAll()
}

/** The start commands' answer when the synchronisation already runs in this process. */
export const SYNC_RUNNING_ANSWER = 'running'
// What a native side that does not answer "running" yet says instead.
const ALREADY_RUNNING_ERROR = 'CbfsSyncManager already running'

/** Whether a start command's failure only says that the synchronisation already runs. */
export function isAlreadyRunningError(error: unknown): boolean {
  return errorText(error).includes(ALREADY_RUNNING_ERROR)
}

// The kit keeps what it listed across restarts, so a start after a first synchronisation (or
// after an unfinished one whose root listing the kit took) may bring no root listing at all.
// Then the tree on disk is the database's: the engine counts as started (which records the
// first synchronisation), and the periodic reconciliation, with one pass now, brings the
// server's changes. A root listing that still comes is answered without a tracker.
function resumeWithoutRootListing(firstSyncRecorded: boolean, delayMs = ROOT_LISTING_GRACE_MS): void {
  const scheduledIn = generation
  setTimeout(() => {
    if (scheduledIn !== generation || !started) return
    const sync = useSyncStore()
    if (sync.syncState !== SyncState.IDLE || isInitialSyncTrackerActive()) return
    try {
      if (firstSyncRecorded) sync.setDbRestoreInProgress()
      else sync.setApiSyncInProgress()
      sync.setSynced()
    } catch (error) {
      log.warn(`[startSync] Could not resume without a root listing: ${errorText(error)}`)
      return
    }
    log.info(
      firstSyncRecorded
        ? '[startSync] The kit asked for no root listing; resuming from the database and reconciling'
        : '[startSync] The kit asked for no root listing; going on with the unfinished first sync and reconciling',
    )
    try {
      engineDeps().startSyncTrigger()
    } catch (error) {
      log.error(`[startSync] Failed to start the sync trigger: ${errorText(error)}`)
    }
    Promise.resolve()
      .then(() => engineDeps().triggerImmediateSync())
      .catch((error: unknown) => log.error(`[startSync] Reconciliation after resuming failed: ${errorText(error)}`))
  }, delayMs)
}

function unsubscribeAll(): void {
  waiting = null
  for (const event of removalOrder) {
    const unlisten = handles[event]
    if (!unlisten) continue
    handles[event] = null
    try {
      unlisten()
    } catch (error) {
      log.error(`Failed to remove the ${event} listener: ${errorText(error)}`)
    }
  }
}

/** What a start without a recorded first synchronisation found in the folder. */
export type FirstStartFolder = 'empty' | 'unfinished'

/**
 * Looks at the folder before a start without a recorded first synchronisation:
 * 'empty', or 'unfinished' when all it holds is data rooms that this
 * installation's own unfinished first listing put there (their rows are still in
 * table `node`, which must then be kept): that start goes on from what it has.
 * Anything else is not the program's (the user's files, another installation's
 * leftovers): `SyncFolderNotEmptyError`.
 */
export async function checkFirstStartFolder(): Promise<FirstStartFolder> {
  const status = await invokeNative<SyncFolderStatus>(NativeCommands.GET_SYNC_FOLDER_STATUS)
  // Anything but a clear "empty" or a clear "ours" keeps the user's files safe from the first listing.
  if (status?.isEmpty === true) return 'empty'
  if (status?.isEmpty === false && (await holdsOnlyListedRooms(status.names))) return 'unfinished'
  throw new SyncFolderNotEmptyError(status?.path ?? '')
}

async function holdsOnlyListedRooms(names: unknown): Promise<boolean> {
  if (!Array.isArray(names) || names.length === 0) return false
  try {
    const listed = new Set((await nodeRepository.getDataroomNodes()).map((row) => row.local_name).filter((name) => name !== null))
    return names.every((name) => typeof name === 'string' && listed.has(name))
  } catch (error) {
    log.warn(`[startSync] Could not compare the folder with the listed data rooms: ${errorText(error)}`)
    return false
  }
}

/** How a start went: a fresh start of the root, or the page joined the root that already ran. */
export interface StartOutcome {
  result: unknown
  joined: boolean
}

export interface StartOptions {
  /**
   * Runs once the start command answered a fresh start, before any event of it is handled:
   * the clean-up of what an earlier run of the program left (never done when joining, since
   * the rows then belong to work still under way). A failure is logged; the start goes on.
   */
  beforeFreshStart?: (kind: 'first' | 'unfinished' | 'later') => Promise<void>
}

/**
 * Starts the engine. Without a first sync, the synchronisation folder must be
 * empty or hold only an unfinished first listing (`checkFirstStartFolder`;
 * `SyncFolderNotEmptyError` otherwise, before anything is subscribed) and the
 * root is installed and started; with one it is only started. When the root
 * already runs (the start answers "running"), the page joins it: the events
 * kept for it are handled, held changes taken up, and one reconciliation runs.
 */
export function startSync(hasFirstSync = false, options: StartOptions = {}): Promise<StartOutcome> {
  // A second start (the main page shown again) joins the first: starting the root again would
  // fail as already running, and that failure must not unsubscribe the running engine.
  if (started) return started
  const attempt = startOnce(hasFirstSync, options)
  started = attempt
  attempt.catch(() => {
    if (started === attempt) started = null
  })
  return attempt
}

async function startOnce(hasFirstSync: boolean, options: StartOptions): Promise<StartOutcome> {
  captureSyncStore(useSyncStore())
  clearSyncTeardown()

  const unfinished = !hasFirstSync && (await checkFirstStartFolder()) === 'unfinished'

  // A start without a teardown before it must not subscribe twice.
  unsubscribeAll()
  waiting = []
  try {
    keep(NativeEvents.FILE_SYSTEM_EVENTS, await listenFileSystemEvents())
    keep(NativeEvents.NAVIGATE, await listenNavigate())
    keep(NativeEvents.SYNC_LISTENER, await listenSyncListener())
  } catch (error) {
    unsubscribeAll()
    throw error
  }

  let result: unknown
  let joined: boolean
  try {
    keep(NativeEvents.UPLOAD_PROGRESS, await listenUploadProgress())
    try {
      result = await invokeNative(hasFirstSync ? NativeCommands.START_SYNC : NativeCommands.INSTALL_AND_START_SYNC)
      noteKitStarted()
      joined = result === SYNC_RUNNING_ANSWER
      // What the kit raised again at its start counts at once, not a poll later.
      void pollKitPendingState()
    } catch (error) {
      if (!isAlreadyRunningError(error)) throw error
      noteKitStarted()
      result = SYNC_RUNNING_ANSWER
      joined = true
    }
  } catch (error) {
    log.error(`Error starting initial sync: ${errorText(error)}`)
    unsubscribeAll()
    throw error
  }

  if (joined) {
    log.info('[startSync] The synchronisation already runs; joining it')
    await retireRowsOfRepeatedUploads()
    dispatchWaiting()
    takeUpHeldChanges()
    // With a first sync on record the tree is the table's: running at once, one reconciliation
    // now. During a first sync its root listing (kept for this page) still decides.
    resumeWithoutRootListing(hasFirstSync, hasFirstSync ? 0 : ROOT_LISTING_GRACE_MS)
    return { result, joined }
  }

  try {
    await options.beforeFreshStart?.(hasFirstSync ? 'later' : unfinished ? 'unfinished' : 'first')
  } catch (error) {
    log.error(`[startSync] Cleaning up before the start failed: ${errorText(error)}`)
  }
  if (hasFirstSync || unfinished) await repairInterruptedListings()
  dispatchWaiting()
  if (hasFirstSync || unfinished) resumeWithoutRootListing(hasFirstSync)
  return { result, joined }
}
