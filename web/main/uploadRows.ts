// What one upload row looks like in the main page's list.

import { formatFileSize } from '../datarooms/engine'
import { uploadErrorKey } from './engine'
import type { UploadRow } from './uploads'

export const SUPERSEDED_CODE = 'client.upload.superseded.by.newer.local.change'
export const MAX_PART_RETRIES = 8
export const MAX_ATTEMPTS = 3

export interface UploadRowView {
  id: string
  filename: string
  statusLabel: string
  leading: 'success' | 'error' | 'cancelled' | 'abort'
  bar: 'complete' | 'determinate'
  progress: number
  barColor?: 'green' | 'red' | 'gray'
  statusError: boolean
  sizeLabel: string
  filenameMuted: boolean
}

type Translate = (key: string, params?: Record<string, unknown>) => string

export function uploadRowView(row: UploadRow, t: Translate): UploadRowView {
  const size = formatFileSize(row.fileSize)
  const transferred = `${formatFileSize(row.bytesUploaded)} / ${size}`
  const base = { id: row.id, filename: row.fileName, statusError: false, filenameMuted: false, sizeLabel: size }
  switch (row.status) {
    case 'completed':
      return { ...base, statusLabel: t('pages.uploads.status.completed'), leading: 'success', bar: 'complete', progress: 100 }
    case 'failed':
      if (row.errorCode === SUPERSEDED_CODE) {
        return {
          ...base,
          statusLabel: t('pages.uploads.errors.superseded'),
          leading: 'cancelled',
          bar: 'determinate',
          progress: row.progress,
          barColor: 'gray',
          filenameMuted: true,
        }
      }
      return {
        ...base,
        statusLabel: t(uploadErrorKey(row.errorCode) ?? 'pages.uploads.errors.genericFailure'),
        leading: 'error',
        bar: 'determinate',
        progress: row.progress,
        barColor: 'red',
        statusError: true,
      }
    case 'cancelled':
      return {
        ...base,
        statusLabel: t('pages.uploads.status.cancelled'),
        leading: 'cancelled',
        bar: 'determinate',
        progress: row.progress,
        barColor: 'gray',
        filenameMuted: true,
      }
    case 'uploading': {
      let label = t('pages.uploads.status.uploading')
      if (row.partRetry > 0) {
        label += ` · ${t('pages.uploads.retryingBadge', { current: row.partRetry, max: MAX_PART_RETRIES })}`
      } else if (row.attempt > 1) {
        label += ` · ${t('pages.uploads.retryBadge', { current: row.attempt, max: MAX_ATTEMPTS })}`
      }
      return { ...base, statusLabel: label, leading: 'abort', bar: 'determinate', progress: row.progress, barColor: 'green', sizeLabel: transferred }
    }
    case 'paused':
      return {
        ...base,
        statusLabel: t('pages.uploads.status.paused'),
        leading: 'abort',
        bar: 'determinate',
        progress: row.progress,
        barColor: 'gray',
        sizeLabel: transferred,
      }
    default:
      return { ...base, statusLabel: t('pages.uploads.status.queued'), leading: 'abort', bar: 'determinate', progress: 0, barColor: 'gray' }
  }
}
