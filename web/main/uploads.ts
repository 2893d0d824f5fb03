// The store `uploads` as the main page, its header and the quit flow read it,
// and the upload services they call. The store itself belongs to the engine's
// upload road; until it is connected here, an empty store stands in, so the
// screens need no change when it lands (`configureUploads`).

import { reactive } from 'vue'
import { engineDeps } from '../sync/deps'
import {
  startUploadResumeWatcher as engineStartUploadResumeWatcher,
  useUploadsStore as useEngineUploadsStore,
} from '../transfer/uploadsStore'

export type UploadStatus = 'queued' | 'uploading' | 'paused' | 'completed' | 'failed' | 'cancelled'

/** One row of the store, keyed by its kit task id. */
export interface UploadRow {
  id: string
  nodeId?: string
  fileName: string
  fileSize: number
  parentId?: string
  status: UploadStatus
  queuedAt: number | Date
  startedAt?: number | Date | null
  completedAt?: number | Date | null
  bytesUploaded: number
  progress: number
  attempt: number
  partRetry: number
  error?: string | null
  errorCode?: string | null
}

/** The store's derived values and the one operation the screens use. */
export interface UploadsStoreView {
  readonly sortedUploads: readonly UploadRow[]
  readonly hasActiveUploads: boolean
  readonly inProgressUploads: readonly UploadRow[]
  readonly inProgressCount: number
  readonly failedUploads: readonly UploadRow[]
  readonly overallProgress: number
  readonly remainingBytes: number
  reset(): void
}

export interface UploadServices {
  /** The store `uploads` (reactive), as the quit flow reads it: always the current state. */
  store(): UploadsStoreView
  /** The store as the screens show it, taken a few times a second; the store itself when absent. */
  shown?(): UploadsStoreView
  /** Resolves when done and never fails. */
  cancelUpload(taskId: string): Promise<void>
  /** Installs the resume watcher once per page life. */
  startUploadResumeWatcher(): void
}


function defaults(): UploadServices {
  return {
    store: () => useEngineUploadsStore(),
    shown: () => useEngineUploadsStore().shown,
    // The engine's queue cancels through the same port, so both follow one wiring.
    cancelUpload: (taskId) => engineDeps().uploads.cancelUpload(taskId).catch(() => {}),
    startUploadResumeWatcher: () => engineStartUploadResumeWatcher(),
  }
}

const current = reactive({ services: defaults() })

export function configureUploads(overrides: Partial<UploadServices>): void {
  // A store set alone stands in for what the screens show too.
  const shown = overrides.store && !overrides.shown ? { shown: undefined } : {}
  current.services = { ...current.services, ...shown, ...overrides }
}

export function resetUploads(): void {
  current.services = defaults()
}

/** The store `uploads`; reactive also to a later `configureUploads`. */
export function useUploadsStore(): UploadsStoreView {
  return current.services.store()
}

/** What the screens show of the store `uploads`: at most a few changes a second. */
export function useShownUploads(): UploadsStoreView {
  const { shown, store } = current.services
  return shown ? shown() : store()
}

export function cancelUpload(taskId: string): Promise<void> {
  return current.services.cancelUpload(taskId)
}

export function startUploadResumeWatcher(): void {
  current.services.startUploadResumeWatcher()
}
