// The upload road and the store `uploads`.

export * from './uploadsStore'
export * from './createFileService'
export * from './uploadHandler'
export * from './uploadErrorCodes'
export * from './multipart'
export * from './nativeUpload'
export * from './uploadAgain'
export { creationOf, currentNodeId, idAfterCreation } from './promotions'
export {
  abortSessionQuietly,
  isResumableUploadEnabled,
  isServerUnreachable,
  isUploadCancelled,
  pauseUpload,
  type HandlerContext,
  type ResumeState,
} from './uploadContext'
