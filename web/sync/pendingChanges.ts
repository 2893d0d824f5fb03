// What is still to reach the server, as the main page's header tells it: the
// engine's own queue and kept changes (reactive), and the kit's counts of open
// change tasks and of items a failed change left out of sync (polled: the kit
// is asked at most every few seconds, never per event).

import { computed, shallowRef, type ComputedRef } from 'vue'
import { errorText, log } from '../nodedb'
import { NativeCommands, invokeNative } from '../shell/native'
import { heldChangeCount } from './heldChanges'
import { syncQueueLocalChangeCount } from './queue'

export const KIT_POLL_INTERVAL_MS = 3000

interface KitPendingState {
  pendingTasks: number
  unsyncedItems: number
}

const kitState = shallowRef<KitPendingState>({ pendingTasks: 0, unsyncedItems: 0 })
let timer: ReturnType<typeof setInterval> | null = null
let watchers = 0
let failureLogged = false

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0
}

/** Asks the kit once; a failure keeps the last counts (logged once until an answer comes). */
export async function pollKitPendingState(): Promise<void> {
  try {
    const answer = await invokeNative<Partial<KitPendingState>>(NativeCommands.GET_PENDING_STATE)
    const next = { pendingTasks: count(answer?.pendingTasks), unsyncedItems: count(answer?.unsyncedItems) }
    failureLogged = false
    const last = kitState.value
    if (last.pendingTasks !== next.pendingTasks || last.unsyncedItems !== next.unsyncedItems) kitState.value = next
  } catch (error) {
    if (!failureLogged) log.warn(`[pendingChanges] Could not read the kit's pending state: ${errorText(error)}`)
    failureLogged = true
  }
}

/** Polls while at least one view watches; answers the function that ends this view's watch. */
export function watchKitPendingState(): () => void {
  watchers++
  if (!timer) {
    void pollKitPendingState()
    timer = setInterval(() => void pollKitPendingState(), KIT_POLL_INTERVAL_MS)
  }
  let ended = false
  return () => {
    if (ended) return
    ended = true
    if (--watchers > 0 || !timer) return
    clearInterval(timer)
    timer = null
  }
}

export interface PendingChanges {
  /** Changes kept because the database could not record them (a full disk). */
  held: number
  /** Local changes other than the uploads still to reach the server. */
  changes: number
  /** Items a failed change left out of sync; sent again at the latest at the next start. */
  unsynced: number
}

/**
 * The counts for a view that also shows `activeUploads` upload rows. Nearly every queued
 * action and every upload holds a kit task, so the kit's count and the queue's overlap:
 * the larger of the queue's count and the kit's tasks not accounted for by kept changes
 * and uploads is what still waits.
 */
export function usePendingChanges(activeUploads: () => number): ComputedRef<PendingChanges> {
  return computed(() => {
    const held = heldChangeCount()
    const { pendingTasks, unsyncedItems } = kitState.value
    const kitOthers = Math.max(0, pendingTasks - held - activeUploads())
    return { held, changes: Math.max(syncQueueLocalChangeCount(), kitOthers), unsynced: unsyncedItems }
  })
}
