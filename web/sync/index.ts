// The synchronisation engine's entry point (see README.md).

export * from './actions'
export * from './errors'
export * from './native'
export { configureEngine, engineDeps, resetEngineDeps } from './deps'
export type {
  DataroomSource,
  DataroomSummary,
  EngineDeps,
  EventServices,
  FileSystemEventService,
  InitialSyncTrackerPort,
  NodeLookup,
  UploadsPort,
} from './deps'
export {
  dispatchFileSystemEvent,
  fileSystemEventHandlers,
  handleCbfsErrorEvent,
  handleGetDataroomsEvent,
  handleGetParentContentEvent,
  hasFirstSync,
  namesInDescription,
} from './events'
export {
  DISK_FULL_NOTICE_KEY,
  changeRecorded,
  heldChangeCount,
  holdChange,
  isRefusedWrite,
  supersedeHeldChange,
  takeUpHeldChanges,
} from './heldChanges'
export { TEMP_ID_PREFIX, assertNotDataroomLevel, isExistingDataroomPath, isTempId, newTempId } from './guards'
export {
  addActionSyncQueue,
  beginSyncTeardown,
  clearSyncQueue,
  clearSyncTeardown,
  dispatchSyncAction,
  enqueueSyncAction,
  getSyncQueue,
  LANE_CONCURRENCY,
  isSyncTeardownInProgress,
  resumeDroppedChanges,
  releaseUploadLane,
  syncQueueLocalChangeCount,
  syncQueueOnIdle,
  syncQueuePendingCount,
  syncQueueSize,
  waitForSyncQueueIdle,
} from './queue'
export { KIT_POLL_INTERVAL_MS, pollKitPendingState, usePendingChanges, watchKitPendingState } from './pendingChanges'
export type { PendingChanges } from './pendingChanges'
export {
  checkFirstStartFolder,
  listenFileSystemEvents,
  listenNavigate,
  listenSyncListener,
  listenUploadProgress,
  removeNativeListeners,
  ROOT_LISTING_GRACE_MS,
  startSync,
  isAlreadyRunningError,
  SYNC_RUNNING_ANSWER,
  type FirstStartFolder,
  type StartOptions,
  type StartOutcome,
} from './startup'
export { startReconnectReconciliation } from './reconnect'
export { isSameCreation, noteKitStarted, resetServerTwins, soonAfterKitStart, takeServerTwin, type ServerTwin } from './serverTwins'
export {
  InvalidSyncStateTransitionError,
  SyncState,
  allowedSyncTransitions,
  capturedSyncStore,
  loadSyncStore,
  useSyncStore,
  type SyncStore,
} from './syncStore'
export { answerChange, failTaskIfOpen, finalizeTask, isTaskKnown, isTaskOpen, isTaskWithdrawn, openTaskIds, openTask, withdrawTask } from './tasks'
export * from './initialListing'
export * from './initialSyncTracker'
export * from './itemCommands'
export * from './listing'
export * from './localNames'
export { carryingLocalChange, localChangesWatch, markLocalChange } from './localMarks'
export type { LocalChangesWatch } from './localMarks'
export * from './remoteContent'
export { MAX_NAME_BYTES, reportRefusedName, screenServerNames, serverNameProblem } from './serverNames'
export { syncRootPath } from './syncRootPath'
export { diffNodes, pairVersions, resolveCreatesAsMoves, runSync, contentSync, dataroomSync, inBatches, MAX_LEVELS_IN_FLIGHT, uncachedClient } from './reconcile'
export type { MoveCandidate, NodeDiff, RemoteDataroomItem, RemoteItem, VersionUpdate } from './nodeDiff'
export {
  applyDiff,
  deleteLocalItem,
  deleteRemovedNodes,
  deleteSupersededVersions,
  evictNodes,
  reconcileDataroom,
  unsyncedLocalWork,
} from './applyRemoteChanges'
export {
  createR2LHandler,
  deleteR2LHandler,
  isAlreadyExistsFailure,
  moveR2LHandler,
  renameR2LHandler,
  rollbackRenameR2L,
  updatePublicStateR2LHandler,
} from './remoteActions'
export type { SyncFailureKind } from './syncTrigger'
export {
  SYNC_INTERVAL_MS,
  SYNC_QUEUE_IDLE_TIMEOUT_MS,
  executeSyncCycle,
  setSyncPass,
  startSyncTrigger,
  stopSyncTrigger,
  syncFailureKind,
  triggerImmediateSync,
  useSyncTrigger,
  watchSyncNowEnabled,
} from './syncTrigger'
