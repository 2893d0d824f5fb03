// German messages (formal address).

import type { MessageSchema } from './en'

const de: MessageSchema = {
  pages: {
    login: {
      title: 'Anmelden',
      welcomeTitlePrefix: 'Willkommen bei',
      welcomeTitleProduct: 'Tavex Vaultbays Drive',
      welcomeSubtitle: 'Melden Sie sich mit Ihrem Tavex-Konto an, um Ihre Datenräume mit diesem Gerät zu synchronisieren.',
      waitingForServer: 'Ihre erste Synchronisation braucht den Server. Sie beginnt, sobald der Server wieder erreichbar ist.',
      buttons: {
        signIn: 'Anmelden',
      },
      errorTitles: {
        default: 'Anmeldung fehlgeschlagen',
        missingRole: 'Konto nicht berechtigt',
        sessionExpired: 'Sitzung abgelaufen',
        queryDataroomsError: 'Verbindungsproblem beim Laden der Datenräume',
        serverUrlInvalid: 'Ungültige Serveradresse',
        connectionIssues: 'Verbindungsproblem',
      },
      errors: {
        default: 'Verbindung zum Server fehlgeschlagen',
        missingRole: 'Ihr Konto hat nicht die erforderliche Rolle, um Vaultbays Drive zu nutzen',
        sessionExpired: 'Ihre Sitzung ist abgelaufen. Bitte melden Sie sich erneut mit Ihrem Konto {username} an.',
        userMismatch: 'Sie haben sich mit einem anderen Konto angemeldet. Um Inkonsistenzen zu vermeiden, wurde die Synchronisation beendet und Sie wurden abgemeldet.',
        queryDataroomsError: 'Beim Laden Ihrer Datenräume ist ein Fehler aufgetreten. Bitte melden Sie sich erneut an, um es noch einmal zu versuchen.',
        serverUrlInvalid: 'Die Adresse des Tavex server fehlt oder ist ungültig. Bitte installieren Sie Vaultbays Drive mit einer gültigen Serveradresse neu oder wenden Sie sich an Ihren Administrator.',
        connectionIssues: 'Ihr Tavex server war nicht erreichbar. Bitte prüfen Sie Ihre Internetverbindung und ob die Serveradresse korrekt ist, oder wenden Sie sich an Ihren Administrator.',
      },
      warningTitles: {
        userMismatch: 'Kontowechsel',
      },
      warnings: {
        userMismatch: 'Sie haben sich mit einem anderen Konto angemeldet. Um Inkonsistenzen zu vermeiden, wird das bisherige Konto getrennt.',
      },
    },
    uploads: {
      title: 'Uploads',
      noUploads: 'Keine Uploads',
      retryBadge: 'Versuch {current}/{max}',
      retryingBadge: 'Wird wiederholt {current}/{max}',
      status: {
        queued: 'In Warteschlange',
        uploading: 'Wird hochgeladen',
        paused: 'Pausiert · wartet auf Verbindung',
        completed: 'Abgeschlossen',
        failed: 'Fehlgeschlagen',
        cancelled: 'Abgebrochen',
      },
      errors: {
        genericFailure: 'Der Upload der Datei ist fehlgeschlagen. Bitte versuchen Sie es erneut.',
        mimeTypeBlocked: 'Dateityp gesperrt',
        userStorageQuotaExceeded: 'Maximaler Benutzerspeicher erreicht',
        fileNameInvalid: 'Dateiname enthält ungültige Zeichen',
        dataroomDoesNotExist: 'Der Datenraum existiert nicht mehr.',
        folderDoesNotExist: 'Der Zielordner existiert nicht mehr.',
        userHasNoAccess: 'Sie haben keinen Zugriff auf den Datenraum.',
        couldNotRegisterFileWithThisSize: 'Die Datei konnte mit dieser Größe nicht registriert werden.',
        userIsNotAuthorizedToRegisterFile: 'Sie sind nicht berechtigt, diese Datei zu registrieren.',
        fileVersionError: 'Die Dateiversion ist nicht korrekt.',
        superseded: 'Durch eine neuere Version der Datei ersetzt',
      },
    },
    settings: {
      title: 'Einstellungen',
      tabs: {
        datarooms: 'Datenräume',
        account: 'Konto',
        help: 'Hilfe',
      },
      account: {
        title: 'Ihr Konto',
        description: 'Dieses Gerät ist mit folgendem Konto verbunden.',
        emailLabel: 'E-Mail',
        serverLabel: 'Server',
        unlink: 'Konto trennen',
        unlinkInProgress: 'Konto wird getrennt …',
        unsyncedMoved: '{count} Element war noch nicht hochgeladen. Es wurde nach {folder} verschoben. | {count} Elemente waren noch nicht hochgeladen. Sie wurden nach {folder} verschoben.',
      },
      help: {
        title: 'Hilfe',
        links: {
          imprint: 'Impressum',
          privacy: 'Datenschutzerklärung',
          support: 'Support',
        },
      },
    },
    main: {
      title: 'Vaultbays Drive',
      buttons: {
        startSync: 'Synchronisation starten',
        syncNow: 'Aktualisieren',
        showFileExplorer: 'Im Dateimanager anzeigen',
        settings: 'Einstellungen',
        openDrive: 'Ordner öffnen',
        webVersion: 'Webversion',
      },
      syncStatus: {
        generalError: 'Synchronisationsfehler',
        initialSyncInProgress: 'Ihre Dateien werden eingerichtet. Dies kann einen Moment dauern …',
        serverAwayRetrying: 'Der Server ist nicht erreichbar. Es wird erneut versucht …',
        unauthenticated: 'Nicht angemeldet',
        loggedIn: 'Angemeldet',
        synced: 'Synchronisiert',
        syncInProgress: 'Wird synchronisiert …',
      },
      uploadHeader: {
        filesUploading: '{count} Datei wird hochgeladen | {count} Dateien werden hochgeladen',
        dataRemaining: 'Noch {size}',
        lastUpdated: 'Zuletzt aktualisiert {time}',
        upToDate: 'Ihre Dateien sind auf dem neuesten Stand',
        uploadsFailed: 'Fehler beim Hochladen von Dateien',
        uploadsFailedSubText: 'Bitte versuchen Sie es erneut',
        syncFailedUnreachable: 'Der Server war nicht erreichbar',
        syncFailedServer: 'Der Server hat mit einem Fehler geantwortet',
        syncFailedNoAccess: 'Der Server hat den Zugriff verweigert',
        syncFailedOther: 'Ihre Dateien konnten nicht mit dem Server abgeglichen werden',
        waitingForSpace: '{count} Änderung wartet auf freien Speicherplatz | {count} Änderungen warten auf freien Speicherplatz',
        waitingForSpaceSubText: 'Gesendet, sobald auf dem Datenträger wieder Platz ist',
        changesPending: '{count} Änderung wird noch an den Server gesendet | {count} Änderungen werden noch an den Server gesendet',
        changesPendingSubText: 'Lassen Sie Vaultbays Drive laufen, bis alles gesendet ist',
        notOnServer: '{count} Element ist nicht auf dem Server | {count} Elemente sind nicht auf dem Server',
        notOnServerSubText: 'Erneutes Senden bei der nächsten Aktualisierung',
      },
    },
    dataroomSelection: {
      title: 'Datenräume auswählen',
      description: 'Nur ausgewählte Datenräume werden auf diesem Gerät synchronisiert und angezeigt. Auf nicht ausgewählte Datenräume können Sie weiterhin unter {url} zugreifen.',
      searchPlaceholder: 'Datenräume durchsuchen',
      noResults: 'Keine Datenräume entsprechen Ihrer Suche.',
      empty: 'Keine Datenräume verfügbar.',
      tooltip: {
        encrypted: 'Dieser Datenraum ist verschlüsselt und kann nicht synchronisiert werden.',
      },
      collision: {
        tooltip: 'Ein anderer ausgewählter Datenraum hat denselben Namen. Damit die Ordnernamen auf diesem Gerät eindeutig bleiben, wird einer von beiden umbenannt.',
      },
      publicLink: {
        iconLabel: 'Über öffentlichen Link geteilt',
        tooltip: 'Dieser Datenraum ist über einen öffentlichen Link geteilt. Jede Person mit dem Link kann auf seine Inhalte zugreifen.',
      },
      selection: {
        name: 'Name',
        size: 'Größe',
      },
      buttons: {
        confirm: 'Bestätigen',
        cancel: 'Abbrechen',
      },
      errors: {
        saveFailedTitle: 'Fehler beim Speichern der Auswahl',
        saveFailedText: 'Beim Speichern Ihrer Datenraumauswahl ist ein Fehler aufgetreten. Bitte versuchen Sie es erneut.',
        loadFailedTitle: 'Fehler beim Laden der Datenräume',
        loadFailedText: 'Beim Laden Ihrer Datenräume ist ein Fehler aufgetreten. Bitte versuchen Sie es erneut.',
      },
    },
    serverConnectionError: {
      errorTitle: 'Verbindungsproblem',
      errorText: 'Ihr Tavex server ist derzeit nicht erreichbar. Bitte prüfen Sie Ihre Internetverbindung. Die Synchronisation wird automatisch fortgesetzt, sobald die Verbindung wiederhergestellt ist.',
    },
    startSyncError: {
      warningTitle: 'Synchronisationsordner nicht leer',
      warningText: 'Bevor die Synchronisation beginnt, muss der Ordner Vaultbays Drive leer sein. Bitte entfernen Sie alle Dateien und Ordner und versuchen Sie es erneut.',
      folderPath: 'Speicherort des Ordners',
      syncDeleteExplanation: 'Verschieben oder löschen Sie alle Dateien und Ordner im Ordner Vaultbays Drive.',
      syncStartExplanation: 'Wählen Sie anschließend erneut „Synchronisation starten“.',
      workaroundText: 'Wenn Sie diese Dateien behalten möchten, verschieben Sie sie zuerst an einen anderen Ort. Sobald die Synchronisation läuft, können Sie sie zurück in den Ordner Vaultbays Drive verschieben; sie werden dann hochgeladen.',
    },
  },
  notification: {
    types: {
      error: 'Fehler',
      info: 'Info',
      warning: 'Warnung',
      success: 'Erfolg',
    },
    info: {
      delete_item: {
        conflict: 'Das Element „{name}“ ({itemType}) kann wegen Konflikten mit Änderungen auf dem Server nicht gelöscht werden. Bitte synchronisieren Sie erneut, um die Konflikte zu lösen.',
        default: 'Das Element kann nicht gelöscht werden.',
      },
      move_item: {
        file: 'Die Datei wurde vom System umbenannt. Bitte synchronisieren Sie erneut, um Konflikte zu vermeiden.',
        folder: 'Der Ordner wurde vom System umbenannt. Bitte synchronisieren Sie erneut, um Konflikte zu vermeiden.',
        default: 'Das Element wurde vom System umbenannt. Bitte synchronisieren Sie erneut, um Konflikte zu vermeiden.',
      },
      path_too_long: {
        summary: '{count} Element(e) nicht synchronisiert: Der Pfad überschreitet die Windows-Pfadlängengrenze von 260 Zeichen. Bitte kürzen Sie die Namen übergeordneter Ordner oder verschieben Sie die Elemente näher an den Ordner Vaultbays root.',
      },
      server_name_unsupported: {
        summary: '{count} Element auf dem Server wurde nicht synchronisiert, weil sein Name auf diesem Computer nicht verwendet werden kann (zum Beispiel „..“, ein Name mit „/“, „\\“ oder Steuerzeichen, ein Name über 255 Byte oder einer, der sich von einem anderen im selben Ordner nur in Groß- und Kleinschreibung unterscheidet). Benennen Sie es in der Web-App um, damit es synchronisiert wird. | {count} Elemente auf dem Server wurden nicht synchronisiert, weil ihre Namen auf diesem Computer nicht verwendet werden können (zum Beispiel „..“, ein Name mit „/“, „\\“ oder Steuerzeichen, ein Name über 255 Byte oder einer, der sich von einem anderen im selben Ordner nur in Groß- und Kleinschreibung unterscheidet). Benennen Sie sie in der Web-App um, damit sie synchronisiert werden.',
      },
      dataroom_name_conflict: {
        summary: 'Ein Datenraum mit dem Namen „{name}“ ist bereits vorhanden. Um einen Namenskonflikt zu vermeiden, wurde der neue Datenraum als „{uniqueName}“ hinzugefügt.',
      },
      move_name_conflict: {
        summary: '„{name}“ ist bereits vorhanden. Die Datei wurde stattdessen als „{conflictName}“ verschoben. Dieser Konflikt wird bei der nächsten Synchronisation automatisch gelöst.',
      },
      public_dataroom_upload: {
        summary: 'Sie laden Dateien in den Datenraum „{name}“ hoch. Er ist über einen öffentlichen Link geteilt, daher kann jede Person mit dem Link auf die hochgeladenen Inhalte zugreifen.',
      },
    },
    error: {
      move_item: {
        dataroom: 'Datenräume können nicht verschoben werden.',
        file: 'Die Datei kann nicht verschoben werden',
        folder: 'Der Ordner kann nicht verschoben werden',
        not_synced: 'Nicht synchronisierte Elemente können nicht verschoben werden.',
        newParentDeleted: 'Der Zielordner existiert nicht mehr. Er wurde auf dem Server gelöscht, bevor das Verschieben abgeschlossen werden konnte.',
        itemDeleted: 'Das Element, das Sie verschieben möchten, wurde auf dem Server gelöscht, bevor das Verschieben abgeschlossen werden konnte.',
        default: 'Das Element kann nicht verschoben werden.',
      },
      delete_item: {
        dataroom: 'Datenräume können nur in der Web-App gelöscht werden. Der Datenraum „{name}“ wird bei der nächsten Synchronisation wiederhergestellt.',
        default: 'Das Element kann nicht gelöscht werden.',
      },
      update_item: {
        default: 'Das Element konnte nicht aktualisiert werden.',
      },
      rename_item: {
        dataroom: 'Datenräume können nur in der Web-App umbenannt werden. Bitte benennen Sie den Datenraum „{name}“ in der Web-App um.',
        not_synced: 'Ein nicht synchronisiertes Element ({itemType}) kann nicht umbenannt werden. Die Umbenennung wurde nur in Ihrem Dateisystem vorgenommen.',
        conflict: 'Das Element „{name}“ ({itemType}) kann wegen Konflikten mit Änderungen auf dem Server nicht umbenannt werden. Bitte synchronisieren Sie erneut, um die Konflikte zu lösen.',
        default: 'Das Element konnte nicht umbenannt werden.',
      },
      create_folder: {
        dataroom: 'Ordner auf der obersten Ebene können nicht synchronisiert werden. Bitte erstellen Sie den Datenraum „{name}“ in der Web-App.',
        default: 'Der Ordner kann nicht erstellt werden.',
      },
      create_file: {
        dataroom: 'Auf der Ebene der Datenräume können keine Dateien erstellt werden. Verschieben Sie die Datei „{name}“ zurück auf Ihr lokales System, um Datenverlust zu vermeiden.',
        default: 'Die Datei kann nicht erstellt werden.',
      },
    },
    sync: {
      notAuthenticated: 'Sie sind nicht angemeldet. Bitte melden Sie sich an, um die Synchronisation zu starten.',
    },
    kept: {
      localChanges: {
        title: 'Lokale Änderungen behalten',
        body: '„{name}“ wurde auf dem Server entfernt oder ersetzt, aber {count} lokale Änderung darin ist noch nicht hochgeladen. Das Element bleibt auf Ihrem Computer, und die Änderung wird hochgeladen. | „{name}“ wurde auf dem Server entfernt oder ersetzt, aber {count} lokale Änderungen darin sind noch nicht hochgeladen. Das Element bleibt auf Ihrem Computer, und die Änderungen werden hochgeladen.',
      },
      dataroomMoved: {
        title: 'Nicht hochgeladene Dateien behalten',
        body: 'Sie können den Datenraum „{name}“ nicht mehr bearbeiten. {count} Element, das noch nicht hochgeladen war, wurde nach {folder} verschoben. | Sie können den Datenraum „{name}“ nicht mehr bearbeiten. {count} Elemente, die noch nicht hochgeladen waren, wurden nach {folder} verschoben.',
      },
      dataroomLeft: {
        title: 'Nicht hochgeladene Dateien behalten',
        body: 'Sie können den Datenraum „{name}“ nicht mehr bearbeiten. {count} Element, das noch nicht hochgeladen war, konnte nicht verschoben werden und bleibt im Ordner des Datenraums; nichts wurde gelöscht. | Sie können den Datenraum „{name}“ nicht mehr bearbeiten. {count} Elemente, die noch nicht hochgeladen waren, konnten nicht verschoben werden und bleiben im Ordner des Datenraums; nichts wurde gelöscht.',
      },
      dataroomDeselectedMoved: {
        title: 'Nicht hochgeladene Dateien behalten',
        body: 'Der Datenraum „{name}“ wird auf diesem Computer nicht mehr synchronisiert. {count} Element, das noch nicht hochgeladen war, wurde nach {folder} verschoben. | Der Datenraum „{name}“ wird auf diesem Computer nicht mehr synchronisiert. {count} Elemente, die noch nicht hochgeladen waren, wurden nach {folder} verschoben.',
      },
      dataroomDeselectedLeft: {
        title: 'Nicht hochgeladene Dateien behalten',
        body: 'Der Datenraum „{name}“ bleibt vorerst auf diesem Computer: {count} Element, das noch nicht hochgeladen war, konnte nicht daraus verschoben werden. Nichts wurde gelöscht. | Der Datenraum „{name}“ bleibt vorerst auf diesem Computer: {count} Elemente, die noch nicht hochgeladen waren, konnten nicht daraus verschoben werden. Nichts wurde gelöscht.',
      },
      diskFull: {
        title: 'Datenträger voll',
        body: 'Der Datenträger ist voll, daher konnten Ihre letzten Änderungen noch nicht erfasst werden. Sie bleiben erhalten und werden hochgeladen, sobald wieder Platz ist.',
      },
    },
  },
  dialog: {
    ok: 'OK',
    cancel: 'Abbrechen',
    stopSync: {
      title_unlink: 'Trennen des Kontos bestätigen',
      title_exit: 'Beenden bestätigen',
      message: 'Wenn Sie fortfahren, sind alle lokal synchronisierten Dateien in Vaultbays Drive nicht mehr lokal verfügbar. Dies gilt auch für alle „nicht synchronisierten“ Dateien und Ordner sowie für solche, die als „immer heruntergeladen“ markiert sind. Dateien, deren Upload noch nicht abgeschlossen ist, haben keine Kopie auf dem Server; sie werden in einen Ordner neben Vaultbays Drive verschoben.\n\nMöchten Sie fortfahren?',
      uploadsWarning: '{count} Upload läuft noch und wird abgebrochen. | {count} Uploads laufen noch und werden abgebrochen.',
      unsyncedWarning: '{count} Datei ist noch nicht hochgeladen. Sie wird nicht gelöscht, sondern in einen Ordner neben Vaultbays Drive verschoben. | {count} Dateien sind noch nicht hochgeladen. Sie werden nicht gelöscht, sondern in einen Ordner neben Vaultbays Drive verschoben.',
      failedTitle: 'Trennen fehlgeschlagen',
      failed: 'Dieser Computer konnte nicht von Ihrem Konto getrennt werden, weil der Ordner Vaultbays Drive nicht entfernt werden konnte. Die Synchronisation läuft wie bisher weiter, und nichts wurde gelöscht; abgebrochene Uploads starten beim nächsten Start von Vaultbays Drive erneut. Bitte versuchen Sie es später noch einmal.\n\nDetails: {error}',
    },
    exitWithUploads: {
      title: 'Laufende Uploads',
      message: '{count} Upload läuft noch und wird abgebrochen, wenn Sie jetzt beenden.\n\nMöchten Sie trotzdem beenden? | {count} Uploads laufen noch und werden abgebrochen, wenn Sie jetzt beenden.\n\nMöchten Sie trotzdem beenden?',
    },
    quitFailed: {
      title: 'Vaultbays Drive konnte nicht beendet werden',
      message: 'Vaultbays Drive konnte nicht geschlossen werden. Die Synchronisation läuft weiter; abgebrochene Uploads starten beim nächsten Start von Vaultbays Drive erneut. Bitte versuchen Sie es noch einmal.\n\nDetails: {error}',
    },
    syncFolderNotEmpty: {
      title: 'Synchronisationsordner nicht leer',
      message: 'Der Ordner Vaultbays Drive muss leer sein, bevor die Synchronisation starten kann. Bitte entfernen Sie alle Dateien und Ordner aus {path} und versuchen Sie es erneut.',
    },
    dataroomSelection: {
      title: 'Datenraumauswahl bestätigen',
      message: 'Einige der Datenräume, die Sie von der Synchronisation ausgenommen haben, enthalten Dateien, die noch nicht hochgeladen sind. Wenn Sie fortfahren, werden diese Dateien in einen Ordner neben Vaultbays Drive verschoben und die Synchronisation dieser Datenräume wird beendet.\n\nMöchten Sie fortfahren?',
    },
  },
  footer: {
    versionUpdates: 'Updates für Version {version}',
    poweredBy: 'Bereitgestellt von Tavex',
  },
  ariaLabels: {
    info: 'Information',
    success: 'Erfolg',
    warning: 'Warnung',
    error: 'Fehler',
  },
  options: {
    buttons: {
      more: 'Weitere Optionen',
    },
    privacy: 'Datenschutz',
    imprint: 'Impressum',
    support: 'Support',
    terms: 'Nutzungsbedingungen',
  },
  systemTray: {
    quit: 'Beenden',
    show: 'Vaultbays Drive anzeigen',
    selectDatarooms: 'Synchronisierte Datenräume verwalten',
    syncNow: 'Aktualisieren',
  },
  fileTransferCenter: {
    ariaLabels: {
      progress: 'Upload-Fortschritt',
      abortButton: 'Upload abbrechen',
    },
  },
}

export default de
