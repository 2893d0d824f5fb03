// The engine's services as the main page, its header and the quit flow call
// them. What the engine does not offer yet stands in here behind the same
// names; when it lands, the entry becomes a re-export.

import { useI18n } from 'vue-i18n'
import { nodeRepository } from '../nodedb'
import { loadSyncStore } from '../sync/syncStore'

export { checkFirstStartFolder } from '../sync/startup'
// The engine's start, with the real modules wired in first.
export { startEngine as startSync } from './wiring'
export { SyncFolderNotEmptyError } from '../sync/errors'
export { syncRootPath } from '../sync/syncRootPath'
export { beginSyncTeardown } from '../sync/queue'
export { formatFileSize, resumeAfterFailedTeardown } from '../datarooms/engine'
export { useSyncStore } from '../sync/syncStore'
export { syncFailureKind, useSyncTrigger, type SyncFailureKind } from '../sync/syncTrigger'
export { usePendingChanges, watchKitPendingState } from '../sync/pendingChanges'
export { serverAwayDuringInitialSync } from '../sync/initialSyncTracker'

/** Whether a first listing has ever completed, once the persisted flag is loaded. */
export async function hasFirstSync(): Promise<boolean> {
  return (await loadSyncStore()).persistedHasFirstSync
}

export const clearAllNodes = (): Promise<void> => nodeRepository.clearAllNodes()
export const removeTempNodes = (): Promise<number> => nodeRepository.removeTempNodes()

const UPLOAD_ERROR_KEYS: Readonly<Record<string, string>> = {
  'not.enough.space.left.in.user.storage.quota': 'pages.uploads.errors.userStorageQuotaExceeded',
  'file.content.mimetype.was.blocked': 'pages.uploads.errors.mimeTypeBlocked',
  'filename.not.compatible.with.system': 'pages.uploads.errors.fileNameInvalid',
  'parent.does.not.exist': 'pages.uploads.errors.dataroomDoesNotExist',
  'folder.does.not.exist': 'pages.uploads.errors.folderDoesNotExist',
  'user.has.no.access.to.dataroom': 'pages.uploads.errors.userHasNoAccess',
  'could.not.register.file.with.this.size': 'pages.uploads.errors.couldNotRegisterFileWithThisSize',
  'user.is.not.authorized.to.register.file': 'pages.uploads.errors.userIsNotAuthorizedToRegisterFile',
  'file.version.error': 'pages.uploads.errors.fileVersionError',
  'client.upload.superseded.by.newer.local.change': 'pages.uploads.errors.superseded',
}

/** The message key of an upload error code, or nothing for the generic and unknown codes. */
export function uploadErrorKey(code: string | null | undefined): string | undefined {
  return code && Object.prototype.hasOwnProperty.call(UPLOAD_ERROR_KEYS, code) ? UPLOAD_ERROR_KEYS[code] : undefined
}

/** An upload error code's translated text, or nothing. */
export function useUploadErrorMessage(): (code: string | null | undefined) => string | undefined {
  const { t } = useI18n()
  return (code) => {
    const key = uploadErrorKey(code)
    return key ? t(key) : undefined
  }
}
