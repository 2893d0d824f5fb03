// What sign-in and unlinking need of the engine and the data-room selection, in
// one record. The defaults use what exists; `configureAccount` wires in the
// rest as it lands (and fakes in tests).

import { removeNativeListeners, useSyncStore } from '../sync'

export interface AccountDeps {
  /** Uploads queued, running or paused. */
  activeUploadCount(): number
  /** Files in the synchronisation folder that the server does not have yet. */
  unsyncedFileCount(): Promise<number>
  /** Stops the engine and removes the synchronisation root. */
  teardownSync(): Promise<void>
  /** Stops the engine's native event listeners. */
  removeNativeListeners(): Promise<void>
  resetSyncStore(): void
  resetUploadsStore(): void
  clearDataroomSelection(): void | Promise<void>
  /** Whether the user has completed a first data-room selection. */
  firstSelectionCompleted(): boolean
}

function defaults(): AccountDeps {
  return {
    activeUploadCount: () => 0,
    unsyncedFileCount: async () => 0,
    teardownSync: async () => removeNativeListeners(),
    removeNativeListeners: async () => removeNativeListeners(),
    resetSyncStore: () => useSyncStore().reset(),
    resetUploadsStore: () => {},
    clearDataroomSelection: () => {},
    firstSelectionCompleted: () => false,
  }
}

let current: AccountDeps = defaults()

export function accountDeps(): AccountDeps {
  return current
}

export function configureAccount(overrides: Partial<AccountDeps>): void {
  current = { ...current, ...overrides }
}

export function resetAccountDeps(): void {
  current = defaults()
}
