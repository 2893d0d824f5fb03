// Downloads: the kit asks for a placeholder file's content (get_file_content);
// the content is fetched from the server and handed to the kit chunk by chunk,
// and the task is answered once: with success, with a kit failure code, or not
// at all when the kit gave it up itself.

import { getHttpClient, useBaseUrlStore } from '../api'
import { nativeBodyOf, type NativeBody } from '../shell/http'
import { errorText, getFileExtension, isDBError, log, nodeRepository, redactPath, type NodeRecord } from '../nodedb'
import {
  FILE_DOWNLOAD_SPAN,
  addFileOperationBreadcrumb,
  captureError,
  finishSpan,
  getPipClient,
  setSpanAttributes,
  spanStartTime,
  startSpanFromNativeTrace,
} from '../telemetry'
import {
  actionFailureCode,
  downloadFileAction,
  type ActionError,
  type DownloadFileAction,
  type PutFileChunkFn,
} from './actions'
import {
  forgetCancelledTask,
  getDownloadSignal,
  isTaskCancelled,
  registerDownload,
  unregisterDownload,
} from './downloadRegistry'
import { CbfsErrorCode, FileDownloadError } from './errors'
import { type FileSystemEvent } from './native'
import { invokeNative, invokeNativeBytes, NativeCommands } from '../shell/native'
import { enqueueSyncAction } from './queue'
import { finalizeTask } from './tasks'

type Span = NonNullable<ReturnType<typeof startSpanFromNativeTrace>>

export const DownloadFailureReason = {
  FILE_NOT_FOUND: 'file not found',
  DOWNLOAD_FAILED: 'download failed',
  STREAM_FAILED: 'stream failed',
  UNEXPECTED_ERROR: 'unexpected error',
} as const

export const DOWNLOAD_CANCELLED = 'cancelled'

export const DOWNLOAD_SPAN_OPERATION = 'file_download.download_content'

/** How long a download may wait on the server (for its answer or its next chunk) before it is given up. */
export const DEFAULT_DOWNLOAD_STALL_LIMIT_MS = 60_000

let stallLimitMs = DEFAULT_DOWNLOAD_STALL_LIMIT_MS

export function downloadStallLimit(): number {
  return stallLimitMs
}

/** Sets the stall limit (diagnostics and tests); a value that is not a positive number restores the default. */
export function setDownloadStallLimit(ms: number): void {
  stallLimitMs = Number.isFinite(ms) && ms > 0 ? ms : DEFAULT_DOWNLOAD_STALL_LIMIT_MS
}

export class DownloadStalledError extends Error {
  constructor(limitMs: number) {
    super(`No data from the server for ${limitMs} ms`)
    this.name = 'DownloadStalledError'
  }
}

/**
 * Aborts the download's request when the server sends nothing for the stall
 * limit while it is waited on. Time spent handing a chunk to the kit does not
 * count. The registered signal (the kit's cancellation) aborts it too.
 */
class StallWatch {
  private readonly controller = new AbortController()
  private timer: ReturnType<typeof setTimeout> | undefined
  stalled = false

  constructor(
    private readonly limitMs: number,
    outer: AbortSignal | undefined,
  ) {
    // Chromium 102 has no AbortSignal.any.
    if (outer?.aborted) this.controller.abort(outer.reason)
    else outer?.addEventListener('abort', () => this.controller.abort(outer.reason), { once: true })
  }

  get signal(): AbortSignal {
    return this.controller.signal
  }

  /** Waiting on the server from now. */
  arm(): void {
    this.disarm()
    this.timer = setTimeout(() => {
      this.stalled = true
      this.controller.abort(new DownloadStalledError(this.limitMs))
    }, this.limitMs)
  }

  disarm(): void {
    clearTimeout(this.timer)
    this.timer = undefined
  }
}

/** Where the time of the last completed hand-over went (diagnostics and the benchmark). */
export interface DownloadTiming {
  /** `native`: the body went from the HTTP facility into the kit natively; `page`: chunk by chunk through the page. */
  via: 'native' | 'page'
  bytes: number
  chunks: number
  /** Waiting for the next chunk of the body. */
  readMs: number
  /** Waiting for the kit to take a chunk. */
  putMs: number
  /** The whole hand-over as the page saw it. */
  totalMs: number
}

/** What `cmd_put_file_data_from_response` answers. */
interface NativeDelivery {
  bytes: number
  chunks: number
  waitMs: number
  putMs: number
}

let lastTiming: DownloadTiming | null = null

export function lastDownloadTiming(): DownloadTiming | null {
  return lastTiming
}

/** What the body reader reports while it waits on the server. */
export interface DownloadProgressWatch {
  arm(): void
  disarm(): void
}

