// The record of one change the engine applies, its constructors, and what a
// handler reports back through the action's callbacks.

import { CbfsErrorCode } from './errors'

/** "L2R": a local change carried to the server; "R2L": a server change applied on disk. */
export enum SyncActionType {
  RENAME_L2R = 'RENAME_L2R',
  CREATE_FOLDER_L2R = 'CREATE_FOLDER_L2R',
  DELETE_L2R = 'DELETE_L2R',
  DOWNLOAD_FILE = 'DOWNLOAD_FILE',
  UPLOAD_FILE = 'UPLOAD_FILE',
  LIST_DIRECTORY = 'LIST_DIRECTORY',
  MOVE_L2R = 'MOVE_L2R',
  RENAME_R2L = 'RENAME_R2L',
  CREATE_R2L = 'CREATE_R2L',
  DELETE_R2L = 'DELETE_R2L',
  MOVE_R2L = 'MOVE_R2L',
  UPDATE_PUBLIC_STATE_R2L = 'UPDATE_PUBLIC_STATE_R2L',
}

/** Node types of the `node` table. */
export type NodeTypeValue = 'file' | 'folder' | 'dataroom'

/** What a handler passes to `onError`. */
export interface ActionError {
  nodeId: string
  reason: string
  taskId?: string
  /** Absent means success to builders that answer the kit task with it. */
  errorCode?: CbfsErrorCode
  /** The server's domain error code; only from the upload handler. */
  backendErrorCode?: string
}

export type ActionErrorCallback = (error: ActionError) => Promise<void>
export type ActionSuccessCallback = (result?: { taskId: string }) => Promise<void>

interface BaseAction {
  nodeId: string
  createdAt: Date
  onError: ActionErrorCallback
  onSuccess: ActionSuccessCallback
}

interface L2RBase extends BaseAction {
  /** The kit task id of the event behind the action; "" when the builder gave none. */
  taskId: string
}

export interface RenameL2RAction extends L2RBase {
  type: SyncActionType.RENAME_L2R
}

export type UpdateFolderPublicStateFn = (path: string, isPublic: boolean) => Promise<unknown>

export interface CreateFolderL2RAction extends L2RBase {
  type: SyncActionType.CREATE_FOLDER_L2R
  updateFolderPublicStateFn: UpdateFolderPublicStateFn
}

export interface DeleteL2RAction extends L2RBase {
  type: SyncActionType.DELETE_L2R
}

/** Reports a data room to the open listing task. */
export type ListDataroomPlaceholderFn = (
  taskId: string,
  name: string,
  createdAt: number,
  isPublic: boolean,
) => Promise<unknown>

/** Reports a folder or file to the open listing task. */
export type ListContentPlaceholderFn = (
  taskId: string,
  id: string,
  name: string,
  createdAt: number,
  size: number | null,
  isFolder: boolean,
  isPublic: boolean,
) => Promise<unknown>

/** One folder or file of a page reported to the open listing task. */
export interface ListedItem {
  id: string
  name: string
  isFolder: boolean
  size: number | null
  createdAt: number
  lastModifiedDate: number
  isPublic: boolean
}

/**
 * Reports a page of folders and files to the open listing task in one call; answers,
 * per item in order, null when the kit took it or why it did not. Fails only when
 * the whole page could not be reported.
 */
export type ListItemsFn = (taskId: string, items: ListedItem[]) => Promise<Array<unknown>>

/** The first for a data room, the second for a folder or file, the third for a page of them. */
export type ListEntryFn = ListDataroomPlaceholderFn | ListContentPlaceholderFn | ListItemsFn

/** A child of a listed page: its row's id and the type its row must have. */
export interface ListedChild {
  id: string
  type: NodeTypeValue
}

export interface ListDirectoryAction extends L2RBase {
  type: SyncActionType.LIST_DIRECTORY
  nodeType: NodeTypeValue
  createFn: ListEntryFn
  /**
   * A page of the folder `nodeId`'s children, reported in one call (createFn is then a
   * ListItemsFn); onSuccess and onError are called once per child. Absent: `nodeId` is the one child.
   */
  children?: ListedChild[]
}

export type PutFileChunkFn = (taskId: string, bytes: Uint8Array, position: number, count: number) => Promise<unknown>

