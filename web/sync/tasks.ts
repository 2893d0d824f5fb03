// Answering kit tasks. Every task the native side left open for the page is
// answered once: the ledger knows the tasks that arrived open, the ones being
// answered and the ones already answered or given up by the kit, so a second
// answer is never sent and a task nobody answered can still be failed.

import { errorText, log } from '../nodedb'
import { CbfsErrorCode } from './errors'
import { invokeNative, NativeCommands } from '../shell/native'

type ClosedState = 'answered' | 'withdrawn'

const open = new Set<string>()
const inFlight = new Map<string, Promise<unknown>>()
// Insertion order is the order of closing; the oldest are forgotten first.
const closed = new Map<string, ClosedState>()
const CLOSED_REMEMBERED = 10_000

function remember(taskId: string, state: ClosedState): void {
  closed.delete(taskId)
  closed.set(taskId, state)
  if (closed.size > CLOSED_REMEMBERED) {
    const oldest = closed.keys().next().value
    if (oldest !== undefined) closed.delete(oldest)
  }
}

/** Records that the kit waits for the page's answer to this task. */
export function openTask(taskId: string): void {
  if (closed.has(taskId) || inFlight.has(taskId)) return
  open.add(taskId)
}

/** The kit gave the task up itself (cancel_task): it is never answered. */
export function withdrawTask(taskId: string): void {
  open.delete(taskId)
  remember(taskId, 'withdrawn')
}

/** Whether the kit gave the task up (its cancel_task came, or it refused an answer as no longer open). */
export function isTaskWithdrawn(taskId: string): boolean {
  return closed.get(taskId) === 'withdrawn'
}

// The ledger never answers a task twice, so the kit refusing the id means it withdrew the task.
function withdrawnMeanwhile(error: unknown): boolean {
  return errorText(error).includes(`CBFSSyncError ${CbfsErrorCode.InvalidOpId} `)
}

/** Whether the page still owes the kit an answer to this task. */
export function isTaskOpen(taskId: string): boolean {
  return open.has(taskId) && !inFlight.has(taskId)
}

/** Whether the ledger has seen the task at all (open, being answered, answered or withdrawn). */
export function isTaskKnown(taskId: string): boolean {
  return open.has(taskId) || inFlight.has(taskId) || closed.has(taskId)
}

/** The tasks still owed an answer, in the order they arrived. */
export function openTaskIds(): string[] {
  return [...open].filter((id) => !inFlight.has(id))
}

/**
 * Answers a kit task through `cmd_finalize_task`: without a code it completes,
 * with one it fails with that kit result code. A task already answered, being
 * answered, or withdrawn by the kit is not answered again (the first answer's
 * promise, or null, is returned instead). A failing command is logged and passed on.
 */
export function finalizeTask(taskId: string, errorCode?: CbfsErrorCode): Promise<unknown> {
  const running = inFlight.get(taskId)
  if (running) return running
  const state = closed.get(taskId)
  if (state) {
    log.debug(`[finalizeTask] Task ${taskId} was already ${state}; not finalizing it again`)
    return Promise.resolve(null)
  }
  const wasOpen = open.has(taskId)
  const args = errorCode === undefined ? { taskId } : { taskId, errorCode }
  const answer = invokeNative(NativeCommands.FINALIZE_TASK, args).then(
    (result) => {
      inFlight.delete(taskId)
      open.delete(taskId)
      remember(taskId, 'answered')
      return result
    },
    (error: unknown) => {
      inFlight.delete(taskId)
      if (withdrawnMeanwhile(error)) {
        // Its item went while the answer was on its way; the kit's cancel_task follows.
        log.info(`[finalizeTask] The kit had already given task ${taskId} up; nothing to answer`)
        withdrawTask(taskId)
        return null
      }
      // Not answered: whoever handles the failure may still answer it.
      if (!wasOpen) open.delete(taskId)
      log.error(`Error finalizing task: ${errorText(error)}`)
      throw error
    },
  )
  inFlight.set(taskId, answer)
  return answer
}

/**
 * Answers a deletion, rename or move the kit accepted at once, once the page has
 * dealt with it (carried it, put it back, or found it carried already): the kit
 * keeps it recorded until then and raises it again at its next start if the
 * program ends first. A refused answer is logged by `finalizeTask` and goes no further.
 */
export async function answerChange(taskId: string | undefined): Promise<void> {
  if (!taskId) return
  try {
    await finalizeTask(taskId)
  } catch {
    // Logged by finalizeTask.
  }
}

/**
 * Fails the task with OperationError when it is still owed an answer; a failed
 * finalisation is logged by `finalizeTask` and goes no further. Answers whether
 * an answer was sent.
 */
export async function failTaskIfOpen(taskId: string): Promise<boolean> {
  if (!isTaskOpen(taskId)) return false
  try {
    await finalizeTask(taskId, CbfsErrorCode.OperationError)
  } catch {
    // Logged by finalizeTask.
  }
  return true
}
