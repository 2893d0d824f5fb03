// The abort controllers of downloads and the cancelled-task marks they consult,
// and the handling of the kit's cancel_task for a download. The marks are shared
// with the uploads, whose store takes them over when it lands (see README.md).

import { errorText, log } from '../nodedb'
import type { FileSystemEvent } from './native'

const controllers = new Map<string, AbortController>()
const cancelled = new Set<string>()

/** Makes and keeps the download's abort controller; answers its signal. */
export function registerDownload(taskId: string): AbortSignal {
  const controller = new AbortController()
  controllers.set(taskId, controller)
  return controller.signal
}

export function getDownloadSignal(taskId: string): AbortSignal | undefined {
  return controllers.get(taskId)?.signal
}

export function isDownloadRegistered(taskId: string): boolean {
  return controllers.has(taskId)
}

export function abortDownload(taskId: string): void {
  controllers.get(taskId)?.abort()
}

export function unregisterDownload(taskId: string): void {
  controllers.delete(taskId)
}

export function markTaskCancelled(taskId: string): void {
  cancelled.add(taskId)
}

export function isTaskCancelled(taskId: string): boolean {
  return cancelled.has(taskId)
}

export function forgetCancelledTask(taskId: string): void {
  cancelled.delete(taskId)
}

/** Forgets every cancellation mark (a reset of the uploads store). */
export function clearCancelledTasks(): void {
  cancelled.clear()
}

/** Marks the task cancelled, then aborts its fetch; the handler sees the mark and does not answer the task. */
export function cancelDownload(taskId: string): void {
  markTaskCancelled(taskId)
  abortDownload(taskId)
}

/** The kit gave a task up: a registered download is cancelled; nothing is finalised. */
export async function handleCancelTaskEvent(event: FileSystemEvent): Promise<void> {
  const taskId = event.taskid
  if (isDownloadRegistered(taskId)) {
    try {
      cancelDownload(taskId)
    } catch (error) {
      log.error(`[handleCancelTaskEvent] cancelDownload failed for taskId=${taskId}: ${errorText(error)}`)
    }
    return
  }
  log.debug(`[handleCancelTaskEvent] taskId=${taskId} is neither a download nor an in-progress upload; nothing to cancel`)
}

/** Forgets every registration and mark (tests, and a reset of the uploads). */
export function resetDownloadRegistry(): void {
  controllers.clear()
  cancelled.clear()
}
