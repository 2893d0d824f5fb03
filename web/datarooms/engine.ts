// The synchronisation engine's services as the selection and settings screens
// use them. Services the engine does not offer yet are built here from its
// parts; when the engine exports one, its entry here becomes a re-export.

import { DatabaseManager, errorText, log, nodeRepository, type NodeRecord } from '../nodedb'
import { invoke } from '../shell/bridge'
import { NativeCommands } from '../shell/native'
import { engineDeps } from '../sync/deps'
import { beginSyncTeardown, resumeDroppedChanges, waitForSyncQueueIdle } from '../sync/queue'
import { resetInitialSyncTracker } from '../sync/initialSyncTracker'
import { startSyncTrigger, stopSyncTrigger, useSyncTrigger } from '../sync/syncTrigger'
import { cancelUpload, clearAllPausedUploads, useUploadsStore } from '../transfer'

export { removeNativeListeners } from '../sync/startup'
export { findNameCollisions } from '../sync/localNames'

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

/** "0 B", else the value in its largest whole 1024-unit with two decimals: 1536 → "1.50 KB". */
export function formatFileSize(bytes: number): string {
  if (bytes === 0) return '0 B'
  const index = Math.min(SIZE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))))
  return `${(bytes / 1024 ** index).toFixed(2)} ${SIZE_UNITS[index]}`
}

/** Uploads not yet on the server below the given data rooms or nodes. */
export function findTempNodesUnder(ids: string[]): Promise<NodeRecord[]> {
  return nodeRepository.findTempNodesUnder(ids)
}

/** Files in the synchronisation folder that the server does not have yet. */
export async function countUnsyncedFiles(): Promise<number> {
  const rooms = await nodeRepository.getDataroomNodes()
  const temps = await nodeRepository.findTempNodesUnder(rooms.map((room) => room.id))
  return temps.filter((node) => node.type === 'file').length
}

/** One reconciliation cycle now; resolves when it has run or was skipped. */
export function triggerImmediateSync(): Promise<unknown> {
  return engineDeps().triggerImmediateSync()
}

/** What the uninstall kept of the files the server does not have. */
export interface UnsyncedRecovery {
  /** Items moved out of the synchronisation folder. */
  unsyncedItems: number
  /** Where they are now; null when nothing was moved. */
  recoveryFolder: string | null
}

function recoveryOf(answer: unknown): UnsyncedRecovery {
  const record = (answer ?? {}) as { unsyncedItems?: unknown; recoveryFolder?: unknown }
  const count = typeof record.unsyncedItems === 'number' && record.unsyncedItems > 0 ? record.unsyncedItems : 0
  const folder = typeof record.recoveryFolder === 'string' && record.recoveryFolder !== '' ? record.recoveryFolder : null
  return { unsyncedItems: folder ? count : 0, recoveryFolder: folder }
}

export const TEARDOWN_QUEUE_WAIT_MS = 5000

/**
 * A teardown that could not finish (the uninstall or the quit failed) gives the
 * synchronisation back: actions run again, and the periodic reconciliation starts
 * again when `trigger` (it ran before) and makes up at once for what the teardown
 * dropped. Renames, moves and deletions it dropped run now. Uploads the teardown
 * ended stay not in sync in the kit, which raises them again at its next start;
 * every change from now on is uploaded as usual.
 */
export function resumeAfterFailedTeardown(trigger: boolean): void {
  resumeDroppedChanges()
  log.warn('[teardown] The teardown did not finish; synchronisation goes on')
  if (trigger) startSyncTrigger()
  if (useSyncTrigger().isTriggerActive.value)
    engineDeps()
      .triggerImmediateSync()
      .catch((error: unknown) => log.error(`[teardown] Reconciliation after the failed teardown failed: ${errorText(error)}`))
}

/**
 * Stops the engine and removes the synchronisation root. Files the server does not
 * have are moved by the uninstall to a recovery folder beside the root, never
 * deleted; the answer says how many and where. A failed uninstall is passed on,
 * after the synchronisation has been given back (`resumeAfterFailedTeardown`).
 */
export async function teardownSync(): Promise<UnsyncedRecovery> {
  const trigger = useSyncTrigger().isTriggerActive.value
  stopSyncTrigger()
  await beginSyncTeardown()
  clearAllPausedUploads()
  // Each cancellation fails its kit task with OperationError and drops its temporary row.
  const active = useUploadsStore().inProgressUploads.map((row) => row.id)
  await Promise.allSettled(active.map((id) => cancelUpload(id)))
  await waitForSyncQueueIdle(TEARDOWN_QUEUE_WAIT_MS)
  let answer: unknown
  try {
    answer = await invoke<unknown>(NativeCommands.UNINSTALL_SYNC)
  } catch (error) {
    resumeAfterFailedTeardown(trigger)
    throw error
  }
  const recovery = recoveryOf(answer)
  resetInitialSyncTracker()
  await nodeRepository.clearAllNodes()
  await DatabaseManager.closeDb()
  return recovery
}
