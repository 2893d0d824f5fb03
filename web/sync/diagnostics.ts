// A console entry into the engine, for diagnosing a machine from the web view's
// developer tools and for the end-to-end tests: a start of the engine the way the
// main page does it (given by the page, `startEngineFromConsole` of
// `web/main/diagnostics.ts`), the stall limit, the open tasks. It adds no reach:
// the page's script already holds the stores, the client and the bridge.

import { errorText } from '../nodedb'
import { downloadStallLimit, lastDownloadTiming, setDownloadStallLimit, type DownloadTiming } from './download'
import { openTaskIds } from './tasks'

export type SyncDiagnosticAnswer = { ok: true } | { ok: false; error: string }

export interface SyncDiagnostics {
  /** Starts the engine as the main page does; answers the failure's text instead of failing. */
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

/** `start` runs the page's own start of the engine. */
export function exposeSyncDiagnostics(start: () => Promise<unknown>): void {
  window.__vaultbaysSync = {
    start: async () => {
      try {
        await start()
        return { ok: true }
      } catch (error) {
        return { ok: false, error: errorText(error) }
      }
    },
    setDownloadStallLimit: (ms) => {
      setDownloadStallLimit(ms)
      return downloadStallLimit()
    },
    openTasks: () => openTaskIds(),
    lastDownloadTiming: () => lastDownloadTiming(),
  }
}
