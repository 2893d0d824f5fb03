// French messages (vous; French spacing before : ; ? and inside « »).

import type { MessageSchema } from './en'

const fr: MessageSchema = {
  pages: {
    login: {
      title: 'Connexion',
      welcomeTitlePrefix: 'Bienvenue dans',
      welcomeTitleProduct: 'Tavex Vaultbays Drive',
      welcomeSubtitle: 'Connectez-vous avec votre compte Tavex pour synchroniser vos datarooms avec cet appareil.',
      waitingForServer: 'Votre première synchronisation a besoin du serveur. Elle commence dès que le serveur est de nouveau joignable.',
      buttons: {
        signIn: 'Se connecter',
      },
      errorTitles: {
        default: 'Échec de la connexion',
        missingRole: 'Compte non autorisé',
        sessionExpired: 'Session expirée',
        queryDataroomsError: 'Problème de connexion lors du chargement des datarooms',
        serverUrlInvalid: 'Adresse du serveur non valide',
        connectionIssues: 'Problème de connexion',
      },
      errors: {
        default: 'La connexion au serveur a échoué',
        missingRole: 'Votre compte ne dispose pas du rôle requis pour utiliser Vaultbays Drive',
        sessionExpired: 'Votre session a expiré. Veuillez vous reconnecter avec votre compte {username}.',
        userMismatch: 'Vous vous êtes connecté avec un autre compte. Pour éviter les incohérences, la synchronisation a été arrêtée et vous avez été déconnecté.',
        queryDataroomsError: 'Une erreur s’est produite lors du chargement de vos datarooms. Veuillez vous reconnecter pour réessayer.',
        serverUrlInvalid: 'L’adresse du Tavex server est manquante ou non valide. Veuillez réinstaller Vaultbays Drive avec une adresse de serveur valide ou contacter votre administrateur.',
        connectionIssues: 'Impossible de joindre votre Tavex server. Veuillez vérifier votre connexion Internet et l’adresse du serveur, ou contacter votre administrateur.',
      },
      warningTitles: {
        userMismatch: 'Changement de compte',
      },
      warnings: {
        userMismatch: 'Vous vous êtes connecté avec un autre compte. Pour éviter les incohérences, le compte actuel va être dissocié.',
      },
    },
    uploads: {
      title: 'Importations',
      noUploads: 'Aucune importation',
      retryBadge: 'Tentative {current}/{max}',
      retryingBadge: 'Nouvelle tentative {current}/{max}',
      status: {
        queued: 'En attente',
        uploading: 'Importation en cours',
        paused: 'En pause · en attente de connexion',
        completed: 'Terminé',
        failed: 'Échec',
        cancelled: 'Annulé',
      },
      errors: {
        genericFailure: 'L’importation du fichier a échoué. Veuillez réessayer.',
        mimeTypeBlocked: 'Type de fichier bloqué',
        userStorageQuotaExceeded: 'Espace de stockage utilisateur maximal atteint',
        fileNameInvalid: 'Le nom du fichier contient des caractères non valides',
        dataroomDoesNotExist: 'La dataroom n’existe plus.',
        folderDoesNotExist: 'Le dossier cible n’existe plus.',
        userHasNoAccess: 'Vous n’avez pas accès à la dataroom.',
        couldNotRegisterFileWithThisSize: 'Le fichier n’a pas pu être enregistré avec cette taille.',
        userIsNotAuthorizedToRegisterFile: 'Vous n’êtes pas autorisé à enregistrer ce fichier.',
        fileVersionError: 'La version du fichier est incorrecte.',
        superseded: 'Remplacé par une version plus récente du fichier',
      },
    },
    settings: {
      title: 'Paramètres',
      tabs: {
        datarooms: 'Datarooms',
        account: 'Compte',
        help: 'Aide',
      },
      account: {
        title: 'Votre compte',
        description: 'Cet appareil est associé au compte suivant.',
        emailLabel: 'Adresse e-mail',
        serverLabel: 'Serveur',
        unlink: 'Dissocier le compte',
        unlinkInProgress: 'Dissociation du compte…',
        unsyncedMoved: '{count} élément n’avait pas encore été importé. Il a été déplacé vers {folder}. | {count} éléments n’avaient pas encore été importés. Ils ont été déplacés vers {folder}.',
      },
      help: {
        title: 'Aide',
        links: {
          imprint: 'Mentions légales',
          privacy: 'Politique de confidentialité',
          support: 'Assistance',
        },
      },
    },
    main: {
      title: 'Vaultbays Drive',
      buttons: {
        startSync: 'Démarrer la synchronisation',
        syncNow: 'Actualiser',
        showFileExplorer: 'Afficher dans le gestionnaire de fichiers',
        settings: 'Paramètres',
        openDrive: 'Ouvrir le dossier',
        webVersion: 'Version web',
      },
      syncStatus: {
        generalError: 'Erreur de synchronisation',
        initialSyncInProgress: 'Configuration de vos fichiers en cours. Cela peut prendre un moment…',
        serverAwayRetrying: 'Le serveur est injoignable. Nouvelle tentative en cours…',
        unauthenticated: 'Non connecté',
        loggedIn: 'Connecté',
        synced: 'Synchronisé',
        syncInProgress: 'Synchronisation en cours…',
      },
      uploadHeader: {
        filesUploading: '{count} fichier en cours d’importation | {count} fichiers en cours d’importation',
        dataRemaining: 'Reste\u00a0: {size}',
        lastUpdated: 'Dernière mise à jour {time}',
        upToDate: 'Vos fichiers sont à jour',
        uploadsFailed: 'Erreur lors de l’importation des fichiers',
        uploadsFailedSubText: 'Veuillez réessayer',
        syncFailedUnreachable: 'Le serveur n’a pas pu être joint',
        syncFailedServer: 'Le serveur a répondu par une erreur',
        syncFailedNoAccess: 'Le serveur a refusé l’accès',
        syncFailedOther: 'Vos fichiers n’ont pas pu être comparés avec le serveur',
        waitingForSpace: '{count} modification attend de l’espace disque | {count} modifications attendent de l’espace disque',
        waitingForSpaceSubText: 'Envoi dès que le disque aura de nouveau de la place',
        changesPending: '{count} modification reste à envoyer au serveur | {count} modifications restent à envoyer au serveur',
        changesPendingSubText: 'Laissez Vaultbays Drive ouvert jusqu’à la fin de l’envoi',
        notOnServer: '{count} élément n’est pas sur le serveur | {count} éléments ne sont pas sur le serveur',
        notOnServerSubText: 'Nouvel envoi à la prochaine actualisation',
      },
    },
    dataroomSelection: {
      title: 'Sélectionner les datarooms',
      description: 'Seules les datarooms sélectionnées seront synchronisées et affichées sur cet appareil. Vous pouvez toujours accéder aux datarooms non sélectionnées sur {url}.',
      searchPlaceholder: 'Rechercher des datarooms',
      noResults: 'Aucune dataroom ne correspond à votre recherche.',
      empty: 'Aucune dataroom disponible.',
      tooltip: {
        encrypted: 'Cette dataroom est chiffrée et ne peut pas être synchronisée.',
      },
      collision: {
        tooltip: 'Une autre dataroom sélectionnée porte le même nom. Pour que les noms de dossiers restent uniques sur cet appareil, l’une des deux sera renommée.',
      },
      publicLink: {
        iconLabel: 'Partagée via un lien public',
        tooltip: 'Cette dataroom est partagée via un lien public. Toute personne disposant du lien peut accéder à son contenu.',
      },
      selection: {
        name: 'Nom',
        size: 'Taille',
      },
      buttons: {
        confirm: 'Confirmer',
        cancel: 'Annuler',
      },
      errors: {
        saveFailedTitle: 'Erreur lors de l’enregistrement de la sélection',
        saveFailedText: 'Une erreur s’est produite lors de l’enregistrement de votre sélection de datarooms. Veuillez réessayer.',
        loadFailedTitle: 'Erreur lors du chargement des datarooms',
        loadFailedText: 'Une erreur s’est produite lors du chargement de vos datarooms. Veuillez réessayer.',
      },
    },
    serverConnectionError: {
      errorTitle: 'Problème de connexion',
      errorText: 'Impossible de joindre votre Tavex server pour le moment. Veuillez vérifier votre connexion Internet. La synchronisation reprendra automatiquement dès que la connexion sera rétablie.',
    },
    startSyncError: {
      warningTitle: 'Dossier de synchronisation non vide',
      warningText: 'Avant le début de la synchronisation, le dossier Vaultbays Drive doit être vide. Veuillez supprimer tous les fichiers et dossiers, puis réessayer.',
      folderPath: 'Emplacement du dossier',
      syncDeleteExplanation: 'Déplacez ou supprimez tous les fichiers et dossiers du dossier Vaultbays Drive.',
      syncStartExplanation: 'Sélectionnez ensuite à nouveau «\u00a0Démarrer la synchronisation\u00a0».',
      workaroundText: 'Pour conserver ces fichiers, déplacez-les d’abord vers un autre emplacement. Une fois la synchronisation lancée, vous pourrez les replacer dans le dossier Vaultbays Drive\u202f; ils seront alors importés.',
    },
  },
  notification: {
    types: {
      error: 'Erreur',
      info: 'Information',
      warning: 'Avertissement',
      success: 'Succès',
    },
    info: {
      delete_item: {
        conflict: 'L’élément «\u00a0{name}\u00a0» ({itemType}) ne peut pas être supprimé en raison de conflits avec des modifications sur le serveur. Veuillez resynchroniser pour résoudre les conflits.',
        default: 'L’élément ne peut pas être supprimé.',
      },
      move_item: {
        file: 'Le fichier a été renommé par le système. Veuillez resynchroniser pour éviter les conflits.',
        folder: 'Le dossier a été renommé par le système. Veuillez resynchroniser pour éviter les conflits.',
        default: 'L’élément a été renommé par le système. Veuillez resynchroniser pour éviter les conflits.',
      },
      path_too_long: {
        summary: 'Impossible de synchroniser {count} élément(s)\u00a0: leur chemin dépasse la limite Windows de 260 caractères pour la longueur des chemins. Veuillez raccourcir les noms des dossiers parents ou rapprocher les éléments du dossier Vaultbays root.',
      },
      server_name_unsupported: {
        summary: '{count} élément du serveur n’a pas été synchronisé, car son nom ne peut pas être utilisé sur cet ordinateur (par exemple «\u00a0..\u00a0», un nom contenant «\u00a0/\u00a0», «\u00a0\\\u00a0» ou des caractères de contrôle, un nom de plus de 255 octets, ou un nom qui ne diffère d’un autre du même dossier que par les majuscules et minuscules). Renommez-le dans l’application web pour le synchroniser. | {count} éléments du serveur n’ont pas été synchronisés, car leurs noms ne peuvent pas être utilisés sur cet ordinateur (par exemple «\u00a0..\u00a0», un nom contenant «\u00a0/\u00a0», «\u00a0\\\u00a0» ou des caractères de contrôle, un nom de plus de 255 octets, ou un nom qui ne diffère d’un autre du même dossier que par les majuscules et minuscules). Renommez-les dans l’application web pour les synchroniser.',
      },
      dataroom_name_conflict: {
        summary: 'Une dataroom nommée «\u00a0{name}\u00a0» existe déjà. Pour éviter un conflit de noms, la nouvelle dataroom a été ajoutée sous le nom «\u00a0{uniqueName}\u00a0».',
      },
      move_name_conflict: {
        summary: '«\u00a0{name}\u00a0» existe déjà. Le fichier a donc été déplacé sous le nom «\u00a0{conflictName}\u00a0». Ce conflit sera résolu automatiquement lors de la prochaine synchronisation.',
      },
      public_dataroom_upload: {
        summary: 'Vous importez des fichiers dans la dataroom «\u00a0{name}\u00a0». Elle est partagée via un lien public\u00a0: toute personne disposant du lien peut accéder au contenu importé.',
      },
    },
    error: {
      move_item: {
        dataroom: 'Les datarooms ne peuvent pas être déplacées.',
        file: 'Le fichier ne peut pas être déplacé',
        folder: 'Le dossier ne peut pas être déplacé',
        not_synced: 'Les éléments non synchronisés ne peuvent pas être déplacés.',
        newParentDeleted: 'Le dossier cible n’existe plus. Il a été supprimé sur le serveur avant la fin du déplacement.',
        itemDeleted: 'L’élément que vous essayez de déplacer a été supprimé sur le serveur avant la fin du déplacement.',
        default: 'L’élément ne peut pas être déplacé.',
      },
      delete_item: {
        dataroom: 'Les datarooms ne peuvent être supprimées que dans l’application web. La dataroom «\u00a0{name}\u00a0» sera recréée lors de la prochaine synchronisation.',
        default: 'L’élément ne peut pas être supprimé.',
      },
      update_item: {
        default: 'L’élément n’a pas pu être mis à jour.',
      },
      rename_item: {
        dataroom: 'Les datarooms ne peuvent être renommées que dans l’application web. Veuillez renommer la dataroom «\u00a0{name}\u00a0» dans l’application web.',
        not_synced: 'Un élément non synchronisé ({itemType}) ne peut pas être renommé. Le renommage n’a été effectué que dans votre système de fichiers.',
        conflict: 'L’élément «\u00a0{name}\u00a0» ({itemType}) ne peut pas être renommé en raison de conflits avec des modifications sur le serveur. Veuillez resynchroniser pour résoudre les conflits.',
        default: 'L’élément n’a pas pu être renommé.',
      },
      create_folder: {
        dataroom: 'Les dossiers situés au niveau racine ne peuvent pas être synchronisés. Veuillez créer la dataroom «\u00a0{name}\u00a0» dans l’application web.',
        default: 'Le dossier ne peut pas être créé.',
      },
      create_file: {
        dataroom: 'Impossible de créer des fichiers au niveau des datarooms. Pour éviter toute perte de données, replacez le fichier «\u00a0{name}\u00a0» sur votre système local.',
        default: 'Le fichier ne peut pas être créé.',
      },
    },
    sync: {
      notAuthenticated: 'Vous n’êtes pas connecté. Veuillez vous connecter pour démarrer la synchronisation.',
    },
    kept: {
      localChanges: {
        title: 'Modifications locales conservées',
        body: '«\u00a0{name}\u00a0» a été supprimé ou remplacé sur le serveur, mais {count} modification locale qu’il contient n’est pas encore importée. Il est conservé sur votre ordinateur et la modification sera importée. | «\u00a0{name}\u00a0» a été supprimé ou remplacé sur le serveur, mais {count} modifications locales qu’il contient ne sont pas encore importées. Il est conservé sur votre ordinateur et les modifications seront importées.',
      },
      dataroomMoved: {
        title: 'Fichiers non importés conservés',
        body: 'Vous ne pouvez plus modifier la dataroom «\u00a0{name}\u00a0». {count} élément pas encore importé a été déplacé vers {folder}. | Vous ne pouvez plus modifier la dataroom «\u00a0{name}\u00a0». {count} éléments pas encore importés ont été déplacés vers {folder}.',
      },
      dataroomLeft: {
        title: 'Fichiers non importés conservés',
        body: 'Vous ne pouvez plus modifier la dataroom «\u00a0{name}\u00a0». {count} élément pas encore importé n’a pas pu être déplacé et reste dans le dossier de la dataroom\u202f; rien n’a été supprimé. | Vous ne pouvez plus modifier la dataroom «\u00a0{name}\u00a0». {count} éléments pas encore importés n’ont pas pu être déplacés et restent dans le dossier de la dataroom\u202f; rien n’a été supprimé.',
      },
      dataroomDeselectedMoved: {
        title: 'Fichiers non importés conservés',
        body: 'La dataroom «\u00a0{name}\u00a0» n’est plus synchronisée sur cet ordinateur. {count} élément pas encore importé a été déplacé vers {folder}. | La dataroom «\u00a0{name}\u00a0» n’est plus synchronisée sur cet ordinateur. {count} éléments pas encore importés ont été déplacés vers {folder}.',
      },
      dataroomDeselectedLeft: {
        title: 'Fichiers non importés conservés',
        body: 'La dataroom «\u00a0{name}\u00a0» reste pour l’instant sur cet ordinateur\u00a0: {count} élément pas encore importé n’a pas pu en être déplacé. Rien n’a été supprimé. | La dataroom «\u00a0{name}\u00a0» reste pour l’instant sur cet ordinateur\u00a0: {count} éléments pas encore importés n’ont pas pu en être déplacés. Rien n’a été supprimé.',
      },
      diskFull: {
        title: 'Disque plein',
        body: 'Le disque est plein : vos dernières modifications n’ont pas encore pu être enregistrées. Elles sont conservées et seront envoyées dès qu’il y aura de nouveau de la place.',
      },
    },
  },
  dialog: {
    ok: 'OK',
    cancel: 'Annuler',
    stopSync: {
      title_unlink: 'Confirmer la dissociation du compte',
      title_exit: 'Confirmer la fermeture',
      message: 'Si vous continuez, tous les fichiers synchronisés localement dans Vaultbays Drive ne seront plus disponibles localement. Cela vaut également pour tous les fichiers et dossiers «\u00a0non synchronisés\u00a0» ou marqués comme «\u00a0toujours téléchargés\u00a0». Les fichiers dont l’importation n’est pas terminée n’ont aucune copie sur le serveur ; ils sont déplacés vers un dossier à côté de Vaultbays Drive.\n\nVoulez-vous continuer\u202f?',
      uploadsWarning: '{count} importation est encore en cours et sera annulée. | {count} importations sont encore en cours et seront annulées.',
      unsyncedWarning: '{count} fichier n’a pas encore été importé. Il ne sera pas supprimé mais déplacé vers un dossier à côté de Vaultbays Drive. | {count} fichiers n’ont pas encore été importés. Ils ne seront pas supprimés mais déplacés vers un dossier à côté de Vaultbays Drive.',
      failedTitle: 'Échec de la dissociation',
      failed: 'Cet ordinateur n’a pas pu être dissocié de votre compte, car le dossier Vaultbays Drive n’a pas pu être supprimé. La synchronisation continue comme avant et rien n’a été supprimé\u202f; les importations interrompues reprendront au prochain démarrage de Vaultbays Drive. Veuillez réessayer plus tard.\n\nDétails\u00a0: {error}',
    },
    exitWithUploads: {
      title: 'Importations en cours',
      message: '{count} importation est encore en cours et sera annulée si vous quittez maintenant.\n\nVoulez-vous quitter quand même\u202f? | {count} importations sont encore en cours et seront annulées si vous quittez maintenant.\n\nVoulez-vous quitter quand même\u202f?',
    },
    quitFailed: {
      title: 'Impossible de quitter Vaultbays Drive',
      message: 'Vaultbays Drive n’a pas pu être fermé. La synchronisation continue\u202f; les importations interrompues reprendront au prochain démarrage de Vaultbays Drive. Veuillez réessayer.\n\nDétails\u00a0: {error}',
    },
    syncFolderNotEmpty: {
      title: 'Dossier de synchronisation non vide',
      message: 'Le dossier Vaultbays Drive doit être vide avant que la synchronisation puisse démarrer. Veuillez supprimer tous les fichiers et dossiers de {path}, puis réessayer.',
    },
    dataroomSelection: {
      title: 'Confirmer la sélection des datarooms',
      message: 'Certaines des datarooms que vous avez retirées de la synchronisation contiennent des fichiers pas encore importés. Si vous continuez, ces fichiers seront déplacés vers un dossier à côté de Vaultbays Drive et la synchronisation de ces datarooms sera arrêtée.\n\nVoulez-vous continuer\u202f?',
    },
  },
  footer: {
    versionUpdates: 'Mises à jour de la version {version}',
    poweredBy: 'Fourni par Tavex',
  },
  ariaLabels: {
    info: 'Information',
    success: 'Succès',
    warning: 'Avertissement',
    error: 'Erreur',
  },
  options: {
    buttons: {
      more: 'Plus d’options',
    },
    privacy: 'Confidentialité',
    imprint: 'Mentions légales',
    support: 'Assistance',
    terms: 'Conditions d’utilisation',
  },
  systemTray: {
    quit: 'Quitter',
    show: 'Afficher Vaultbays Drive',
    selectDatarooms: 'Gérer les datarooms synchronisées',
    syncNow: 'Actualiser',
  },
  fileTransferCenter: {
    ariaLabels: {
      progress: 'Progression de l’importation',
      abortButton: 'Annuler l’importation',
    },
  },
}

export default fr
