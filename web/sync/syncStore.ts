// The engine's phase, the transitions the phases allow, and the one fact kept
// across runs: whether a first synchronisation has ever completed.

import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

export enum SyncState {
  IDLE = 'idle',
  API_SYNC_IN_PROGRESS = 'apiSyncInProgress',
  DB_RESTORE_IN_PROGRESS = 'dbRestoreInProgress',
  SYNCED = 'synced',
  SYNC_IN_PROGRESS = 'syncInProgress',
}

export const allowedSyncTransitions: Readonly<Record<SyncState, readonly SyncState[]>> = {
  [SyncState.IDLE]: [SyncState.IDLE, SyncState.API_SYNC_IN_PROGRESS, SyncState.DB_RESTORE_IN_PROGRESS],
  [SyncState.API_SYNC_IN_PROGRESS]: [SyncState.SYNCED, SyncState.IDLE],
  [SyncState.DB_RESTORE_IN_PROGRESS]: [SyncState.SYNCED, SyncState.IDLE],
  [SyncState.SYNCED]: [SyncState.SYNC_IN_PROGRESS, SyncState.IDLE],
  [SyncState.SYNC_IN_PROGRESS]: [SyncState.SYNCED, SyncState.IDLE],
}

export class InvalidSyncStateTransitionError extends Error {
  constructor(
    readonly from: SyncState,
    readonly to: SyncState,
  ) {
    super(`Invalid sync state transition: ${from} \u2192 ${to}`)
    this.name = 'InvalidSyncStateTransitionError'
  }
}

export const useSyncStore = defineStore(
  'sync',
  () => {
    // Kept inside: outside the store the phase and the time are read-only.
    const state = ref<SyncState>(SyncState.IDLE)
    const lastSync = ref<Date | null>(null)
    // The failure of the last reconciliation pass; stays until a pass succeeds.
    const lastError = ref<Error | null>(null)
    const persistedHasFirstSync = ref(false)

    const syncState = computed(() => state.value)
    const lastSyncTime = computed(() => lastSync.value)
    const lastSyncError = computed(() => lastError.value)
    const isRunning = computed(() => state.value !== SyncState.IDLE)
    const isSyncing = computed(
      () =>
        state.value === SyncState.API_SYNC_IN_PROGRESS ||
        state.value === SyncState.DB_RESTORE_IN_PROGRESS ||
        state.value === SyncState.SYNC_IN_PROGRESS,
    )
    const isSynced = computed(() => state.value === SyncState.SYNCED)
    const isInitialSyncInProgress = computed(
      () => state.value === SyncState.API_SYNC_IN_PROGRESS || state.value === SyncState.DB_RESTORE_IN_PROGRESS,
    )

    function transition(to: SyncState): void {
      const from = state.value
      if (!allowedSyncTransitions[from].includes(to)) throw new InvalidSyncStateTransitionError(from, to)
      state.value = to
    }

    function reset(): void {
      transition(SyncState.IDLE)
      persistedHasFirstSync.value = false
      lastError.value = null
    }

    function setApiSyncInProgress(): void {
      if (persistedHasFirstSync.value)
        throw new Error('Cannot start API sync when a previous sync exists \u2014 use setDbRestoreInProgress')
      transition(SyncState.API_SYNC_IN_PROGRESS)
    }

    function setDbRestoreInProgress(): void {
      if (!persistedHasFirstSync.value) throw new Error('Cannot restore from DB without a completed previous sync')
      transition(SyncState.DB_RESTORE_IN_PROGRESS)
    }

    /** A pass or the initial listing succeeded: the time is stamped and an earlier failure forgotten. */
    function setSynced(): void {
      transition(SyncState.SYNCED)
      lastSync.value = new Date()
      lastError.value = null
      persistedHasFirstSync.value = true
    }

    /** A pass failed: back to synced, with the last success time kept and the failure shown. */
    function setSyncFailed(error: Error): void {
      transition(SyncState.SYNCED)
      lastError.value = error
    }

    function setSyncInProgress(): void {
      transition(SyncState.SYNC_IN_PROGRESS)
    }

    return {
      persistedHasFirstSync,
      syncState,
      lastSyncTime,
      lastSyncError,
      isRunning,
      isSyncing,
      isSynced,
      isInitialSyncInProgress,
      reset,
      setApiSyncInProgress,
      setDbRestoreInProgress,
      setSynced,
      setSyncFailed,
      setSyncInProgress,
    }
  },
  { persist: { pick: ['persistedHasFirstSync'] } },
)

export type SyncStore = ReturnType<typeof useSyncStore>

/**
 * The store once its persisted flag is loaded: the choice between a first and a
 * later start must not read the initial `false` of a store still loading.
 */
export async function loadSyncStore(): Promise<SyncStore> {
  const store = useSyncStore()
  await store.$start()
  return store
}

let captured: SyncStore | null = null

/** Keeps the store the last `startSync` ran with, for handlers that run outside a component. */
export function captureSyncStore(store: SyncStore): void {
  captured = store
}

/** The store captured by the last `startSync`, or null before the first. */
export function capturedSyncStore(): SyncStore | null {
  return captured
}
