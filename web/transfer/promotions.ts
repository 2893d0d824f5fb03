// An item renamed, moved or deleted while its creation is on its way (a file's
// upload, a folder's creation): the action was queued with the temporary id,
// which the creation's promotion replaces by the server's. Such an action runs
// with the server id; one that meets the creation still on its way (an upload
// paused or waiting for another attempt) runs again after the promotion.

import { log } from '../nodedb'
import { markLocalChange } from '../sync/localMarks'
import { useUploadsStore } from './uploadsStore'

const promoted = new Map<string, string>()
const waiting = new Map<string, Array<(serverId: string) => void>>()
// Folder creations sent and not answered yet; uploads are followed through their store.
const creating = new Set<string>()
// Creations the server was asked for and has not answered yet, and the server ids it answered,
// until the row is promoted: a pass that lists such an item meets the local one, not a new one.
const registering = new Set<string>()
const registered = new Map<string, string>()

/** The server id the row was promoted to, or the id itself. */
export function currentNodeId(id: string): string {
  return promoted.get(id) ?? id
}

// File rows written for a new or changed content whose upload is not in the uploads store yet.
const recording = new Set<string>()

/** The (temporary) row of a new content is being written and its upload queued. */
export function beginRecording(tempId: string): void {
  recording.add(tempId)
}

/** Its upload is in the uploads store, or the change ended before. */
export function endRecording(tempId: string): void {
  recording.delete(tempId)
}

/** Whether a change still writes or queues the (temporary) row: no other upload's end may remove it. */
export function recordingInProgress(tempId: string): boolean {
  return recording.has(tempId)
}

/** Whether an upload of the (temporary) row is still queued, running, paused or waiting to try again. */
export function uploadInProgressFor(nodeId: string): boolean {
  return useUploadsStore().hasInProgressFor(nodeId)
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

export function recordPromotion(tempId: string, serverId: string): void {
  creating.delete(tempId)
  forgetRegistration(tempId)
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

/**
 * The upload of a new version replaced the row of the previous one (the server gives
 * each version its own id): a change queued for the old row runs on the new one.
 */
export function recordReplacement(oldId: string, newId: string): void {
  // A pass that listed the folder before the new version leaves both rows alone.
  markLocalChange(oldId, newId)
  promoted.set(oldId, newId)
  for (const [id, target] of promoted) if (target === oldId) promoted.set(id, newId)
}

/** The creation of the row ended without a promotion: what waited for it has nothing to change on the server. */
export function abandonPromotion(tempId: string): void {
  creating.delete(tempId)
  forgetRegistration(tempId)
  const runs = waiting.get(tempId)
  if (!runs) return
  waiting.delete(tempId)
  log.debug(`[promotions] The creation of ${tempId} ended without reaching the server; ${runs.length} waiting change(s) dropped`)
}

/** The server is asked to make the (temporary) row's item; `registrationAnswered` follows with its id. */
export function registrationSent(tempId: string): void {
  registering.add(tempId)
}

/** The server made the row's item as `serverId`; the row is promoted to it (or the creation ends) later. */
export function registrationAnswered(tempId: string, serverId: string): void {
  markLocalChange(serverId)
  registering.delete(tempId)
  registered.set(serverId, tempId)
}

/** The creation ended with neither a promotion nor an abandonment (a failed registration or upload). */
export function forgetRegistration(tempId: string): void {
  registering.delete(tempId)
  for (const [serverId, id] of registered) if (id === tempId) registered.delete(serverId)
}

/**
 * Whether the server's item is one of this run's creations whose row does not
 * carry its id yet (an upload completed and not promoted, or cancelled and
 * being deleted there).
 */
export function registeredHere(serverId: string): boolean {
  return registered.has(serverId)
}

/**
 * The temporary row among `rows` (one level's rows, read before or after the server's listing)
 * that a server item is the creation of: its registration answered the item's id, the row was
 * promoted to it since the rows were read, or its registration is unanswered and it has the
 * item's name. Null when the item is none of them.
 */
export function creationOf(
  item: { id: string; name: string },
  rows: ReadonlyArray<{ id: string; displayName: string }>,
): string | null {
  const tempId = registered.get(item.id)
  if (tempId) return tempId
  for (const row of rows) {
    if (promoted.get(row.id) === item.id) return row.id
    if (registering.has(row.id) && row.displayName === item.name) return row.id
  }
  return null
}
