// Kit result codes with which the page fails a task, and the errors that carry
// such a code from the engine's handlers to the place that answers the task.

/** The engine answers no task with `InvalidOpId`. */
export enum CbfsErrorCode {
  InvalidOpId = 0x21000005,
  OperationDenied = 0x21000006,
  FileDataReadError = 0x2100000a,
  FileMetaDataInvalid = 0x21000011,
  FileOrFolderNotFound = 0x21000012,
  FileAlreadyExistsError = 0x21000013,
  UnauthorizedError = 0x21000014,
  NetworkError = 0x21000015,
  OperationError = 0x21000030,
}

/** An error whose `code` is the kit result code its task is failed with. */
// Names are set by hand: the production build shortens class names.
export abstract class CodedSyncError extends Error {
  constructor(
    name: string,
    readonly code: CbfsErrorCode,
    message: string,
  ) {
    super(message)
    this.name = name
  }
}

function codedError(name: string) {
  return class extends CodedSyncError {
    constructor(code: CbfsErrorCode, message: string) {
      super(name, code, message)
    }
  }
}

export const FileDownloadError = codedError('FileDownloadError')
export type FileDownloadError = InstanceType<typeof FileDownloadError>
export const FileUploadError = codedError('FileUploadError')
export type FileUploadError = InstanceType<typeof FileUploadError>
export const FolderCreateError = codedError('FolderCreateError')
export type FolderCreateError = InstanceType<typeof FolderCreateError>
export const FileCreateError = codedError('FileCreateError')
export type FileCreateError = InstanceType<typeof FileCreateError>
export const DeleteContentError = codedError('DeleteContentError')
export type DeleteContentError = InstanceType<typeof DeleteContentError>
export const FileRenameError = codedError('FileRenameError')
export type FileRenameError = InstanceType<typeof FileRenameError>
export const ItemMoveError = codedError('ItemMoveError')
export type ItemMoveError = InstanceType<typeof ItemMoveError>

export class DataroomLevelOperationError extends Error {
  constructor(eventType: string) {
    super(`${eventType} is not allowed on dataroom/root level`)
    this.name = 'DataroomLevelOperationError'
  }
}

export class SyncError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options)
    this.name = 'SyncError'
  }
}

export class SyncFolderNotEmptyError extends Error {
  constructor(readonly path: string) {
    super('Sync folder is not empty')
    this.name = 'SyncFolderNotEmptyError'
  }
}

/** Whether a failure carries a kit result code of its own. */
export function cbfsCodeOf(error: unknown): CbfsErrorCode | undefined {
  return error instanceof CodedSyncError ? error.code : undefined
}
