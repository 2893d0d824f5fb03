import { describe, expect, it, vi } from 'vitest'
import en from './en'
import de from './de'
import fr from './fr'
import { createAppI18n, locales, type Locale } from '.'

const catalogues: Record<Locale, object> = { de, en, fr }

// Every message the page and the native tray look up, by group.
const KEYS_BY_GROUP: Record<string, string> = {
  'pages.login': 'title welcomeTitlePrefix welcomeTitleProduct welcomeSubtitle waitingForServer',
  'pages.login.buttons': 'signIn',
  'pages.login.errorTitles': 'default missingRole sessionExpired queryDataroomsError serverUrlInvalid connectionIssues',
  'pages.login.errors': 'default missingRole sessionExpired userMismatch queryDataroomsError serverUrlInvalid connectionIssues',
  'pages.login.warningTitles': 'userMismatch',
  'pages.login.warnings': 'userMismatch',
  'pages.uploads': 'title noUploads retryBadge retryingBadge',
  'pages.uploads.status': 'queued uploading paused completed failed cancelled',
  'pages.uploads.errors': 'genericFailure mimeTypeBlocked userStorageQuotaExceeded fileNameInvalid dataroomDoesNotExist folderDoesNotExist userHasNoAccess couldNotRegisterFileWithThisSize userIsNotAuthorizedToRegisterFile fileVersionError superseded',
  'pages.settings': 'title',
  'pages.settings.tabs': 'datarooms account help',
  'pages.settings.account': 'title description emailLabel serverLabel unlink unlinkInProgress unsyncedMoved',
  'pages.settings.help': 'title',
  'pages.settings.help.links': 'imprint privacy support',
  'pages.main': 'title',
  'pages.main.buttons': 'startSync syncNow showFileExplorer settings openDrive webVersion',
  'pages.main.syncStatus': 'generalError initialSyncInProgress serverAwayRetrying unauthenticated loggedIn synced syncInProgress',
  'pages.main.uploadHeader':
    'filesUploading dataRemaining lastUpdated upToDate uploadsFailed uploadsFailedSubText syncFailedUnreachable syncFailedServer syncFailedNoAccess syncFailedOther waitingForSpace waitingForSpaceSubText changesPending changesPendingSubText notOnServer notOnServerSubText',
  'pages.dataroomSelection': 'title description searchPlaceholder noResults empty',
  'pages.dataroomSelection.tooltip': 'encrypted',
  'pages.dataroomSelection.collision': 'tooltip',
  'pages.dataroomSelection.publicLink': 'iconLabel tooltip',
  'pages.dataroomSelection.selection': 'name size',
  'pages.dataroomSelection.buttons': 'confirm cancel',
  'pages.dataroomSelection.errors': 'saveFailedTitle saveFailedText loadFailedTitle loadFailedText',
  'pages.serverConnectionError': 'errorTitle errorText',
  'pages.startSyncError': 'warningTitle warningText folderPath syncDeleteExplanation syncStartExplanation workaroundText',
  'notification.types': 'error info warning success',
  'notification.info.delete_item': 'conflict default',
  'notification.info.move_item': 'file folder default',
  'notification.info.path_too_long': 'summary',
  'notification.info.server_name_unsupported': 'summary',
  'notification.info.dataroom_name_conflict': 'summary',
  'notification.info.move_name_conflict': 'summary',
  'notification.info.public_dataroom_upload': 'summary',
  'notification.error.move_item': 'dataroom file folder not_synced newParentDeleted itemDeleted default',
  'notification.error.delete_item': 'dataroom default',
  'notification.error.update_item': 'default',
  'notification.error.rename_item': 'dataroom not_synced conflict default',
  'notification.error.create_folder': 'dataroom default',
  'notification.error.create_file': 'dataroom default',
  'notification.sync': 'notAuthenticated',
  'notification.kept.localChanges': 'title body',
  'notification.kept.dataroomMoved': 'title body',
  'notification.kept.dataroomLeft': 'title body',
  'notification.kept.dataroomDeselectedMoved': 'title body',
  'notification.kept.dataroomDeselectedLeft': 'title body',
  'notification.kept.diskFull': 'title body',
  'dialog': 'ok cancel',
  'dialog.stopSync': 'title_unlink title_exit message uploadsWarning unsyncedWarning failedTitle failed',
  'dialog.exitWithUploads': 'title message',
  'dialog.quitFailed': 'title message',
  'dialog.syncFolderNotEmpty': 'title message',
  'dialog.dataroomSelection': 'title message',
  'footer': 'versionUpdates poweredBy',
  'ariaLabels': 'info success warning error',
  'options.buttons': 'more',
  'options': 'privacy imprint support terms',
  'systemTray': 'quit show selectDatarooms syncNow',
  'fileTransferCenter.ariaLabels': 'progress abortButton',
}