export function downloadErrorCodeForStatus(status: number): CbfsErrorCode {
  if (status === 404) return CbfsErrorCode.FileOrFolderNotFound
  if (status === 401 || status === 403) return CbfsErrorCode.UnauthorizedError
  if (status === 400 || status === 422) return CbfsErrorCode.FileMetaDataInvalid
  if (status < 500) return CbfsErrorCode.FileDataReadError
  // A failing or overloaded server: the kind of failure a later read may get past.
  return CbfsErrorCode.NetworkError
}

function downloadUrl(fileId: string): string {
  return `${useBaseUrlStore().value}/datarooms/downloadfile?fileId=${encodeURIComponent(fileId)}`
}

/** The server's answer with status 200 and a body; fails with `FileDownloadError`. */
export async function requestFileDownload(fileId: string, signal?: AbortSignal): Promise<Response> {
  const response: Response | undefined = await getHttpClient().get(downloadUrl(fileId), { streamed: true, ...(signal ? { signal } : {}) })
  if (!response) {
    log.error('[downloadFileHandler] No response received')
    throw new FileDownloadError(CbfsErrorCode.NetworkError, 'No response received from server')
  }
  if (response.status !== 200) {
    const message = `Error downloading file (status: ${response.status}): ${response.statusText}`
    log.error(`[downloadFileHandler] ${message}`)
    // Nobody reads it: let the native transfer go.
    void response.body?.cancel().catch(() => {})
    throw new FileDownloadError(downloadErrorCodeForStatus(response.status), message)
  }
  if (!response.body) throw new FileDownloadError(CbfsErrorCode.FileDataReadError, 'Response body is empty')
  return response
}

function announcedLength(response: Response): number | undefined {
  const text = response.headers.get('content-length')?.trim()
  return text && /^[0-9]+$/.test(text) ? Number(text) : undefined
}

// The native side's text for a body given up for want of data.
const NATIVE_STALL = /\bNo data from the server for [0-9]+ ms\b/

/**
 * The native HTTP facility's body goes into the kit natively (one command for
 * the whole body, the same checks of length, stall and cancellation): its bytes
 * never cross the web channel, which is far slower than the network and the kit.
 */
async function putBodyNatively(taskId: string, response: Response, native: NativeBody, fileSize?: number): Promise<void> {
  const began = performance.now()
  try {
    const moved = await invokeNative<NativeDelivery>(NativeCommands.PUT_FILE_DATA_FROM_RESPONSE, {
      taskId,
      rid: native.rid,
      stallLimitMs,
      ...(fileSize !== undefined ? { fileSize } : {}),
    })
    lastTiming = {
      via: 'native',
      bytes: moved.bytes,
      chunks: moved.chunks,
      readMs: moved.waitMs,
      putMs: moved.putMs,
      totalMs: performance.now() - began,
    }
  } catch (error) {
    // Refused before the native side took the body, the transfer is still open: close it.
    await response.body?.cancel().catch(() => {})
    if (NATIVE_STALL.test(String(error))) throw new DownloadStalledError(stallLimitMs)
    throw error
  } finally {
    native.settled()
  }
}

/**
 * Hands the body to the chunk function chunk by chunk, each awaited before the
 * next read, and settles at the end of the body. A body that ends short of (or
 * runs past) its Content-Length or the file's listed size (`fileSize`, when
 * known) fails, with or without a Content-Length: a short or long body is not
 * the file, and no byte past the size reaches the kit. A body of the native
 * HTTP facility goes into the kit natively instead, with the same checks; no
 * byte for the stall limit fails it with `DownloadStalledError`.
 */
export async function streamDownloadChunks(
  putFileChunkFn: PutFileChunkFn,
  taskId: string,
  response: Response,
  watch?: DownloadProgressWatch,
  fileSize?: number,
): Promise<void> {
  if (!response.body) throw new Error('Response body is empty')
  const native = nativeBodyOf(response)
  if (native) return putBodyNatively(taskId, response, native, fileSize)
  const expected = announcedLength(response)
  const reader = response.body.getReader()
  const timing: DownloadTiming = { via: 'page', bytes: 0, chunks: 0, readMs: 0, putMs: 0, totalMs: 0 }
  const began = performance.now()
  try {
    for (;;) {
      watch?.arm()
      const readAt = performance.now()
      const { done, value } = await reader.read()
      const putAt = performance.now()
      timing.readMs += putAt - readAt
      watch?.disarm()
      if (done) break
      if (!value || value.length === 0) continue
      timing.bytes += value.length
      if (expected !== undefined && timing.bytes > expected)
        throw new Error(`Response body is longer than its Content-Length of ${expected} bytes`)
      if (fileSize !== undefined && timing.bytes > fileSize)
        throw new Error(`Response body is longer than the file's ${fileSize} bytes`)
      await putFileChunkFn(taskId, value, 0, value.length)
      timing.chunks++
      timing.putMs += performance.now() - putAt
    }
    if (expected !== undefined && timing.bytes !== expected)
      throw new Error(`Response body ended after ${timing.bytes} of ${expected} bytes`)
    if (fileSize !== undefined && timing.bytes !== fileSize)
      throw new Error(`Response body ended after ${timing.bytes} bytes of a file of ${fileSize} bytes`)
    timing.totalMs = performance.now() - began
    lastTiming = timing
  } catch (error) {
    // The transfer may still be open (a failed chunk hand-over): close it.
    await reader.cancel().catch(() => {})
    throw error
  } finally {
    watch?.disarm()
    reader.releaseLock()
  }
}

