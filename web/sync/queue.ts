// The action queue: every change the engine applies runs through one queue, one
// action at a time, first in first out, for the whole life of the page.

import { errorText, log } from '../nodedb'
import PQueue from 'p-queue'
import { SyncActionType, type SyncAction, type SyncActionHandler, type UploadFileAction } from './actions'
import { engineDeps } from './deps'
import { failTaskIfOpen } from './tasks'

let queue: PQueue | null = null
let teardown = false

interface Waiting {
  action: SyncAction
  release(): void
}

// Enqueued and not started yet, in order; what `clearSyncQueue` drops.
const waiting = new Set<Waiting>()

/** The queue, created on first use and never replaced. */
export function getSyncQueue(): PQueue {
  queue ??= new PQueue({ concurrency: 1 })
  return queue
}

/**
 * Adds the action; answers a wait that completes when its run ends, with the
 * handler's result, or fails with the dispatcher's or the handler's error.
 */
export function addActionSyncQueue(action: SyncAction): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const entry: Waiting = { action, release: () => resolve(undefined) }
    waiting.add(entry)
    getSyncQueue()
      .add(() => {
        waiting.delete(entry)
        return dispatchSyncAction(action)
      })
      .then(resolve, reject)
  })
}

export function enqueueSyncAction(action: SyncAction): Promise<unknown> {
  return addActionSyncQueue(action)
}

/** Actions waiting to run. */
export function syncQueueSize(): number {
  return getSyncQueue().size
}

/** Actions running: 0 or 1. */
export function syncQueuePendingCount(): number {
  return getSyncQueue().pending
}

/** Completes when nothing waits or runs. */
export function syncQueueOnIdle(): Promise<void> {
  return getSyncQueue().onIdle()
}

/**
 * Drops every waiting action; a running one goes on. A dropped action is handled
 * as one that meets the teardown: its kit task, when still owed an answer, is
 * failed with OperationError, and its builder's wait completes without a result.
 * Answers when the dropped actions' tasks are answered.
 */
export async function clearSyncQueue(): Promise<void> {
  const dropped = [...waiting]
  waiting.clear()
  getSyncQueue().clear()
  await Promise.all(
    dropped.map(async ({ action, release }) => {
      try {
        await dropForTeardown(action)
      } catch (error) {
        log.error(`[syncQueue] Dropping ${action.type} for nodeId=${action.nodeId} failed: ${errorText(error)}`)
      } finally {
        release()
      }
    }),
  )
}

/** Sets the teardown flag, then clears the queue: every action that reaches the dispatcher from now on is dropped. */
export function beginSyncTeardown(): Promise<void> {
  teardown = true
  return clearSyncQueue()
}

/** Lets actions run again; called at every start of the engine. */
export function clearSyncTeardown(): void {
  teardown = false
}

export function isSyncTeardownInProgress(): boolean {
  return teardown
}

/** Waits for the idle queue or `ms` milliseconds, whichever comes first; never fails. */
export async function waitForSyncQueueIdle(ms: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const elapsed = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, ms)
  })
  try {
    await Promise.race([syncQueueOnIdle().catch(() => {}), elapsed])
  } finally {
    clearTimeout(timer)
  }
}

function abandonSession(action: UploadFileAction): void {
  if (action.resume?.session) engineDeps().uploads.abortPausedSession(action)
}

async function dropForTeardown(action: SyncAction): Promise<void> {
  const taskId = 'taskId' in action ? action.taskId : ''
  try {
    if (action.type === SyncActionType.UPLOAD_FILE) {
      abandonSession(action)
      await engineDeps().uploads.cancelUpload(action.taskId)
    } else if (action.type === SyncActionType.DOWNLOAD_FILE) {
      // Its abort controller was registered before it was queued; nothing else removes it now.
      engineDeps().uploads.unregisterDownload(action.taskId)
    }
  } finally {
    // cancelUpload answers the upload's task itself; any other open task is failed here.
    if (taskId) await failTaskIfOpen(taskId)
  }
}

/** Decides whether the action may run, and runs its handler. */
export async function dispatchSyncAction(action: SyncAction): Promise<unknown> {
  const { uploads, actionHandlers } = engineDeps()
  if (teardown) {
    await dropForTeardown(action)
    return undefined
  }
  if (action.type === SyncActionType.UPLOAD_FILE && uploads.isTaskCancelled(action.taskId)) {
    abandonSession(action)
    return undefined
  }
  if (action.type === SyncActionType.DOWNLOAD_FILE && uploads.isTaskCancelled(action.taskId)) {
    uploads.unregisterDownload(action.taskId)
    return undefined
  }
  const handler = actionHandlers[action.type] as SyncActionHandler | undefined
  if (!handler) throw new Error(`No handler for ${action.type}`)
  if (action.type === SyncActionType.UPLOAD_FILE) uploads.setUploading(action.taskId)
  return handler(action as never)
}
