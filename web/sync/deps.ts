// What the engine's core (event dispatch, start-up, action queue) needs of the
// modules around it, in one record. Every field has a working default here;
// `configureEngine` replaces fields, so tests use fakes and the real modules are
// wired in this one place as they land.

import { queryDatarooms } from '../datarooms/datarooms'
import { useDataroomSelectionStore } from '../datarooms/selectionStore'
import { isDataroomPath, log, nodeRepository } from '../nodedb'
import type { SyncActionHandlers, UploadFileAction } from './actions'
import {
  handleListDataroomsEvent,
  listParentContent,
  restoreDatarooms,
  restoreParentContent,
} from './initialListing'
import { completePendingFolder, getPendingFolders } from './initialSyncTracker'
import { downloadFileHandler, downloadFileService } from './download'
import * as downloads from './downloadRegistry'
import { listDirectoryHandler } from './listing'
import * as remote from './remoteActions'
import * as trigger from './syncTrigger'
import type { NodeRecord } from '../nodedb'
import * as ops from '../ops'
import * as vanished from '../datarooms/vanished'
import type { FileSystemEvent } from './native'
import * as transfer from '../transfer'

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

function defaults(): EngineDeps {
  return {
    // Wrapped: these modules import this one, so their bindings are read when called.
    eventServices: {
      handleListDataroomsEvent: (event) => handleListDataroomsEvent(event),
      restoreDatarooms: (event) => restoreDatarooms(event),
      listParentContent: (event) => listParentContent(event),
      restoreParentContent: (event) => restoreParentContent(event),
      downloadFileService: (event) => downloadFileService(event),
      handleCreateFileEvent: (event) => transfer.handleCreateFileEvent(event),
      handleUpdateFileEvent: (event) => transfer.handleUpdateFileEvent(event),
      handleCancelTaskEvent: (event) => transfer.handleCancelTaskEvent(event),
      createFolderService: (event) => ops.createFolderService(event),
      renameL2RService: (event) => ops.handleRenameItemEvent(event),
      // An upload of the deleted file that is still waiting or running is cancelled first.
      deleteL2RService: (event) =>
        transfer
          .cancelUploadsAtPath(event.path)
          .catch(() => {})
          .then(() => ops.handleDeleteItemEvent(event)),
      moveL2RService: (event) => ops.moveL2RService(event),
    },
    actionHandlers: {
      LIST_DIRECTORY: (action) => listDirectoryHandler(action),
      DOWNLOAD_FILE: (action) => downloadFileHandler(action),
      CREATE_R2L: (action) => remote.createR2LHandler(action),
      DELETE_R2L: (action) => remote.deleteR2LHandler(action),
      UPDATE_PUBLIC_STATE_R2L: (action) => remote.updatePublicStateR2LHandler(action),
      MOVE_R2L: (action) => remote.moveR2LHandler(action),
      RENAME_R2L: (action) => remote.renameR2LHandler(action),
      UPLOAD_FILE: (action) => transfer.uploadL2RHandler(action),
      CREATE_FOLDER_L2R: (action) => ops.createFolderL2R(action),
      RENAME_L2R: (action) => ops.renameL2R(action),
      DELETE_L2R: (action) => ops.deleteL2R(action),
      MOVE_L2R: (action) => ops.moveL2RHandler(action),
    },
    tracker: { getPendingFolders: () => getPendingFolders(), completePendingFolder: (id) => completePendingFolder(id) },
    uploads: {
      isTaskCancelled: (taskId) => transfer.isTaskCancelled(taskId),
      cancelUpload: (taskId) => transfer.cancelUpload(taskId),
      abortPausedSession: (action) => transfer.abortPausedSession(action),
      unregisterDownload: (taskId) => downloads.unregisterDownload(taskId),
      setUploading: (taskId) => transfer.useUploadsStore().setUploading(taskId),
      updateProgress: (taskId, bytes) => transfer.useUploadsStore().updateProgress(taskId, bytes),
      removeUploadsFor: (fileName, parentId) => transfer.removeUploadsFor(fileName, parentId),
      uploadAgain: (row) => transfer.uploadAgain(row),
    },
    nodes: { getNodeByPath: (path) => nodeRepository.getNodeByPath(path) },
    isDataroomPath,
    triggerImmediateSync: () => trigger.triggerImmediateSync(),
    startSyncTrigger: () => trigger.startSyncTrigger(),
    datarooms: {
      queryDatarooms: (dropEncrypted) => queryDatarooms(dropEncrypted),
      isDataroomDeselected: (id) => useDataroomSelectionStore().isDataroomDeselected(id),
      keepUnsentWork: (room) => vanished.keepUnsentWork(room),
    },
    folders: { recreate: (row) => ops.recreateFolderL2R(row) },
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
