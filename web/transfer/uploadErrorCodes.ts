/** The codes an upload row can carry (store and upload road): the server's domain codes, the client's own, and none. */
export enum UploadErrorCode {
  NOT_ENOUGH_SPACE_LEFT_IN_USER_STORAGE_QUOTA = 'not.enough.space.left.in.user.storage.quota',
  FILE_CONTENT_MIMETYPE_WAS_BLOCKED = 'file.content.mimetype.was.blocked',
  FILENAME_NOT_COMPATIBLE_WITH_SYSTEM = 'filename.not.compatible.with.system',
  PARENT_DOES_NOT_EXIST = 'parent.does.not.exist',
  FOLDER_DOES_NOT_EXIST = 'folder.does.not.exist',
  USER_HAS_NO_ACCESS_TO_DATAROOM = 'user.has.no.access.to.dataroom',
  COULD_NOT_REGISTER_FILE_WITH_THIS_SIZE = 'could.not.register.file.with.this.size',
  USER_IS_NOT_AUTHORIZED_TO_REGISTER_FILE = 'user.is.not.authorized.to.register.file',
  FILE_VERSION_ERROR = 'file.version.error',
  RESUMABLE_UPLOAD_NOT_SUPPORTED_FOR_ENCRYPTED_DATAROOMS = 'resumable.upload.not.supported.for.encrypted.datarooms',
  SUPERSEDED_BY_NEWER_LOCAL_CHANGE = 'client.upload.superseded.by.newer.local.change',
  GENERIC_FILE_UPLOAD = '',
}
