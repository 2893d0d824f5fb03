// English messages. The other catalogues mirror these keys, placeholders and plural forms.

const en = {
  pages: {
    login: {
      title: 'Sign in',
      welcomeTitlePrefix: 'Welcome to',
      welcomeTitleProduct: 'Tavex Vaultbays Drive',
      welcomeSubtitle: 'Sign in with your Tavex account to sync your datarooms with this device.',
      waitingForServer: 'Your first synchronisation needs the server. It starts as soon as the server can be reached again.',
      buttons: {
        signIn: 'Sign in',
      },
      errorTitles: {
        default: 'Sign-in failed',
        missingRole: 'Account not authorised',
        sessionExpired: 'Session expired',
        queryDataroomsError: 'Connection issue while loading datarooms',
        serverUrlInvalid: 'Invalid server address',
        connectionIssues: 'Connection issue',
      },
      errors: {
        default: 'Server connection failed',
        missingRole: 'Your account does not have the required role to use Vaultbays Drive',
        sessionExpired: 'Your session has expired. Please log in again with your account {username}.',
        userMismatch: 'You logged in with a different account. To avoid inconsistencies, the sync has been stopped and you have been logged out.',
        queryDataroomsError: 'An error occurred while loading your datarooms. Please log in again to try again.',
        serverUrlInvalid: 'The Tavex server address is missing or invalid. Please reinstall Vaultbays Drive with a valid server address, or contact your administrator.',
        connectionIssues: 'We couldn\'t reach your Tavex server. Please check your internet connection and that the server address is correct, or contact your administrator.',
      },
      warningTitles: {
        userMismatch: 'Switching account',
      },
      warnings: {
        userMismatch: 'You logged in with a different account. To avoid inconsistencies, the current account will be unlinked.',
      },
    },
    uploads: {
      title: 'Uploads',
      noUploads: 'No uploads',
      retryBadge: 'Retry {current}/{max}',
      retryingBadge: 'Retrying {current}/{max}',
      status: {
        queued: 'Queued',
        uploading: 'Uploading',
        paused: 'Paused · waiting for connection',
        completed: 'Completed',
        failed: 'Failed',
        cancelled: 'Cancelled',
      },
      errors: {
        genericFailure: 'File upload failed. Please try again.',
        mimeTypeBlocked: 'File type blocked',
        userStorageQuotaExceeded: 'Maximum user storage reached',
        fileNameInvalid: 'File contains invalid characters',
        dataroomDoesNotExist: 'The dataroom no longer exists.',
        folderDoesNotExist: 'The target folder no longer exists.',
        userHasNoAccess: 'You do not have access to the dataroom.',
        couldNotRegisterFileWithThisSize: 'The file could not be registered with this size.',
        userIsNotAuthorizedToRegisterFile: 'You are not authorized to register this file.',
        fileVersionError: 'The file version is incorrect.',
        superseded: 'Replaced by a newer version of the file',
      },
    },
    settings: {
      title: 'Settings',
      tabs: {
        datarooms: 'Datarooms',
        account: 'Account',
        help: 'Help',
      },
      account: {
        title: 'Your account',
        description: 'This device is linked to the following account.',
        emailLabel: 'Email',
        serverLabel: 'Server',
        unlink: 'Unlink account',
        unlinkInProgress: 'Unlinking account...',
        unsyncedMoved: '{count} item had not been uploaded yet. It was moved to {folder}. | {count} items had not been uploaded yet. They were moved to {folder}.',
      },
      help: {
        title: 'Help',
        links: {
          imprint: 'Imprint',
          privacy: 'Privacy policy',
          support: 'Support',
        },
      },
    },
    main: {
      title: 'Vaultbays Drive',
      buttons: {
        startSync: 'Start sync',
        syncNow: 'Update',
        showFileExplorer: 'Show in file manager',
        settings: 'Settings',
        openDrive: 'Open folder',
        webVersion: 'Web version',
      },
      syncStatus: {
        generalError: 'Sync error',
        initialSyncInProgress: 'Setting up your files. This may take a moment...',
        serverAwayRetrying: 'The server cannot be reached. Trying again…',
        unauthenticated: 'Not signed in',
        loggedIn: 'Signed in',
        synced: 'Synced',
        syncInProgress: 'Syncing...',
      },
      uploadHeader: {
        filesUploading: '{count} file is being uploaded | {count} files are being uploaded',
        dataRemaining: '{size} remaining',
        lastUpdated: 'Last updated {time}',
        upToDate: 'Your files are up to date',
        uploadsFailed: 'Error during file uploads',
        uploadsFailedSubText: 'Please try again',
        syncFailedUnreachable: 'The server could not be reached',
        syncFailedServer: 'The server answered with an error',
        syncFailedNoAccess: 'The server refused access',
        syncFailedOther: 'Your files could not be compared with the server',
        waitingForSpace: '{count} change waits for disk space | {count} changes wait for disk space',
        waitingForSpaceSubText: 'Sent once the disk has room again',
        changesPending: '{count} change still to reach the server | {count} changes still to reach the server',
        changesPendingSubText: 'Keep Vaultbays Drive running until everything is sent',
        notOnServer: '{count} item is not on the server | {count} items are not on the server',
        notOnServerSubText: 'Sent again at the next update',
      },
    },
    dataroomSelection: {
      title: 'Select datarooms',
      description: 'Only selected datarooms will be synced and displayed on this device. You can still access unselected datarooms at {url}.',
      searchPlaceholder: 'Search datarooms',
      noResults: 'No datarooms match your search.',
      empty: 'No datarooms available.',
      tooltip: {
        encrypted: 'This dataroom is encrypted and cannot be synced.',
      },
      collision: {
        tooltip: 'Another selected dataroom has the same name. To keep folder names unique on this device, one of them will be renamed.',
      },
      publicLink: {
        iconLabel: 'Shared via public link',
        tooltip: 'This dataroom is shared via a public link. Anyone with the link can access its contents.',
      },
      selection: {
        name: 'Name',
        size: 'Size',
      },
      buttons: {
        confirm: 'Confirm',
        cancel: 'Cancel',
      },
      errors: {
        saveFailedTitle: 'Error while saving selection',
        saveFailedText: 'An error occurred while saving your dataroom selection. Please try again.',
        loadFailedTitle: 'Error while loading datarooms',
        loadFailedText: 'An error occurred while loading your datarooms. Please try again.',
      },
    },
    serverConnectionError: {
      errorTitle: 'Connection issue',
      errorText: 'We can\'t reach your Tavex server right now. Please check your internet connection. Syncing will resume automatically once the connection is restored.',
    },
    startSyncError: {
      warningTitle: 'Sync folder not empty',
      warningText: 'Before synchronisation begins, the Vaultbays Drive folder must be empty. Please remove all files and folders and try again.',
      folderPath: 'Folder location',
      syncDeleteExplanation: 'Move or delete all files and folders in the Vaultbays Drive folder.',
      syncStartExplanation: 'Then select "Start sync" again.',
      workaroundText: 'To keep these files, move them to another location first. Once the synchronisation is running, you can move them back into the Vaultbays Drive folder and they will be uploaded.',
    },
  },
  notification: {
    types: {
      error: 'Error',
      info: 'Info',
      warning: 'Warning',
      success: 'Success',
    },
    info: {
      delete_item: {
        conflict: 'The {itemType} "{name}" cannot be deleted due to conflicts with remote changes. Please resync to resolve the conflicts.',
        default: 'The item cannot be deleted.',
      },
      move_item: {
        file: 'The file was renamed by the system. Please resync to avoid conflicts.',
        folder: 'The folder was renamed by the system. Please resync to avoid conflicts.',
        default: 'The item was renamed by the system. Please resync to avoid conflicts.',
      },
      path_too_long: {
        summary: '{count} item(s) could not be synced because their path exceeds the Windows path-length limit of 260 characters. Please shorten parent folder names or move them closer to the Vaultbays root.',
      },
      server_name_unsupported: {
        summary: '{count} item on the server was not synced because its name cannot be used on this computer (for example "..", a name with "/", "\\" or control characters, a name longer than 255 bytes, or one that differs from another in the same folder only in upper and lower case). Rename it in the Web App to sync it. | {count} items on the server were not synced because their names cannot be used on this computer (for example "..", a name with "/", "\\" or control characters, a name longer than 255 bytes, or one that differs from another in the same folder only in upper and lower case). Rename them in the Web App to sync them.',
      },
      dataroom_name_conflict: {
        summary: 'A dataroom named "{name}" already exists. To avoid a naming conflict, the new dataroom was added as "{uniqueName}".',
      },
      move_name_conflict: {
        summary: '"{name}" already exists. The file was moved as "{conflictName}" instead. This conflict will be resolved automatically with the next synchronization.',
      },
      public_dataroom_upload: {
        summary: 'You are uploading to the dataroom "{name}". It is shared via a public link, so anyone with the link can access the uploaded content.',
      },
    },
    error: {
      move_item: {
        dataroom: 'Datarooms cannot be moved.',
        file: 'The file cannot be moved',
        folder: 'The folder can not be moved',
        not_synced: 'Unsynced items cannot be moved.',
        newParentDeleted: 'The destination folder no longer exists. It was deleted remotely before the move could complete.',
        itemDeleted: 'The item you\'re trying to move was deleted remotely before the move could complete.',
        default: 'The item cannot be moved.',
      },
      delete_item: {
        dataroom: 'Datarooms can only be deleted in the Web App. The Dataroom "{name}" will be recreated with the next synchronization.',
        default: 'The item cannot be deleted.',
      },
      update_item: {
        default: 'The item could not be updated.',
      },
      rename_item: {
        dataroom: 'Datarooms can only be renamed in the Web App. Please rename Dataroom "{name}" in the Web App.',
        not_synced: 'Unsynced {itemType} cannot be renamed. The renaming operation was only performed on your file system.',
        conflict: 'The {itemType} "{name}" cannot be renamed due to conflicts with remote changes. Please resync to resolve the conflicts.',
        default: 'The item could not be renamed.',
      },
      create_folder: {
        dataroom: 'Folders at the root level cannot be synced. Please create Dataroom "{name}" in the Web App.',
        default: 'The folder cannot be created.',
      },
      create_file: {
        dataroom: 'Files cannot be created at the dataroom level. To avoid data loss move file "{name}" back to your local system.',
        default: 'The file cannot be created.',
      },
    },
    sync: {
      notAuthenticated: 'You are not logged in. Please log in to start synchronization.',
    },
    kept: {
      localChanges: {
        title: 'Local changes kept',
        body: '"{name}" was removed or replaced on the server, but {count} local change in it is not uploaded yet. It is kept on your computer and the change will be uploaded. | "{name}" was removed or replaced on the server, but {count} local changes in it are not uploaded yet. It is kept on your computer and the changes will be uploaded.',
      },
      dataroomMoved: {
        title: 'Files not uploaded were kept',
        body: 'You can no longer edit the dataroom "{name}". {count} item that was not uploaded yet was moved to {folder}. | You can no longer edit the dataroom "{name}". {count} items that were not uploaded yet were moved to {folder}.',
      },
      dataroomLeft: {
        title: 'Files not uploaded were kept',
        body: 'You can no longer edit the dataroom "{name}". {count} item that was not uploaded yet could not be moved out and stays in the dataroom\'s folder; nothing was deleted. | You can no longer edit the dataroom "{name}". {count} items that were not uploaded yet could not be moved out and stay in the dataroom\'s folder; nothing was deleted.',
      },
      dataroomDeselectedMoved: {
        title: 'Files not uploaded were kept',
        body: 'The dataroom "{name}" is no longer synced on this computer. {count} item that was not uploaded yet was moved to {folder}. | The dataroom "{name}" is no longer synced on this computer. {count} items that were not uploaded yet were moved to {folder}.',
      },
      dataroomDeselectedLeft: {
        title: 'Files not uploaded were kept',
        body: 'The dataroom "{name}" stays on this computer for now: {count} item that was not uploaded yet could not be moved out of it. Nothing was deleted. | The dataroom "{name}" stays on this computer for now: {count} items that were not uploaded yet could not be moved out of it. Nothing was deleted.',
      },
      diskFull: {
        title: 'Disk full',
        body: 'The disk is full, so your latest changes could not be recorded yet. They are kept and will be uploaded as soon as there is space again.',
      },
    },
  },
  dialog: {
    ok: 'OK',
    cancel: 'Cancel',
    stopSync: {
      title_unlink: 'Confirm Unlink Account',
      title_exit: 'Confirm Exit',
      message: 'If you continue, all locally synchronized files in Vaultbays Drive will no longer be available locally. This also applies to all "unsynchronized" files and folders or those marked as "always downloaded". Files that have not finished uploading have no copy on the server; they are moved to a folder next to Vaultbays Drive.\n\nDo you want to continue?',
      uploadsWarning: '{count} upload is still in progress and will be cancelled. | {count} uploads are still in progress and will be cancelled.',
      unsyncedWarning: '{count} file has not been uploaded yet. It will not be deleted but moved to a folder next to Vaultbays Drive. | {count} files have not been uploaded yet. They will not be deleted but moved to a folder next to Vaultbays Drive.',
      failedTitle: 'Unlinking failed',
      failed: 'This computer could not be unlinked from your account because the Vaultbays Drive folder could not be removed. Synchronization goes on as before and nothing was deleted; uploads that were stopped start again the next time Vaultbays Drive starts. Please try again later.\n\nDetails: {error}',
    },
    exitWithUploads: {
      title: 'Uploads in progress',
      message: '{count} upload is still in progress and will be cancelled if you quit now.\n\nDo you want to quit anyway? | {count} uploads are still in progress and will be cancelled if you quit now.\n\nDo you want to quit anyway?',
    },
    quitFailed: {
      title: 'Vaultbays Drive could not quit',
      message: 'Vaultbays Drive could not be closed. Synchronization goes on; uploads that were stopped start again the next time Vaultbays Drive starts. Please try again.\n\nDetails: {error}',
    },
    syncFolderNotEmpty: {
      title: 'Sync Folder Not Empty',
      message: 'The Vaultbays Drive folder must be empty before synchronization can start. Please remove all files and folders from {path} and try again.',
    },
    dataroomSelection: {
      title: 'Confirm Dataroom Selection',
      message: 'Some of the datarooms you deselected from synchronization contain files that have not been uploaded yet. If you proceed, these files are moved to a folder next to Vaultbays Drive and synchronization for these datarooms stops.\n\nDo you want to continue?',
    },
  },
  footer: {
    versionUpdates: 'Updates for version {version}',
    poweredBy: 'Powered by Tavex',
  },
  ariaLabels: {
    info: 'Information',
    success: 'Success',
    warning: 'Warning',
    error: 'Error',
  },
  options: {
    buttons: {
      more: 'More options',
    },
    privacy: 'Privacy',
    imprint: 'Imprint',
    support: 'Support',
    terms: 'Terms of use',
  },
  systemTray: {
    quit: 'Quit',
    show: 'Show Vaultbays Drive',
    selectDatarooms: 'Manage synchronized datarooms',
    syncNow: 'Update',
  },
  fileTransferCenter: {
    ariaLabels: {
      progress: 'Upload progress',
      abortButton: 'Cancel upload',
    },
  },
}

export type MessageSchema = typeof en
export default en