// English texts that screens, dialogs and notifications rely on word for word.
const FIXED_ENGLISH: [string, string][] = [
  ['pages.login.welcomeTitleProduct', 'Tavex Vaultbays Drive'],
  ['pages.login.errorTitles.default', 'Sign-in failed'],
  ['pages.login.errorTitles.missingRole', 'Account not authorised'],
  ['pages.login.errorTitles.sessionExpired', 'Session expired'],
  ['pages.login.errorTitles.queryDataroomsError', 'Connection issue while loading datarooms'],
  ['pages.login.errorTitles.serverUrlInvalid', 'Invalid server address'],
  ['pages.login.errorTitles.connectionIssues', 'Connection issue'],
  ['pages.login.errors.default', 'Server connection failed'],
  ['pages.login.errors.missingRole', 'Your account does not have the required role to use Vaultbays Drive'],
  ['pages.login.errors.sessionExpired', 'Your session has expired. Please log in again with your account {username}.'],
  ['pages.login.errors.userMismatch', 'You logged in with a different account. To avoid inconsistencies, the sync has been stopped and you have been logged out.'],
  ['pages.login.errors.queryDataroomsError', 'An error occurred while loading your datarooms. Please log in again to try again.'],
  ['pages.login.errors.serverUrlInvalid', 'The Tavex server address is missing or invalid. Please reinstall Vaultbays Drive with a valid server address, or contact your administrator.'],
  ['pages.login.errors.connectionIssues', 'We couldn\'t reach your Tavex server. Please check your internet connection and that the server address is correct, or contact your administrator.'],
  ['pages.login.warningTitles.userMismatch', 'Switching account'],
  ['pages.login.warnings.userMismatch', 'You logged in with a different account. To avoid inconsistencies, the current account will be unlinked.'],
  ['pages.uploads.status.paused', 'Paused · waiting for connection'],
  ['pages.uploads.errors.genericFailure', 'File upload failed. Please try again.'],
  ['pages.uploads.errors.mimeTypeBlocked', 'File type blocked'],
  ['pages.uploads.errors.userStorageQuotaExceeded', 'Maximum user storage reached'],
  ['pages.uploads.errors.fileNameInvalid', 'File contains invalid characters'],
  ['pages.uploads.errors.dataroomDoesNotExist', 'The dataroom no longer exists.'],
  ['pages.uploads.errors.folderDoesNotExist', 'The target folder no longer exists.'],
  ['pages.uploads.errors.userHasNoAccess', 'You do not have access to the dataroom.'],
  ['pages.uploads.errors.couldNotRegisterFileWithThisSize', 'The file could not be registered with this size.'],
  ['pages.uploads.errors.userIsNotAuthorizedToRegisterFile', 'You are not authorized to register this file.'],
  ['pages.uploads.errors.fileVersionError', 'The file version is incorrect.'],
  ['pages.uploads.errors.superseded', 'Replaced by a newer version of the file'],
  ['pages.uploads.retryBadge', 'Retry {current}/{max}'],
  ['pages.uploads.retryingBadge', 'Retrying {current}/{max}'],
  ['pages.main.buttons.syncNow', 'Update'],
  ['pages.main.syncStatus.initialSyncInProgress', 'Setting up your files. This may take a moment...'],
  ['pages.main.syncStatus.serverAwayRetrying', 'The server cannot be reached. Trying again…'],
  ['pages.main.uploadHeader.filesUploading', '{count} file is being uploaded | {count} files are being uploaded'],
  ['pages.main.uploadHeader.dataRemaining', '{size} remaining'],
  ['pages.main.uploadHeader.lastUpdated', 'Last updated {time}'],
  ['pages.main.uploadHeader.upToDate', 'Your files are up to date'],
  ['pages.main.uploadHeader.uploadsFailed', 'Error during file uploads'],
  ['pages.main.uploadHeader.uploadsFailedSubText', 'Please try again'],
  ['pages.main.uploadHeader.syncFailedUnreachable', 'The server could not be reached'],
  ['pages.main.uploadHeader.changesPending', '{count} change still to reach the server | {count} changes still to reach the server'],
  ['pages.main.uploadHeader.notOnServer', '{count} item is not on the server | {count} items are not on the server'],
  ['pages.dataroomSelection.description', 'Only selected datarooms will be synced and displayed on this device. You can still access unselected datarooms at {url}.'],
  ['pages.dataroomSelection.tooltip.encrypted', 'This dataroom is encrypted and cannot be synced.'],
  ['pages.dataroomSelection.collision.tooltip', 'Another selected dataroom has the same name. To keep folder names unique on this device, one of them will be renamed.'],
  ['pages.dataroomSelection.publicLink.tooltip', 'This dataroom is shared via a public link. Anyone with the link can access its contents.'],
  ['pages.dataroomSelection.errors.saveFailedTitle', 'Error while saving selection'],
  ['pages.dataroomSelection.errors.saveFailedText', 'An error occurred while saving your dataroom selection. Please try again.'],
  ['pages.dataroomSelection.errors.loadFailedTitle', 'Error while loading datarooms'],
  ['pages.dataroomSelection.errors.loadFailedText', 'An error occurred while loading your datarooms. Please try again.'],
  ['pages.serverConnectionError.errorTitle', 'Connection issue'],
  ['pages.serverConnectionError.errorText', 'We can\'t reach your Tavex server right now. Please check your internet connection. Syncing will resume automatically once the connection is restored.'],
  ['pages.startSyncError.warningTitle', 'Sync folder not empty'],
  ['pages.startSyncError.warningText', 'Before synchronisation begins, the Vaultbays Drive folder must be empty. Please remove all files and folders and try again.'],
  ['notification.types.error', 'Error'],
  ['notification.types.info', 'Info'],
  ['notification.types.warning', 'Warning'],
  ['notification.types.success', 'Success'],
  ['notification.info.delete_item.conflict', 'The {itemType} "{name}" cannot be deleted due to conflicts with remote changes. Please resync to resolve the conflicts.'],
  ['notification.info.delete_item.default', 'The item cannot be deleted.'],
  ['notification.info.move_item.file', 'The file was renamed by the system. Please resync to avoid conflicts.'],
  ['notification.info.move_item.folder', 'The folder was renamed by the system. Please resync to avoid conflicts.'],
  ['notification.info.move_item.default', 'The item was renamed by the system. Please resync to avoid conflicts.'],
  ['notification.info.path_too_long.summary', '{count} item(s) could not be synced because their path exceeds the Windows path-length limit of 260 characters. Please shorten parent folder names or move them closer to the Vaultbays root.'],
  ['notification.info.dataroom_name_conflict.summary', 'A dataroom named "{name}" already exists. To avoid a naming conflict, the new dataroom was added as "{uniqueName}".'],
  ['notification.info.move_name_conflict.summary', '"{name}" already exists. The file was moved as "{conflictName}" instead. This conflict will be resolved automatically with the next synchronization.'],
  ['notification.info.public_dataroom_upload.summary', 'You are uploading to the dataroom "{name}". It is shared via a public link, so anyone with the link can access the uploaded content.'],
  ['notification.error.move_item.dataroom', 'Datarooms cannot be moved.'],
  ['notification.error.move_item.file', 'The file cannot be moved'],
  ['notification.error.move_item.folder', 'The folder can not be moved'],
  ['notification.error.move_item.not_synced', 'Unsynced items cannot be moved.'],
  ['notification.error.move_item.newParentDeleted', 'The destination folder no longer exists. It was deleted remotely before the move could complete.'],
  ['notification.error.move_item.itemDeleted', 'The item you\'re trying to move was deleted remotely before the move could complete.'],
  ['notification.error.move_item.default', 'The item cannot be moved.'],
  ['notification.error.delete_item.dataroom', 'Datarooms can only be deleted in the Web App. The Dataroom "{name}" will be recreated with the next synchronization.'],
  ['notification.error.delete_item.default', 'The item cannot be deleted.'],
  ['notification.error.update_item.default', 'The item could not be updated.'],
  ['notification.error.rename_item.dataroom', 'Datarooms can only be renamed in the Web App. Please rename Dataroom "{name}" in the Web App.'],
  ['notification.error.rename_item.not_synced', 'Unsynced {itemType} cannot be renamed. The renaming operation was only performed on your file system.'],
  ['notification.error.rename_item.conflict', 'The {itemType} "{name}" cannot be renamed due to conflicts with remote changes. Please resync to resolve the conflicts.'],
  ['notification.error.rename_item.default', 'The item could not be renamed.'],
  ['notification.error.create_folder.dataroom', 'Folders at the root level cannot be synced. Please create Dataroom "{name}" in the Web App.'],
  ['notification.error.create_folder.default', 'The folder cannot be created.'],
  ['notification.error.create_file.dataroom', 'Files cannot be created at the dataroom level. To avoid data loss move file "{name}" back to your local system.'],
  ['notification.error.create_file.default', 'The file cannot be created.'],
  ['notification.sync.notAuthenticated', 'You are not logged in. Please log in to start synchronization.'],
  ['dialog.stopSync.title_unlink', 'Confirm Unlink Account'],
  ['dialog.stopSync.title_exit', 'Confirm Exit'],
  ['dialog.stopSync.message', 'If you continue, all locally synchronized files in Vaultbays Drive will no longer be available locally. This also applies to all "unsynchronized" files and folders or those marked as "always downloaded". Files that have not finished uploading have no copy on the server; they are moved to a folder next to Vaultbays Drive.\n\nDo you want to continue?'],
  ['dialog.stopSync.uploadsWarning', '{count} upload is still in progress and will be cancelled. | {count} uploads are still in progress and will be cancelled.'],
  ['dialog.exitWithUploads.title', 'Uploads in progress'],
  ['dialog.syncFolderNotEmpty.title', 'Sync Folder Not Empty'],
  ['dialog.syncFolderNotEmpty.message', 'The Vaultbays Drive folder must be empty before synchronization can start. Please remove all files and folders from {path} and try again.'],
  ['dialog.dataroomSelection.title', 'Confirm Dataroom Selection'],
  ['dialog.dataroomSelection.message', 'Some of the datarooms you deselected from synchronization contain files that have not been uploaded yet. If you proceed, these files are moved to a folder next to Vaultbays Drive and synchronization for these datarooms stops.\n\nDo you want to continue?'],
  ['footer.versionUpdates', 'Updates for version {version}'],
  ['footer.poweredBy', 'Powered by Tavex'],
  ['systemTray.quit', 'Quit'],
  ['systemTray.show', 'Show Vaultbays Drive'],
  ['systemTray.selectDatarooms', 'Manage synchronized datarooms'],
  ['systemTray.syncNow', 'Update'],
  ['dialog.exitWithUploads.message', '{count} upload is still in progress and will be cancelled if you quit now.\n\nDo you want to quit anyway? | {count} uploads are still in progress and will be cancelled if you quit now.\n\nDo you want to quit anyway?'],
]

