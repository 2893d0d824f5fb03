// Local structure changes carried to the server (see README.md).

export { createFolderL2R, createFolderService, getNode, PROMOTE_ATTEMPTS, recreateFolderL2R } from './createFolder'
export { handleDataroomLevelMove, moveL2RHandler, moveL2RService, rollbackMoveL2R, wasParentDeleted } from './move'
export {
  DATAROOM_RENAME_REVERT_MS,
  handleDataroomLevelRename,
  handleRenameItemEvent,
  performRemoteRename,
  renameL2R,
  revertDataroomRename,
  rollbackRenameL2R,
} from './rename'
export { DeleteRefusal, deleteL2R, handleDataroomLevelDelete, handleDeleteItemEvent, holdsUnseenContent, rollbackDeleteL2R } from './delete'
export { createFolder, deleteContent, moveContentItem, renameContentItem, RemoteMoveError, RemoteRenameError } from './graphql'
