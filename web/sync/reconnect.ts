// The server answering again after the connection monitor lost it: one reconciliation
// brings what other users changed meanwhile (what waited here goes by its own road:
// paused uploads resume, held changes are taken up at the next write).

import { watch } from 'vue'
import { useConnectionStore } from '../config/connection'
import { errorText, log } from '../nodedb'
import { engineDeps } from './deps'
import { SyncState, useSyncStore } from './syncStore'

let watching = false

/** Installs the watcher once per page; the engine must be running for it to reconcile. */
export function startReconnectReconciliation(): void {
  if (watching) return
  watching = true
  const connection = useConnectionStore()
  watch(
    () => connection.status,
    (status, previous) => {
      if (status !== 'connected' || previous !== 'disconnected') return
      const state = useSyncStore().syncState
      // Not started, or in its first listing (which ends in a reconciliation of its own).
      if (state !== SyncState.SYNCED && state !== SyncState.SYNC_IN_PROGRESS) return
      log.info('[reconnect] The server answers again; reconciling once')
      Promise.resolve()
        .then(() => engineDeps().triggerImmediateSync())
        .catch((error: unknown) => log.error(`[reconnect] Reconciliation after the server came back failed: ${errorText(error)}`))
    },
  )
}

/** Test hook: the next call installs a new watcher. */
export function resetReconnectReconciliation(): void {
  watching = false
}