const NAMES = ['Tavex Vaultbays Drive', 'Vaultbays Drive', 'Tavex server', 'Vaultbays root', 'Tavex']

function flatten(node: object, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [name, value] of Object.entries(node)) {
    const key = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') out.set(key, value)
    else for (const [k, v] of flatten(value as object, key)) out.set(k, v)
  }
  return out
}

const flat = Object.fromEntries(locales.map((l) => [l, flatten(catalogues[l])])) as Record<Locale, Map<string, string>>
const expectedKeys = Object.entries(KEYS_BY_GROUP).flatMap(([group, leaves]) => leaves.split(' ').map((leaf) => `${group}.${leaf}`))

/** Named placeholders, without literal `{'…'}` escapes. */
function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{\s*([A-Za-z_]\w*)\s*\}/g)].map((m) => m[1]))].sort()
}

const pluralKeys = [
  'pages.main.uploadHeader.filesUploading',
  'pages.main.uploadHeader.waitingForSpace',
  'pages.main.uploadHeader.changesPending',
  'pages.main.uploadHeader.notOnServer',
  'dialog.stopSync.uploadsWarning',
  'dialog.stopSync.unsyncedWarning',
  'dialog.exitWithUploads.message',
  'pages.settings.account.unsyncedMoved',
  'notification.kept.localChanges.body',
  'notification.kept.dataroomMoved.body',
  'notification.kept.dataroomLeft.body',
  'notification.kept.dataroomDeselectedMoved.body',
  'notification.kept.dataroomDeselectedLeft.body',
  'notification.info.server_name_unsupported.summary',
]

