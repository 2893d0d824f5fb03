// Payloads of the native side as the engine sees them: the payload of
// `file_system_events` and the answers and events the engine acts on. The
// command table and the event names are `web/shell/native.ts`.

/** The one `sync_listener` payload the engine acts on. */
export const TRIGGER_IMMEDIATE_SYNC = 'triggerImmediateSync'

export enum FileSystemEventType {
  GetDatarooms = 'get_datarooms',
  GetParentContent = 'get_parent_content',
  GetFileContent = 'get_file_content',
  CreateFile = 'create_file',
  CreateFolder = 'create_folder',
  RenameItem = 'rename_item',
  UpdateFile = 'update_file',
  DeleteItem = 'delete_item',
  MoveItem = 'move_item',
  CancelTask = 'cancel_task',
  CbfsError = 'cbfs_error',
}

export enum ItemType {
  File = 'file',
  Folder = 'folder',
}

export interface FileMetaData {
  size: number
  last_modified: number
}

/** Payload of `file_system_events`; the fields beyond the first four depend on `type`. */
export interface FileSystemEvent {
  /** Kit task id, a decimal number as text; passed on unchanged as `taskId`. */
  taskid: string
  /** Relative to the synchronisation root, with a leading '/'. */
  path: string
  type: FileSystemEventType | string
  sentryTrace?: string
  newName?: string
  newPath?: string
  name?: string
  parent?: string
  itemType?: ItemType | string
  fileMetaData?: FileMetaData
  errorCode?: number
  description?: string
}

/** Payload of `upload_progress`. */
export interface UploadProgressPayload {
  uploadId: string
  bytesUploaded: number
  totalBytes: number
}

/** Answer of `cmd_get_sync_folder_status`. */
export interface SyncFolderStatus {
  isEmpty: boolean
  path: string
  /** The names directly in the folder; empty when one could not be read. */
  names?: string[]
}

const fileSystemEventTypes = new Set<string>(Object.values(FileSystemEventType))

export function isFileSystemEventType(type: unknown): type is FileSystemEventType {
  return typeof type === 'string' && fileSystemEventTypes.has(type)
}

/**
 * The kinds whose kit task the native side left open for the page to answer.
 * Deletions, renames and moves were answered when they were emitted; a
 * cancel_task names a task the kit already gave up; a cbfs_error is no task.
 */
export const OPEN_TASK_EVENT_TYPES: ReadonlySet<string> = new Set([
  FileSystemEventType.GetDatarooms,
  FileSystemEventType.GetParentContent,
  FileSystemEventType.GetFileContent,
  FileSystemEventType.CreateFile,
  FileSystemEventType.UpdateFile,
  FileSystemEventType.CreateFolder,
])
