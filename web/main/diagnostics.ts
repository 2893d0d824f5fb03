// A console entry for the end-to-end tests and the developer tools: upload rows
// set by hand stand in for the store `uploads` while no upload road fills it.
// It adds no reach: the rows are shown and cancelled in the page only.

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