describe('message catalogues', () => {
  it('hold the same keys in every language, the listed ones and nothing else', () => {
    expect(expectedKeys).toHaveLength(191)
    expect([...flat.en.keys()].sort()).toEqual([...expectedKeys].sort())
    expect([...flat.de.keys()].sort()).toEqual([...flat.en.keys()].sort())
    expect([...flat.fr.keys()].sort()).toEqual([...flat.en.keys()].sort())
  })

  it.each(locales)('%s: no empty text, and each text has the English placeholders and paragraph breaks', (locale) => {
    for (const [key, english] of flat.en) {
      const text = flat[locale].get(key)!
      expect(text.trim(), key).not.toBe('')
      expect(placeholders(text), key).toEqual(placeholders(english))
      expect(text.split('\n\n').length, key).toBe(english.split('\n\n').length)
      expect(text.split(' | ').length, key).toBe(pluralKeys.includes(key) ? 2 : 1)
    }
  })

  it.each(FIXED_ENGLISH)('%s is word for word', (key, text) => {
    expect(flat.en.get(key)).toBe(text)
  })

  it.each(locales)('%s: every text compiles and renders with its parameters filled in', (locale) => {
    const { t } = createAppI18n(locale).global
    for (const [key, text] of flat[locale]) {
      const params = Object.fromEntries(placeholders(text).map((p) => [p, `<${p}>`]))
      const counts = pluralKeys.includes(key) ? [1, 2] : [undefined]
      for (const count of counts) {
        const rendered = count === undefined ? t(key, params) : t(key, { ...params, count }, count)
        expect(rendered, key).not.toMatch(/[{}@|]/)
        for (const p of Object.keys(params)) if (p !== 'count') expect(rendered, key).toContain(`<${p}>`)
      }
    }
  })

  it.each(locales)('%s keeps the product and maker names', (locale) => {
    for (const [key, english] of flat.en) {
      let rest = english
      for (const name of NAMES) {
        if (!rest.includes(name)) continue
        expect(flat[locale].get(key), key).toContain(name)
        rest = rest.split(name).join('')
      }
    }
  })

  it('uses French typography: non-breaking spaces before : ; ? ! and inside guillemets, curly apostrophes', () => {
    for (const [key, text] of flat.fr) {
      expect(text, key).not.toMatch(/ [:;?!»]|« |'/)
      expect(text, key).not.toMatch(/[^\s\u00a0\u202f][;?!]|[^\s\u00a0\u202f\d]:(?!\/)/)
    }
  })
})

describe('plural forms', () => {
  it.each([
    ['en', 1, '1 file is being uploaded'],
    ['en', 0, '0 files are being uploaded'],
    ['en', 2, '2 files are being uploaded'],
    ['de', 1, '1 Datei wird hochgeladen'],
    ['de', 3, '3 Dateien werden hochgeladen'],
    ['fr', 1, '1 fichier en cours d’importation'],
    ['fr', 4, '4 fichiers en cours d’importation'],
  ] as const)('%s with %i: %s', (locale, count, text) => {
    expect(createAppI18n(locale).global.t('pages.main.uploadHeader.filesUploading', { count }, count)).toBe(text)
  })

  it('keeps the blank line inside each form of a two-paragraph message', () => {
    const { t } = createAppI18n('en').global
    expect(t('dialog.exitWithUploads.message', { count: 1 }, 1)).toBe(
      '1 upload is still in progress and will be cancelled if you quit now.\n\nDo you want to quit anyway?',
    )
    expect(t('dialog.exitWithUploads.message', { count: 3 }, 3)).toBe(
      '3 uploads are still in progress and will be cancelled if you quit now.\n\nDo you want to quit anyway?',
    )
  })
})

describe('missing messages', () => {
  it('fall back to English', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const i18n = createAppI18n('de')
    i18n.global.mergeLocaleMessage('en', { onlyInEnglish: 'Only here' })
    expect(i18n.global.t('onlyInEnglish')).toBe('Only here')
    expect(i18n.global.t('notification.types.error')).toBe('Fehler')
  })
})
