// The synchronisation engine's services as the selection and settings screens
// use them. Services the engine does not offer yet are built here from its
// parts; when the engine exports one, its entry here becomes a re-export.

import { DatabaseManager, nodeRepository, type NodeRecord } from '../nodedb'
import { invoke } from '../shell/bridge'
import { NativeCommands } from '../sync/native'
import { engineDeps } from '../sync/deps'
import { beginSyncTeardown, waitForSyncQueueIdle } from '../sync/queue'
import { resetInitialSyncTracker } from '../sync/initialSyncTracker'
import { stopSyncTrigger } from '../sync/syncTrigger'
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
 * Stops the engine and removes the synchronisation root. Files the server does not
 * have are moved by the uninstall to a recovery folder beside the root, never
 * deleted; the answer says how many and where. A failed uninstall is passed on.
 */
export async function teardownSync(): Promise<UnsyncedRecovery> {
  stopSyncTrigger()
  await beginSyncTeardown()
  clearAllPausedUploads()
  // Each cancellation fails its kit task with OperationError and drops its temporary row.
  const active = useUploadsStore().inProgressUploads.map((row) => row.id)
  await Promise.allSettled(active.map((id) => cancelUpload(id)))
  await waitForSyncQueueIdle(TEARDOWN_QUEUE_WAIT_MS)
  const recovery = recoveryOf(await invoke<unknown>(NativeCommands.UNINSTALL_SYNC))
  resetInitialSyncTracker()
  await nodeRepository.clearAllNodes()
  await DatabaseManager.closeDb()
  return recovery
}
