// Local changes the node table refused to record (the disk full, the database
// locked or read-only). Failing their kit task would leave the item unsent until
// the next start, so the task stays open and the change is kept here, to be
// handled again once a write goes through (a probe tries one every few seconds),
// and at the latest when the next reconciliation starts. The user is told once
// until every kept change is taken up.

import { shallowRef } from 'vue'
import { DatabaseManager, errorText, log, nodeRepository, normalizePosixPath, redactPath } from '../nodedb'
import { notifyMessage } from '../i18n/notifications'
import { CbfsErrorCode } from './errors'
import type { FileSystemEvent } from './native'
import { finalizeTask, isTaskOpen } from './tasks'

export const DISK_FULL_NOTICE_KEY = 'notification.kept.diskFull'

/** Take-ups after successful writes come at most this often. */
export const TAKE_UP_INTERVAL_MS = 1000

/**
 * While changes are kept, the database is asked this often whether it takes a write:
 * space freed with nothing else written meanwhile still takes them up.
 */
export const WRITE_PROBE_INTERVAL_MS = 5000

/** A disk that fills again this soon after the notice is not told again: it is the same shortage. */
export const NOTICE_REPEAT_MS = 10 * 60 * 1000

// SQLite's primary result codes that mean "could not write now", not "this change is wrong":
// BUSY, LOCKED, READONLY, IOERR, FULL, CANTOPEN.
const REFUSING_CODES = new Set([5, 6, 8, 10, 13, 14])
const ENGINE_CODE = /\(code: (\d+)\)/g

/** Whether the failure (or one of its causes) is the database refusing to write for now. */
export function isRefusedWrite(error: unknown): boolean {
  for (let cause: unknown = error, depth = 0; cause !== undefined && cause !== null && depth < 8; depth++) {
    const text = cause instanceof Error ? cause.message : String(cause)
    for (const match of text.matchAll(ENGINE_CODE)) {
      // Extended codes keep the primary code in their low byte.
      if (REFUSING_CODES.has(Number(match[1]) & 0xff)) return true
    }
    cause = cause instanceof Error ? (cause as { cause?: unknown }).cause : undefined
  }
  return false
}

interface HeldChange {
  event: FileSystemEvent
  takeUp: () => Promise<unknown>
  /** Handed to its handler again and not yet recorded or held again. */
  retrying: boolean
}

// By item path, in the order they were kept; a folder comes before what is below it.
const held = new Map<string, HeldChange>()
let told = false
let toldAt = -Infinity
let lastTakeUp = 0
let timer: ReturnType<typeof setTimeout> | null = null
let probe: ReturnType<typeof setInterval> | null = null
// `held.size` for views: reactive.
const heldCount = shallowRef(0)

function pathOf(event: FileSystemEvent): string {
  return normalizePosixPath(event.path ?? '')
}

/** Keeps a change whose record was refused; `takeUp` hands the event to its handler again. */
export function holdChange(event: FileSystemEvent, takeUp: () => Promise<unknown>, error: unknown): void {
  const path = pathOf(event)
  const earlier = held.get(path)
  if (earlier && earlier.event.taskid !== event.taskid) dropSuperseded(earlier)
  held.set(path, { event, takeUp, retrying: false })
  heldCount.value = held.size
  log.warn(
    `[heldChanges] Keeping ${event.type} task ${event.taskid} at ${redactPath(path)} until the database takes writes again: ${errorText(error)}`,
  )
  DatabaseManager.onWriteSucceeded = afterWrite
  probe ??= setInterval(() => void probeWrites(), WRITE_PROBE_INTERVAL_MS)
  if (told) return
  told = true
  // A disk freed a little fills again within moments: that is still the shortage the user was told of.
  if (Date.now() - toldAt < NOTICE_REPEAT_MS) return
  toldAt = Date.now()
  void notifyMessage(DISK_FULL_NOTICE_KEY, {})
}

/** The handler recorded the change: it is no longer kept. */
export function changeRecorded(event: FileSystemEvent): void {
  const path = pathOf(event)
  if (held.get(path)?.event.taskid !== event.taskid) return
  held.delete(path)
  settle()
}

/** A newer event for the item replaces the change kept for it, whose task is failed. */
export function supersedeHeldChange(event: FileSystemEvent): void {
  const earlier = held.get(pathOf(event))
  // One being handled again is met by its handler's own supersede of older uploads.
  if (!earlier || earlier.retrying || earlier.event.taskid === event.taskid) return
  held.delete(pathOf(event))
  dropSuperseded(earlier)
  settle()
}

/**
 * A newer change of the file took over the kept change of `taskId` and ended its task:
 * it is no longer kept, and never taken up.
 */
export function forgetHeldTask(taskId: string): void {
  for (const [path, change] of [...held]) {
    if (change.event.taskid !== taskId) continue
    log.info(`[heldChanges] A newer change supersedes the kept ${change.event.type} task ${taskId}`)
    held.delete(path)
  }
  settle()
}

function dropSuperseded(change: HeldChange): void {
  log.info(`[heldChanges] A newer event supersedes the kept ${change.event.type} task ${change.event.taskid}`)
  finalizeTask(change.event.taskid, CbfsErrorCode.OperationError).catch(() => {
    // Logged by finalizeTask.
  })
}

function settle(): void {
  heldCount.value = held.size
  if (held.size > 0) return
  if (told) log.info('[heldChanges] Every kept change was taken up')
  told = false
  if (timer) clearTimeout(timer)
  timer = null
  if (probe) clearInterval(probe)
  probe = null
}

// A write that goes through takes the kept changes up (through `afterWrite`); a refusal leaves them kept.
async function probeWrites(): Promise<void> {
  if (![...held.values()].some((change) => !change.retrying)) return
  try {
    await nodeRepository.probeWrite()
    afterWrite()
  } catch (error) {
    if (!isRefusedWrite(error)) log.debug(`[heldChanges] The write probe failed: ${errorText(error)}`)
  }
}

function afterWrite(): void {
  if (held.size === 0 || timer || ![...held.values()].some((change) => !change.retrying)) return
  const wait = lastTakeUp + TAKE_UP_INTERVAL_MS - Date.now()
  if (wait <= 0) {
    takeUpHeldChanges()
    return
  }
  timer = setTimeout(() => {
    timer = null
    takeUpHeldChanges()
  }, wait)
}

/**
 * Hands every kept change to its handler again, without waiting for its upload:
 * each is recorded, kept again, or ends in its handler's own answer. A task the
 * kit withdrew meanwhile is dropped.
 */
export function takeUpHeldChanges(): void {
  lastTakeUp = Date.now()
  for (const [path, change] of [...held]) {
    if (change.retrying) continue
    if (!isTaskOpen(change.event.taskid)) {
      log.debug(`[heldChanges] Dropping the kept ${change.event.type} task ${change.event.taskid}: the kit gave it up`)
      held.delete(path)
      continue
    }
    change.retrying = true
    log.info(`[heldChanges] Taking up the kept ${change.event.type} task ${change.event.taskid}`)
    change
      .takeUp()
      .catch((error: unknown) => log.error(`[heldChanges] Taking up task ${change.event.taskid} failed: ${errorText(error)}`))
      .finally(() => {
        // Ended without being recorded or kept again: its handler answered the task.
        if (held.get(path) === change && change.retrying) held.delete(path)
        settle()
      })
  }
  settle()
}

/** How many changes are kept now; reactive (the main page's header reads it). */
export function heldChangeCount(): number {
  return heldCount.value
}
