// The composition root of the engine: the core in `web/sync` stands on nothing
// above it, so the modules around it (folder operations, uploads, the data
// rooms) and its own services are plugged in here, before any start. Every way
// the page starts the engine goes through `startEngine`; the page's start-up
// wires it once more ahead of everything else (`bootstrapApp`).

import { queryDatarooms } from '../datarooms/datarooms'
import { useDataroomSelectionStore } from '../datarooms/selectionStore'
import * as vanished from '../datarooms/vanished'
import * as ops from '../ops'
import type { SyncActionHandlers } from '../sync/actions'
import { configureEngine, type DataroomSource, type EngineDeps, type EventServices, type UploadsPort } from '../sync/deps'
import { downloadFileHandler, downloadFileService } from '../sync/download'
import * as downloads from '../sync/downloadRegistry'
import {
  handleListDataroomsEvent,
  listParentContent,
  restoreDatarooms,
  restoreParentContent,
} from '../sync/initialListing'
import { completePendingFolder, getPendingFolders } from '../sync/initialSyncTracker'
import { listDirectoryHandler } from '../sync/listing'
import * as remote from '../sync/remoteActions'
import { startSync, type StartOptions } from '../sync/startup'
import * as trigger from '../sync/syncTrigger'
import * as transfer from '../transfer'

/** Everything the core can be given, each event kind and action type included. */
export type EngineWiring = Omit<EngineDeps, 'nodes' | 'isDataroomPath' | 'navigate'> & {
  eventServices: Required<EventServices>
  actionHandlers: SyncActionHandlers
  uploads: Required<UploadsPort>
  datarooms: Required<DataroomSource>
}

/** The real modules, as the engine's core reaches them. */
export function engineWiring(): EngineWiring {
  return {
    eventServices: {
      handleListDataroomsEvent,
      restoreDatarooms,
      listParentContent,
      restoreParentContent,
      downloadFileService,
      handleCreateFileEvent: transfer.handleCreateFileEvent,
      handleUpdateFileEvent: transfer.handleUpdateFileEvent,
      handleCancelTaskEvent: transfer.handleCancelTaskEvent,
      createFolderService: ops.createFolderService,
      renameL2RService: ops.handleRenameItemEvent,
      // An upload of the deleted file that is still waiting or running is cancelled first.
      deleteL2RService: (event) =>
        transfer
          .cancelUploadsAtPath(event.path)
          .catch(() => {})
          .then(() => ops.handleDeleteItemEvent(event)),
      moveL2RService: ops.moveL2RService,
    },
    actionHandlers: {
      LIST_DIRECTORY: listDirectoryHandler,
      DOWNLOAD_FILE: downloadFileHandler,
      CREATE_R2L: remote.createR2LHandler,
      DELETE_R2L: remote.deleteR2LHandler,
      UPDATE_PUBLIC_STATE_R2L: remote.updatePublicStateR2LHandler,
      MOVE_R2L: remote.moveR2LHandler,
      RENAME_R2L: remote.renameR2LHandler,
      UPLOAD_FILE: transfer.uploadL2RHandler,
      CREATE_FOLDER_L2R: ops.createFolderL2R,
      RENAME_L2R: ops.renameL2R,
      DELETE_L2R: ops.deleteL2R,
      MOVE_L2R: ops.moveL2RHandler,
    },
    tracker: { getPendingFolders, completePendingFolder },
    uploads: {
      isTaskCancelled: transfer.isTaskCancelled,
      cancelUpload: transfer.cancelUpload,
      abortPausedSession: transfer.abortPausedSession,
      unregisterDownload: downloads.unregisterDownload,
      setUploading: (taskId) => transfer.useUploadsStore().setUploading(taskId),
      updateProgress: (taskId, bytes) => transfer.useUploadsStore().updateProgress(taskId, bytes),
      removeUploadsFor: transfer.removeUploadsFor,
      uploadAgain: transfer.uploadAgain,
      creationOf: transfer.creationOf,
    },
    triggerImmediateSync: trigger.triggerImmediateSync,
    startSyncTrigger: trigger.startSyncTrigger,
    datarooms: {
      queryDatarooms,
      isDataroomDeselected: (id) => useDataroomSelectionStore().isDataroomDeselected(id),
      keepUnsentWork: vanished.keepUnsentWork,
    },
    folders: { recreate: ops.recreateFolderL2R },
  }
}

/** Installs the real modules; the router (`navigate`) is connected by the page's start-up. */
export function wireEngine(): void {
  configureEngine(engineWiring())
}

/** `startSync` with the real modules in place. */
export function startEngine(hasFirstSync = false, options: StartOptions = {}): ReturnType<typeof startSync> {
  wireEngine()
  return startSync(hasFirstSync, options)
}
