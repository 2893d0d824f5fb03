// Hands the sign-in's unlinking and account switch what they need of the
// selection and the engine: the selection store and the teardown that keeps
// files the server does not have.

import { configureAccount } from '../auth'
import { countUnsyncedFiles, teardownSync, type UnsyncedRecovery } from '../datarooms/engine'
import { useDataroomSelectionStore } from '../datarooms/selectionStore'
import { useUploadsStore } from '../transfer'

let lastRecovery: UnsyncedRecovery | null = null

/** What the last teardown moved aside, once; null when it moved nothing or was already told. */
export function takeUnsyncedRecovery(): UnsyncedRecovery | null {
  const recovery = lastRecovery
  lastRecovery = null
  return recovery?.recoveryFolder ? recovery : null
}

export function connectAccountToSelection(): void {
  configureAccount({
    teardownSync: async () => {
      lastRecovery = await teardownSync()
    },
    unsyncedFileCount: countUnsyncedFiles,
    activeUploadCount: () => useUploadsStore().inProgressCount,
    resetUploadsStore: () => useUploadsStore().reset(),
    clearDataroomSelection: () => useDataroomSelectionStore().clearDataroomSelection(),
    firstSelectionCompleted: () => useDataroomSelectionStore().dataroomSelectionCompleted,
  })
}