/** Sets the speed attributes of the span from its start until now. */
export function recordDownloadSpeed(fileSize: number, span: Span | undefined): void {
  if (!span) return
  const elapsedMs = Date.now() - spanStartTime(span) * 1000
  if (elapsedMs > 0 && fileSize > 0) {
    const bpms = fileSize / elapsedMs
    setSpanAttributes(span, {
      'file_download.speed_bpms': bpms,
      'file_download.speed_mbps': (bpms * 1000) / 1048576,
    })
  }
}

function fileSizeOf(row: NodeRecord): number {
  return row.remote_size ?? row.local_size ?? 0
}

async function orNone(lookup: Promise<NodeRecord>): Promise<NodeRecord | null> {
  try {
    return await lookup
  } catch (error) {
    if (isDBError(error, 'NODE_NOT_FOUND')) return null
    throw error
  }
}

/**
 * The file's row: by its id when the kit's path found one as it asked (the row
 * may have been renamed or moved since), else by the path now; none when no row
 * matches.
 */
export async function findDownloadNode(
  path: string,
  fileId?: string,
): Promise<{ id: string; size: number; listedSize: number | undefined } | null> {
  const row = await orNone(fileId ? nodeRepository.getNodeById(fileId) : nodeRepository.getNodeByPath(path))
  if (!row) return null
  // The size the placeholder was made with: the body must be exactly that long.
  const listed = row.remote_size ?? row.local_size
  return { id: row.id, size: fileSizeOf(row), listedSize: typeof listed === 'number' ? listed : undefined }
}

async function trackDownload(fileId: string): Promise<void> {
  try {
    const dataroomId = (await nodeRepository.getDataroomIdOfNode(fileId)) ?? ''
    const row = await orNone(nodeRepository.getNodeById(fileId))
    if (!row) return
    getPipClient().fileDownloaded({
      dataroom_id: dataroomId,
      file_id: row.id,
      file_size: fileSizeOf(row),
      file_type: getFileExtension(row.displayName),
    })
  } catch (error) {
    log.error(`[downloadFileHandler] Analytics tracking failed: ${errorText(error)}`)
  }
}

