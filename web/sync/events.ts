// The dispatch of `file_system_events` payloads to their handlers, and the
// handling of the kit's error reports.

import { errorText, log } from '../nodedb'
import { engineDeps, type EventServices, type FileSystemEventService } from './deps'
import { CbfsErrorCode } from './errors'
import {
  FileSystemEventType,
  OPEN_TASK_EVENT_TYPES,
  isFileSystemEventType,
  type FileSystemEvent,
} from './native'
import { capturedSyncStore, useSyncStore } from './syncStore'
import { failTaskIfOpen, finalizeTask, isTaskKnown, openTask, withdrawTask } from './tasks'

/** `persistedHasFirstSync` of the store `sync`, read when it is asked. */
export function hasFirstSync(): boolean {
  return (capturedSyncStore() ?? useSyncStore()).persistedHasFirstSync
}

function missing(name: string): FileSystemEventService {
  return () => Promise.reject(new Error(`${name} is not available`))
}

type ServiceName = keyof EventServices

// The listing from the table once a first sync is recorded, else from the server.
function byFirstSync(restore: ServiceName, fromServer: ServiceName): FileSystemEventService {
  return (event) => {
    const name = hasFirstSync() ? restore : fromServer
    const service = engineDeps().eventServices[name] ?? missing(name)
    return service(event)
  }
}

/** get_datarooms: `restoreDatarooms` once a first sync is recorded, else `handleListDataroomsEvent`. */
export const handleGetDataroomsEvent = byFirstSync('restoreDatarooms', 'handleListDataroomsEvent')

/** get_parent_content: `restoreParentContent` once a first sync is recorded, else `listParentContent`. */
export const handleGetParentContentEvent = byFirstSync('restoreParentContent', 'listParentContent')

/** The handler of each event type, as the services stand now; undefined where none is built. */
export function fileSystemEventHandlers(): Record<FileSystemEventType, FileSystemEventService | undefined> {
  const s = engineDeps().eventServices
  return {
    [FileSystemEventType.GetDatarooms]: handleGetDataroomsEvent,
    [FileSystemEventType.GetParentContent]: handleGetParentContentEvent,
    [FileSystemEventType.GetFileContent]: s.downloadFileService,
    [FileSystemEventType.CreateFile]: s.handleCreateFileEvent,
    [FileSystemEventType.CreateFolder]: s.createFolderService,
    [FileSystemEventType.RenameItem]: s.renameL2RService,
    [FileSystemEventType.UpdateFile]: s.handleUpdateFileEvent,
    [FileSystemEventType.DeleteItem]: s.deleteL2RService,
    [FileSystemEventType.MoveItem]: s.moveL2RService,
    [FileSystemEventType.CancelTask]: s.handleCancelTaskEvent,
    [FileSystemEventType.CbfsError]: async (event) => handleCbfsErrorEvent(event),
  }
}

const DECIMAL_TASK_ID = /^[1-9][0-9]{0,18}$/

// A kind this page does not know may still have left its task open; a task the
// page already holds belongs to whoever handles it.
function failUnknownTask(taskId: unknown): void {
  if (typeof taskId !== 'string' || !DECIMAL_TASK_ID.test(taskId) || isTaskKnown(taskId)) return
  finalizeTask(taskId, CbfsErrorCode.OperationError).catch(() => {
    // Logged by finalizeTask.
  })
}

/**
 * Hands one payload to the handler of its type without waiting for it. A task
 * the kit waits for is failed with OperationError when its kind has no handler
 * yet or its handler fails before answering it.
 */
export function dispatchFileSystemEvent(event: FileSystemEvent): void {
  const type: unknown = event?.type
  if (!isFileSystemEventType(type)) {
    log.warn(`Unknown FileSystem event type: ${String(type)}`)
    failUnknownTask(event?.taskid)
    return
  }
  const taskId = event.taskid
  const owesAnswer = OPEN_TASK_EVENT_TYPES.has(type) && typeof taskId === 'string' && taskId !== ''
  if (owesAnswer) openTask(taskId)
  if (type === FileSystemEventType.CancelTask && typeof taskId === 'string') withdrawTask(taskId)

  const handler = fileSystemEventHandlers()[type]
  if (!handler) {
    if (owesAnswer) {
      log.error(`No handler for ${type}; failing task ${taskId}`)
      void failTaskIfOpen(taskId)
    } else {
      log.warn(`No handler for ${type}; ignoring it`)
    }
    return
  }
  let running: Promise<unknown>
  try {
    running = Promise.resolve(handler(event))
  } catch (error) {
    running = Promise.reject(error)
  }
  running.catch(async (error: unknown) => {
    log.error(`Error handling ${type}: ${errorText(error)}`)
    if (owesAnswer) await failTaskIfOpen(taskId)
  })
}

const QUOTED = /"([^"]*)"|'([^']*)'|\u201c([^\u201d]*)\u201d|\u2018([^\u2019]*)\u2019|\u00ab([^\u00bb]*)\u00bb|`([^`]*)`/g
const LEADING = /^[([{"'`\u201c\u2018\u00ab]+/
const TRAILING = /[)\]}"'`\u201d\u2019\u00bb:,;.!?]+$/

function addWithSegments(names: Set<string>, text: string): void {
  if (text === '') return
  names.add(text)
  for (const segment of text.split(/[\\/]/)) if (segment !== '') names.add(segment)
}

/**
 * The names a kit error text can be naming: every quoted text, every
 * blank-separated word with and without surrounding punctuation, and the path
 * segments of each. A name with blanks is found only when it is quoted.
 */
export function namesInDescription(description: string): Set<string> {
  const names = new Set<string>()
  for (const match of description.matchAll(QUOTED)) {
    const quoted = match.slice(1).find((group) => group !== undefined)
    if (quoted !== undefined) addWithSegments(names, quoted)
  }
  // Words are taken outside the quotes only, so a quoted "Reports 2024" never names Reports.
  for (const word of description.replace(QUOTED, ' ').split(/\s+/)) {
    addWithSegments(names, word)
    addWithSegments(names, word.replace(LEADING, '').replace(TRAILING, ''))
  }
  return names
}

/**
 * Logs the kit's error report. During the initial listing, each pending folder
 * that the report names (by its exact name, see `namesInDescription`) is marked
 * done as its completed listing would be. Nothing is finalised: the report is no task.
 */
export function handleCbfsErrorEvent(event: FileSystemEvent): void {
  const description = typeof event.description === 'string' ? event.description : ''
  log.error(`[CbfsError] CBFS error occurred - code: ${event.errorCode}, description: ${description}`)
  const store = capturedSyncStore()
  if (!store?.isInitialSyncInProgress) return
  const { tracker } = engineDeps()
  const pending = tracker.getPendingFolders()
  if (!pending || pending.size === 0) return
  const named = namesInDescription(description)
  for (const [id, name] of [...pending]) {
    if (named.has(name)) tracker.completePendingFolder(id)
  }
}
