// A console entry into the engine, for diagnosing a machine from the web view's
// developer tools and for the end-to-end tests: it starts the engine the way the
// main page will (the signed-in token, the data-room selection, `startSync`)
// while no screen does yet. It adds no reach: the page's script already holds
// the stores, the client and the bridge.

import { getTokenLayer, setTokenLayer, type HttpRequest } from '../api'
import { useAuthStore } from '../auth/authStore'
import { useDataroomSelectionStore } from '../datarooms/selectionStore'
import { errorText, nodeRepository } from '../nodedb'
import { downloadStallLimit, lastDownloadTiming, setDownloadStallLimit, type DownloadTiming } from './download'
import { startSync } from './startup'
import { loadSyncStore } from './syncStore'
import { openTaskIds } from './tasks'

export type SyncDiagnosticAnswer = { ok: true } | { ok: false; error: string }

export interface SyncDiagnostics {
  /** Starts the engine as the main page will; answers the failure's text instead of failing. */
  start(): Promise<SyncDiagnosticAnswer>
  setDownloadStallLimit(ms: number): number
  openTasks(): string[]
  /** Where the time of the last completed download went. */
  lastDownloadTiming(): DownloadTiming | null
}

declare global {
  interface Window {
    __vaultbaysSync?: SyncDiagnostics
  }
}

// The stored token as bearer, while the sign-in has attached no layer of its own.
function attachStoredToken(): void {
  if (getTokenLayer()) return
  const auth = useAuthStore()
  setTokenLayer({
    send: (request: HttpRequest, next) => {
      const token = auth.oAuthToken?.accessToken
      return next(token ? { ...request, headers: { ...request.headers, Authorization: `Bearer ${token}` } } : request)
    },
  })
}

async function start(): Promise<SyncDiagnosticAnswer> {
  try {
    await useAuthStore().$start()
    await useDataroomSelectionStore().$start()
    attachStoredToken()
    const store = await loadSyncStore()
    // Before a first start the table is emptied, before a later one its temporary rows go.
    if (store.persistedHasFirstSync) await nodeRepository.removeTempNodes()
    else await nodeRepository.clearAllNodes()
    await startSync(store.persistedHasFirstSync)
    return { ok: true }
  } catch (error) {
    return { ok: false, error: errorText(error) }
  }
}

export function exposeSyncDiagnostics(): void {
  window.__vaultbaysSync = {
    start,
    setDownloadStallLimit: (ms) => {
      setDownloadStallLimit(ms)
      return downloadStallLimit()
    },
    openTasks: () => openTaskIds(),
    lastDownloadTiming: () => lastDownloadTiming(),
  }
}
