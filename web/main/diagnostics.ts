// Console entries for the end-to-end tests and the developer tools: upload rows
// set by hand stand in for the store `uploads` while no upload road fills it
// (they are shown and cancelled in the page only), and the engine's start as
// this page does it, for `window.__vaultbaysSync.start` while no screen asks.

import { getTokenLayer, setTokenLayer, type HttpRequest } from '../api'
import { useAuthStore } from '../auth/authStore'
import { useDataroomSelectionStore } from '../datarooms/selectionStore'
import { clearAllNodes, hasFirstSync, removeTempNodes, startSync } from './engine'
import { configureUploads } from './uploads'
import { scriptedUploads, type RowInput, type ScriptedUploads } from './testing/scriptedUploads'

export interface MainPageDiagnostics {
  /** Shows these rows in place of the store's; answers their number. */
  showUploads(rows: RowInput[]): number
  /** Task ids the page asked to cancel among the rows shown. */
  cancelledUploads(): string[]
}

declare global {
  interface Window {
    __vaultbaysMainPage?: MainPageDiagnostics
  }
}

export function exposeMainPageDiagnostics(): void {
  let scripted: ScriptedUploads | null = null
  window.__vaultbaysMainPage = {
    showUploads(rows) {
      if (!scripted) {
        scripted = scriptedUploads()
        configureUploads(scripted)
      }
      scripted.set(rows)
      return scripted.rows.length
    },
    cancelledUploads: () => [...(scripted?.cancelled ?? [])],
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

/** The signed-in token, the data-room selection, the table made ready, the wired start. */
export async function startEngineFromConsole(): Promise<void> {
  await useAuthStore().$start()
  await useDataroomSelectionStore().$start()
  attachStoredToken()
  const firstSyncDone = await hasFirstSync()
  // Before a fresh first start the table is emptied, before a later one its temporary rows go;
  // a start that joins the running synchronisation keeps both.
  await startSync(firstSyncDone, {
    beforeFreshStart: async (kind) => {
      if (kind === 'first') await clearAllNodes()
      else await removeTempNodes()
    },
  })
}