/** The `DOWNLOAD_FILE` handler: one run per kit data task. */
export async function downloadFileHandler(action: DownloadFileAction): Promise<void> {
  const { nodeId, taskId, path } = action
  // The node id is the file's path: redacted like every path in the log and the reports.
  const safeNodeId = redactPath(nodeId)
  let span: Span | undefined
  let spanOpen = false
  const endSpan = () => {
    if (spanOpen) finishSpan(span)
    spanOpen = false
  }
  const fail = async (reason: string, errorCode: CbfsErrorCode) => {
    log.error(`[downloadFileHandler] Rolling back: ${reason}`)
    captureError(new FileDownloadError(errorCode, reason), {
      operation: 'file.download',
      details: { nodeId: safeNodeId, reason, errorCode },
      level: 'error',
    })
    await action.onError({ nodeId, taskId, reason, errorCode })
  }
  const endCancelled = () =>
    action.onError({ nodeId, taskId, reason: DOWNLOAD_CANCELLED, errorCode: CbfsErrorCode.OperationError })

  let watch: StallWatch | undefined
  try {
    log.debug(`[downloadFileHandler] start nodeId=${safeNodeId} taskId=${taskId} path=${redactPath(path)}`)
    addFileOperationBreadcrumb('Download started', { nodeId: safeNodeId })
    if (action.sentryTrace) {
      span = startSpanFromNativeTrace(action.sentryTrace, FILE_DOWNLOAD_SPAN, DOWNLOAD_SPAN_OPERATION)
      spanOpen = span !== undefined
    }
    watch = new StallWatch(stallLimitMs, getDownloadSignal(taskId))

    const file = await findDownloadNode(path, action.fileId)
    if (!file) {
      endSpan()
      await fail(DownloadFailureReason.FILE_NOT_FOUND, CbfsErrorCode.FileOrFolderNotFound)
      return
    }
    setSpanAttributes(span, { 'file_download.file_size': file.size })

    let response: Response
    try {
      watch.arm()
      response = await requestFileDownload(file.id, watch.signal)
      log.debug(`[downloadFileHandler] File content download started for ${file.id}`)
    } catch (error) {
      endSpan()
      if (isTaskCancelled(taskId)) return void (await endCancelled())
      if (watch.stalled) return void (await fail(DownloadFailureReason.DOWNLOAD_FAILED, CbfsErrorCode.NetworkError))
      if (error instanceof FileDownloadError) return void (await fail(DownloadFailureReason.DOWNLOAD_FAILED, error.code))
      throw error
    } finally {
      watch.disarm()
    }

    try {
      await streamDownloadChunks(action.putFileChunkFn, taskId, response, watch, file.listedSize)
    } catch (error) {
      endSpan()
      if (isTaskCancelled(taskId)) return void (await endCancelled())
      log.error(`[downloadFileHandler] Stream failed: ${errorText(error)}`)
      const stalled = watch.stalled || error instanceof DownloadStalledError
      const code = stalled ? CbfsErrorCode.NetworkError : CbfsErrorCode.FileDataReadError
      return void (await fail(DownloadFailureReason.STREAM_FAILED, code))
    }

    await action.onSuccess({ taskId })
    log.debug(`[downloadFileHandler] Successfully completed download for nodeId=${safeNodeId}`)
    addFileOperationBreadcrumb('Download completed', { nodeId: safeNodeId })
    recordDownloadSpeed(file.size, span)
    endSpan()
    await trackDownload(file.id)
  } catch (error) {
    log.error(`[downloadFileHandler] Unexpected error: ${errorText(error)}`)
    await fail(DownloadFailureReason.UNEXPECTED_ERROR, CbfsErrorCode.OperationError)
    endSpan()
  } finally {
    watch?.disarm()
    unregisterDownload(taskId)
  }
}

// Task ids whose service has not settled yet.
const running = new Set<string>()

/** Whether the download of this task is still queued or running. */
export function isDownloadRunning(taskId: string): boolean {
  return running.has(taskId)
}

/** get_file_content: registers the download, queues its action and settles when its run has ended. */
export function downloadFileService(event: FileSystemEvent): Promise<unknown> {
  const eventTaskId = event.taskid
  // Given again while this page still downloads it: one transfer per task.
  if (running.has(eventTaskId)) {
    log.debug(`[downloadFileService] Download for task ${eventTaskId} is already running; the repeat is ignored`)
    return Promise.resolve()
  }

  const onError = async (failure: ActionError) => {
    const taskId = failure.taskId ?? eventTaskId
    if (failure.reason === DOWNLOAD_CANCELLED && isTaskCancelled(taskId)) {
      forgetCancelledTask(taskId)
      return
    }
    log.error(`[downloadFileService] Error occoured for download ${taskId}: ${failure.errorCode}`)
    await finalizeTask(taskId, actionFailureCode(failure))
  }

  const onSuccess = async (result?: { taskId: string }) => {
    const taskId = result?.taskId ?? eventTaskId
    if (isTaskCancelled(taskId)) {
      log.debug(`[downloadFileService] Download for task ${taskId} finished as it was cancelled; not finalizing`)
      forgetCancelledTask(taskId)
      return
    }
    await finalizeTask(taskId)
  }

  const putFileChunkFn: PutFileChunkFn = async (taskId, bytes, position, count) => {
    try {
      return await invokeNativeBytes(NativeCommands.PUT_FILE_DATA, bytes, { taskId, position, count })
    } catch (error) {
      if (isTaskCancelled(taskId))
        log.debug(`[downloadFileService] Expected Chunk write failure for cancelled download task ${taskId}`)
      else log.error(`[downloadFileService] Error sending file data: ${errorText(error)}`)
      throw error
    }
  }

  const sentryTrace = typeof event.sentryTrace === 'string' ? event.sentryTrace : undefined
  const action = downloadFileAction(event.path, eventTaskId, event.path, sentryTrace, onError, onSuccess, putFileChunkFn)
  // Before queuing: a cancel_task that arrives while the action waits can abort it.
  registerDownload(action.taskId)
  running.add(action.taskId)
  return (async () => {
    // The path is the file's now; a server rename or move may run before the download does.
    action.fileId = await fileIdAt(event.path)
    return enqueueSyncAction(action)
  })().finally(() => running.delete(action.taskId))
}

/** The id of the row at the path, or none (not listed yet, or unreadable): the handler then looks again by the path. */
async function fileIdAt(path: string): Promise<string | undefined> {
  try {
    return (await orNone(nodeRepository.getNodeByPath(path)))?.id
  } catch {
    return undefined
  }
}
