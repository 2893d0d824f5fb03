// An item renamed, moved or deleted while its creation is on its way (a file's
// upload, a folder's creation): the action was queued with the temporary id,
// which the creation's promotion replaces by the server's. Such an action runs
// with the server id; one that meets the creation still on its way (an upload
// paused or waiting for another attempt) runs again after the promotion.

import { log } from '../nodedb'
import { useUploadsStore } from './uploadsStore'

const promoted = new Map<string, string>()
const waiting = new Map<string, Array<(serverId: string) => void>>()
// Folder creations sent and not answered yet; uploads are followed through their store.
const creating = new Set<string>()
// Files this run's uploads registered on the server and whose rows do not carry their id yet.
const registered = new Set<string>()

/** The server id the row was promoted to, or the id itself. */
export function currentNodeId(id: string): string {
  return promoted.get(id) ?? id
}

/** Whether an upload of the (temporary) row is still queued, running, paused or waiting to try again. */
export function uploadInProgressFor(nodeId: string): boolean {
  return useUploadsStore().inProgressUploads.some((row) => row.nodeId === nodeId)
}

/** A creation of the (temporary) row is on its way: changes meeting it wait for `recordPromotion` or `abandonPromotion`. */
export function beginCreation(tempId: string): void {
  creating.add(tempId)
}

function creationInProgressFor(nodeId: string): boolean {
  return creating.has(nodeId) || uploadInProgressFor(nodeId)
}

/**
 * The id an action on `nodeId` runs with now: the server id once the row was
 * promoted, or the id itself. Null while a creation of the row (an upload, a
 * folder's creation) has not promoted it yet: `rerun` is then called with the
 * server id after the promotion, and never when the creation ends without one
 * (the row never reached the server).
 */
export function idAfterCreation(nodeId: string, rerun: (serverId: string) => void): string | null {
  const id = currentNodeId(nodeId)
  if (id !== nodeId || !creationInProgressFor(id)) return id
  const runs = waiting.get(id) ?? []
  runs.push(rerun)
  waiting.set(id, runs)
  return null
}

/** An upload registered the file `serverId` on the server; its row still has the temporary id. */
export function recordRegistration(serverId: string): void {
  registered.add(serverId)
}

/**
 * Whether the server's file is one of this run's uploads, before its row took
 * the id: completed and not promoted yet, or cancelled and being deleted there.
 */
export function registeredHere(serverId: string): boolean {
  return registered.has(serverId)
}

export function recordPromotion(tempId: string, serverId: string): void {
  registered.delete(serverId)
  creating.delete(tempId)
  promoted.set(tempId, serverId)
  const runs = waiting.get(tempId) ?? []
  waiting.delete(tempId)
  for (const run of runs) {
    try {
      run(serverId)
    } catch (error) {
      log.error(`[promotions] A change waiting for the creation of ${tempId} failed to start: ${String(error)}`)
    }
  }
}

/** The creation of the row ended without a promotion: what waited for it has nothing to change on the server. */
export function abandonPromotion(tempId: string): void {
  creating.delete(tempId)
  const runs = waiting.get(tempId)
  if (!runs) return
  waiting.delete(tempId)
  log.debug(`[promotions] The creation of ${tempId} ended without reaching the server; ${runs.length} waiting change(s) dropped`)
}
