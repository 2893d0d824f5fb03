// What the engine's core (event dispatch, start-up, action queue) needs of the
// modules around it, in one record. The defaults here stand on nothing above the
// core: a kind or action without a handler fails its task, the ports do nothing.
// The page's composition root (`web/main/wiring.ts`) installs the real modules
// with `configureEngine` before any start; tests install fakes the same way.

import { isDataroomPath, log, nodeRepository } from '../nodedb'
import type { SyncActionHandlers, UploadFileAction } from './actions'
import * as downloads from './downloadRegistry'
import type { NodeRecord } from '../nodedb'
import type { FileSystemEvent } from './native'

/** A handler of one kind of `file_system_events` payload. */
export type FileSystemEventService = (event: FileSystemEvent) => Promise<unknown>

/**
 * The services that the dispatch hands payloads to, by the names they are built
 * under. A missing one is a kind not handled yet: its open task is failed.
 */
export interface EventServices {
  /** get_datarooms, first synchronisation: listing from the server. */
  handleListDataroomsEvent?: FileSystemEventService
  /** get_datarooms, later starts: listing from the table. */
  restoreDatarooms?: FileSystemEventService
  /** get_parent_content, first synchronisation. */
  listParentContent?: FileSystemEventService
  /** get_parent_content, later starts. */
  restoreParentContent?: FileSystemEventService
  downloadFileService?: FileSystemEventService
  /** create_file and update_file, `handleCreateFileEvent` / `handleUpdateFileEvent` of `createFileService`. */
  handleCreateFileEvent?: FileSystemEventService
  handleUpdateFileEvent?: FileSystemEventService
  createFolderService?: FileSystemEventService
  renameL2RService?: FileSystemEventService
  deleteL2RService?: FileSystemEventService
  moveL2RService?: FileSystemEventService
  handleCancelTaskEvent?: FileSystemEventService
}

/** The initial-sync tracker as the kit-error handling uses it. */
export interface InitialSyncTrackerPort {
  /** Node id → display name of the folders whose listing is pending; undefined before the first start. */
  getPendingFolders(): ReadonlyMap<string, string> | undefined
  completePendingFolder(id: string): { completed: boolean }
}

/** The uploads store, cancellation marks and download registrations, as the queue uses them. */
export interface UploadsPort {
  isTaskCancelled(taskId: string): boolean
  cancelUpload(taskId: string): Promise<void>
  /** Abandons the v2 session of a paused upload, without waiting; logs its own failure. */
  abortPausedSession(action: UploadFileAction): void
  unregisterDownload(taskId: string): void
  setUploading(taskId: string): void
  updateProgress(taskId: string, bytesUploaded: number): void
  /** Uploads again an item the server does not know (after the server was restored to an older tree). */
  uploadAgain?(row: NodeRecord): Promise<unknown>
  /** Drops the failed and cancelled upload rows of that name under that parent (a deleted file that never reached the server). */
  removeUploadsFor?(name: string, parentId: string): Promise<unknown>
  /**
   * The row of `rows` whose creation (an upload, a folder's creation) made the server item, while
   * that creation is on its way (registered, not yet promoted); null when it is none of them.
   */
  creationOf?(item: { id: string; name: string }, rows: ReadonlyArray<NodeRecord>): string | null
}

/** The row lookup by path; fails with a `DBError` whose code is `NODE_NOT_FOUND` when nothing is there. */
export interface NodeLookup {
  getNodeByPath(path: string): Promise<{ type: string }>
}

/** A writable data room as the server lists it (the fields the engine reads). */
export interface DataroomSummary {
  id: string
  name?: string | null
  encrypted?: boolean | null
  createdAt?: string | number | null
  publicLink?: { isPubliclyShared?: boolean | null } | null
}

/** The data rooms the user may edit, and the user's choice among them. */
export interface DataroomSource {
  /** `queryDatarooms` of the data-room module. */
  queryDatarooms(dropEncrypted?: boolean): Promise<DataroomSummary[]>
  /** `isDataroomDeselected` of the store `dataroomSelection`. */
  isDataroomDeselected(id: string): boolean
  /**
   * A data room that dropped out of the list holds work not uploaded yet: its uploads
   * end and that work goes to the recovery folder. "moved" when all of it went (the
   * room may then be removed), "kept" when something stayed in place.
   */
  keepUnsentWork?(room: NodeRecord): Promise<'moved' | 'kept'>
}

/** Folder creation on the server, as the reconciliation uses it. */
export interface FolderPort {
  /** Creates a kept folder the server no longer has again; answers its new id (its row and the rows below follow). */
  recreate(row: NodeRecord): Promise<string>
}

export interface EngineDeps {
  eventServices: EventServices
  /** The handler of each action type; a type without one fails its action with "No handler for {type}". */
  actionHandlers: Partial<SyncActionHandlers>
  tracker: InitialSyncTrackerPort
  uploads: UploadsPort
  nodes: NodeLookup
  /** True for a path directly below the root (a data room) and for "/" itself. */
  isDataroomPath(path: string): boolean
  triggerImmediateSync(): Promise<unknown>
  /** Starts the periodic reconciliation once the initial synchronisation is complete. */
  startSyncTrigger(): void
  datarooms: DataroomSource
  folders: FolderPort
  /** Pushes a route path onto the page's router. */
  navigate(path: string): unknown
}

const notWired = (what: string) => () => Promise.reject(new Error(`No ${what} connected to the engine`))

function defaults(): EngineDeps {
  return {
    eventServices: {},
    actionHandlers: {},
    tracker: { getPendingFolders: () => undefined, completePendingFolder: () => ({ completed: false }) },
    uploads: {
      isTaskCancelled: () => false,
      cancelUpload: async () => {},
      abortPausedSession: () => {},
      unregisterDownload: (taskId) => downloads.unregisterDownload(taskId),
      setUploading: () => {},
      updateProgress: () => {},
    },
    nodes: { getNodeByPath: (path) => nodeRepository.getNodeByPath(path) },
    isDataroomPath,
    triggerImmediateSync: async () => {},
    startSyncTrigger: () => {},
    datarooms: { queryDatarooms: notWired('data-room source'), isDataroomDeselected: () => false },
    folders: { recreate: notWired('folder creation') },
    navigate: (path) => log.warn(`[navigate] No router connected; ignoring ${path}`),
  }
}

let current: EngineDeps = defaults()

export function engineDeps(): EngineDeps {
  return current
}

/** Replaces the given fields; `eventServices` and `actionHandlers` are merged entry by entry. */
export function configureEngine(overrides: Partial<EngineDeps>): void {
  current = {
    ...current,
    ...overrides,
    eventServices: { ...current.eventServices, ...overrides.eventServices },
    actionHandlers: { ...current.actionHandlers, ...overrides.actionHandlers },
  }
}

/** Back to the defaults. */
export function resetEngineDeps(): void {
  current = defaults()
}