export interface DownloadFileAction extends L2RBase {
  type: SyncActionType.DOWNLOAD_FILE
  path: string
  /** The file's row id, looked up by the path when the kit asked; a rename that runs before the download leaves it valid. */
  fileId?: string
  sentryTrace?: string
  putFileChunkFn: PutFileChunkFn
}

export type UploadStrategy = 'KEEP_BOTH' | 'VERSIONING'

/** Where a paused upload goes on; its fields belong to the upload handler. */
export interface UploadResumeState {
  session?: unknown
  fileVersionSetId?: string | null
  nextPart?: number
}

// The signatures of these operations belong to the modules that call them.
export type TransferFn = (...args: never[]) => Promise<unknown>

export interface UploadFileAction extends L2RBase {
  type: SyncActionType.UPLOAD_FILE
  parentId: string
  fileName: string
  fileSize: number
  lastModified: number
  uploadStrategy: UploadStrategy
  uploadRegisteredFile: TransferFn
  uploadPartV2: TransferFn
  completeUploadV2: TransferFn
  abortUploadV2: TransferFn
  sentryTrace?: string
  attempt: number
  resume?: UploadResumeState
  /** The synced row a new version's content replaces: its own changes wait for this upload. */
  previousVersionId?: string
}

export interface MoveL2RAction extends L2RBase {
  type: SyncActionType.MOVE_L2R
  newParentId: string
}

export type ItemFn = (...args: never[]) => Promise<unknown>

export interface RenameR2LAction extends BaseAction {
  type: SyncActionType.RENAME_R2L
  renameItemFn: ItemFn
}

export interface CreateR2LAction extends BaseAction {
  type: SyncActionType.CREATE_R2L
  nodeType: NodeTypeValue
  createFn: ItemFn
}

export interface DeleteR2LAction extends BaseAction {
  type: SyncActionType.DELETE_R2L
  deleteFn: ItemFn
}

export interface MoveR2LAction extends BaseAction {
  type: SyncActionType.MOVE_R2L
  newParentId: string
  moveFn: ItemFn
}

export interface UpdatePublicStateR2LAction extends BaseAction {
  type: SyncActionType.UPDATE_PUBLIC_STATE_R2L
  isPublic: boolean
  updateFolderPublicStateFn: UpdateFolderPublicStateFn
}

export type SyncAction =
  | RenameL2RAction
  | CreateFolderL2RAction
  | DeleteL2RAction
  | ListDirectoryAction
  | DownloadFileAction
  | UploadFileAction
  | MoveL2RAction
  | RenameR2LAction
  | CreateR2LAction
  | DeleteR2LAction
  | MoveR2LAction
  | UpdatePublicStateR2LAction

export type SyncActionOf<T extends SyncActionType> = Extract<SyncAction, { type: T }>

/** A handler takes its action and settles when the action's run is done. */
export type SyncActionHandler<T extends SyncActionType = SyncActionType> = (action: SyncActionOf<T>) => Promise<unknown>

export type SyncActionHandlers = { [T in SyncActionType]: SyncActionHandler<T> }

const base = (nodeId: string, onError: ActionErrorCallback, onSuccess: ActionSuccessCallback) => ({
  nodeId,
  createdAt: new Date(),
  onError,
  onSuccess,
})

export function renameL2RAction(
  nodeId: string,
  taskId: string | undefined,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
): RenameL2RAction {
  return { type: SyncActionType.RENAME_L2R, ...base(nodeId, onError, onSuccess), taskId: taskId ?? '' }
}

export function createFolderL2RAction(
  nodeId: string,
  taskId: string | undefined,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  updateFolderPublicStateFn: UpdateFolderPublicStateFn,
): CreateFolderL2RAction {
  return {
    type: SyncActionType.CREATE_FOLDER_L2R,
    ...base(nodeId, onError, onSuccess),
    taskId: taskId ?? '',
    updateFolderPublicStateFn,
  }
}

export function deleteL2RAction(
  nodeId: string,
  taskId: string | undefined,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
): DeleteL2RAction {
  return { type: SyncActionType.DELETE_L2R, ...base(nodeId, onError, onSuccess), taskId: taskId ?? '' }
}

export function listDirectoryAction(
  nodeId: string,
  taskId: string | undefined,
  nodeType: NodeTypeValue,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  createFn: ListEntryFn,
): ListDirectoryAction {
  return {
    type: SyncActionType.LIST_DIRECTORY,
    ...base(nodeId, onError, onSuccess),
    taskId: taskId ?? '',
    nodeType,
    createFn,
  }
}

