// Upload rows set by hand, in place of the store `uploads`: for the screens'
// tests and for the end-to-end tests while no upload road fills the store.

import { computed, reactive } from 'vue'
import type { UploadRow, UploadServices, UploadStatus, UploadsStoreView } from '../uploads'

const IN_PROGRESS: readonly UploadStatus[] = ['queued', 'uploading', 'paused']
const ORDER: readonly UploadStatus[] = ['uploading', 'paused', 'queued', 'failed', 'cancelled', 'completed']

export type RowInput = Partial<UploadRow> & Pick<UploadRow, 'id' | 'status'>

export function uploadRow(input: RowInput): UploadRow {
  return {
    fileName: `${input.id}.bin`,
    fileSize: 1000,
    queuedAt: 0,
    bytesUploaded: 0,
    progress: 0,
    attempt: 1,
    partRetry: 0,
    ...input,
  }
}

export interface ScriptedUploads extends UploadServices {
  rows: UploadRow[]
  cancelled: string[]
  set(rows: RowInput[]): void
}

/** Every row counts as one batch; cancelling an in-progress row marks it cancelled. */
export function scriptedUploads(initial: RowInput[] = []): ScriptedUploads {
  const state = reactive({ rows: initial.map(uploadRow), cancelled: [] as string[] })
  const inProgress = computed(() => state.rows.filter((r) => IN_PROGRESS.includes(r.status)))
  const done = (r: UploadRow) => (IN_PROGRESS.includes(r.status) ? r.bytesUploaded : r.fileSize)
  const total = computed(() => state.rows.reduce((sum, r) => sum + r.fileSize, 0))
  const store: UploadsStoreView = reactive({
    sortedUploads: computed(() =>
      [...state.rows]
        .sort((a, b) => ORDER.indexOf(a.status) - ORDER.indexOf(b.status) || Number(b.queuedAt) - Number(a.queuedAt))
        .slice(0, 50),
    ),
    hasActiveUploads: computed(() => inProgress.value.length > 0),
    inProgressUploads: inProgress,
    inProgressCount: computed(() => inProgress.value.length),
    failedUploads: computed(() => state.rows.filter((r) => r.status === 'failed')),
    overallProgress: computed(() => {
      if (state.rows.length === 0) return 100
      if (total.value === 0) return 0
      return Math.min(100, Math.round((state.rows.reduce((s, r) => s + done(r), 0) / total.value) * 100))
    }),
    remainingBytes: computed(() => state.rows.reduce((s, r) => s + Math.max(0, r.fileSize - done(r)), 0)),
    reset: () => {
      state.rows = []
    },
  })
  return {
    get rows() {
      return state.rows
    },
    get cancelled() {
      return state.cancelled
    },
    set(rows) {
      state.rows = rows.map(uploadRow)
    },
    store: () => store,
    cancelUpload: async (taskId) => {
      state.cancelled.push(taskId)
      const row = state.rows.find((r) => r.id === taskId)
      if (row && IN_PROGRESS.includes(row.status)) row.status = 'cancelled'
    },
    startUploadResumeWatcher: () => {},
  }
}
