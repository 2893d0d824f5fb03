import { describe, expect, it } from 'vitest'
import { uploadRowView } from './uploadRows'
import { uploadRow } from './testing/scriptedUploads'
import type { UploadRow } from './uploads'

const t = (key: string, params?: Record<string, unknown>) => (params ? `${key}${JSON.stringify(params)}` : key)
const view = (row: Partial<UploadRow> & Pick<UploadRow, 'status'>) =>
  uploadRowView(uploadRow({ id: '7', fileName: 'a.pdf', fileSize: 2048, bytesUploaded: 1024, progress: 50, ...row }), t)

describe('upload row view', () => {
  it.each([
    ['completed', {}, 'pages.uploads.status.completed', 'success', 'complete', 100, undefined, false, '2.00 KB', false],
    ['failed', { errorCode: 'client.upload.superseded.by.newer.local.change' }, 'pages.uploads.errors.superseded', 'cancelled', 'determinate', 50, 'gray', false, '2.00 KB', true],
    ['failed', { errorCode: 'file.content.mimetype.was.blocked' }, 'pages.uploads.errors.mimeTypeBlocked', 'error', 'determinate', 50, 'red', true, '2.00 KB', false],
    ['failed', { errorCode: '' }, 'pages.uploads.errors.genericFailure', 'error', 'determinate', 50, 'red', true, '2.00 KB', false],
    ['failed', { errorCode: 'some.unknown.code' }, 'pages.uploads.errors.genericFailure', 'error', 'determinate', 50, 'red', true, '2.00 KB', false],
    ['failed', { errorCode: 'constructor' }, 'pages.uploads.errors.genericFailure', 'error', 'determinate', 50, 'red', true, '2.00 KB', false],
    ['cancelled', {}, 'pages.uploads.status.cancelled', 'cancelled', 'determinate', 50, 'gray', false, '2.00 KB', true],
    ['uploading', {}, 'pages.uploads.status.uploading', 'abort', 'determinate', 50, 'green', false, '1.00 KB / 2.00 KB', false],
    ['uploading', { attempt: 2 }, 'pages.uploads.status.uploading · pages.uploads.retryBadge{"current":2,"max":3}', 'abort', 'determinate', 50, 'green', false, '1.00 KB / 2.00 KB', false],
    ['uploading', { attempt: 2, partRetry: 3 }, 'pages.uploads.status.uploading · pages.uploads.retryingBadge{"current":3,"max":8}', 'abort', 'determinate', 50, 'green', false, '1.00 KB / 2.00 KB', false],
    ['paused', {}, 'pages.uploads.status.paused', 'abort', 'determinate', 50, 'gray', false, '1.00 KB / 2.00 KB', false],
    ['queued', {}, 'pages.uploads.status.queued', 'abort', 'determinate', 0, 'gray', false, '2.00 KB', false],
  ] as const)('%s %j', (status, extra, label, leading, bar, progress, barColor, statusError, sizeLabel, muted) => {
    expect(view({ status, ...extra })).toEqual({
      id: '7',
      filename: 'a.pdf',
      statusLabel: label,
      leading,
      bar,
      progress,
      ...(barColor ? { barColor } : {}),
      statusError,
      sizeLabel,
      filenameMuted: muted,
    })
  })
})