/** One action for a page of a folder's children, reported with one call of `listFn`. */
export function listItemsAction(
  parentId: string,
  taskId: string | undefined,
  children: ListedChild[],
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  listFn: ListItemsFn,
): ListDirectoryAction {
  return { ...listDirectoryAction(parentId, taskId, 'folder', onError, onSuccess, listFn), children }
}

export function downloadFileAction(
  nodeId: string,
  taskId: string | undefined,
  path: string,
  sentryTrace: string | undefined,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  putFileChunkFn: PutFileChunkFn,
): DownloadFileAction {
  const action: DownloadFileAction = {
    type: SyncActionType.DOWNLOAD_FILE,
    ...base(nodeId, onError, onSuccess),
    taskId: taskId ?? '',
    path,
    putFileChunkFn,
  }
  if (sentryTrace !== undefined) action.sentryTrace = sentryTrace
  return action
}

export function uploadFileAction(
  nodeId: string,
  taskId: string | undefined,
  parentId: string,
  fileName: string,
  fileSize: number,
  lastModified: number,
  uploadStrategy: UploadStrategy,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  uploadRegisteredFile: TransferFn,
  uploadPartV2: TransferFn,
  completeUploadV2: TransferFn,
  abortUploadV2: TransferFn,
  sentryTrace?: string,
  attempt?: number,
): UploadFileAction {
  const action: UploadFileAction = {
    type: SyncActionType.UPLOAD_FILE,
    ...base(nodeId, onError, onSuccess),
    taskId: taskId ?? '',
    parentId,
    fileName,
    fileSize,
    lastModified,
    uploadStrategy,
    uploadRegisteredFile,
    uploadPartV2,
    completeUploadV2,
    abortUploadV2,
    attempt: attempt ?? 1,
  }
  if (sentryTrace !== undefined) action.sentryTrace = sentryTrace
  return action
}

export function moveL2RAction(
  nodeId: string,
  taskId: string | undefined,
  newParentId: string,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
): MoveL2RAction {
  return { type: SyncActionType.MOVE_L2R, ...base(nodeId, onError, onSuccess), taskId: taskId ?? '', newParentId }
}

export function renameR2LAction(
  nodeId: string,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  renameItemFn: ItemFn,
): RenameR2LAction {
  return { type: SyncActionType.RENAME_R2L, ...base(nodeId, onError, onSuccess), renameItemFn }
}

export function createR2LAction(
  nodeId: string,
  nodeType: NodeTypeValue,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  createFn: ItemFn,
): CreateR2LAction {
  return { type: SyncActionType.CREATE_R2L, ...base(nodeId, onError, onSuccess), nodeType, createFn }
}

export function deleteR2LAction(
  nodeId: string,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  deleteFn: ItemFn,
): DeleteR2LAction {
  return { type: SyncActionType.DELETE_R2L, ...base(nodeId, onError, onSuccess), deleteFn }
}

export function moveR2LAction(
  nodeId: string,
  newParentId: string,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  moveFn: ItemFn,
): MoveR2LAction {
  return { type: SyncActionType.MOVE_R2L, ...base(nodeId, onError, onSuccess), newParentId, moveFn }
}

export function updatePublicStateR2LAction(
  nodeId: string,
  isPublic: boolean,
  onError: ActionErrorCallback,
  onSuccess: ActionSuccessCallback,
  updateFolderPublicStateFn: UpdateFolderPublicStateFn,
): UpdatePublicStateR2LAction {
  return {
    type: SyncActionType.UPDATE_PUBLIC_STATE_R2L,
    ...base(nodeId, onError, onSuccess),
    isPublic,
    updateFolderPublicStateFn,
  }
}

/** "dataroom", "folder" or "file" for the node types, "node" for anything else; for log lines. */
export function nodeTypeLabel(type: unknown): string {
  return type === 'dataroom' || type === 'folder' || type === 'file' ? type : 'node'
}

/**
 * The code to fail a kit task with for a reported failure: the handler's code,
 * or OperationError when it gave none, so that a failure is never answered as success.
 */
export function actionFailureCode(error: ActionError): CbfsErrorCode {
  return error.errorCode ?? CbfsErrorCode.OperationError
}
