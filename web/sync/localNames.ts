// Names an item gets on disk: conflict copies, collision-free data-room names,
// and the name and parent comparisons of the conflict checks.

import { nodeRepository } from '../nodedb'

/** A name split at its last '.', the dot belonging to the extension; a leading dot alone is no extension. */
export function splitFileName(name: string): { baseName: string; extension: string } {
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return { baseName: name, extension: '' }
  return { baseName: name.slice(0, dot), extension: name.slice(dot) }
}

const two = (n: number) => String(n).padStart(2, '0')

/** The local date as YYYY-MM-DD. */
export function formatConflictDate(date: Date): string {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`
}

/** The local time as HHMMSS, hours 00 to 23. */
export function formatConflictTime(date: Date): string {
  return `${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`
}

/** "report (conflicted copy 2024-03-07 090502).pdf" for "report.pdf"; folders follow the same rule. */
export function makeConflictedCopyName(name: string, date: Date = new Date()): string {
  const { baseName, extension } = splitFileName(name)
  return `${baseName} (conflicted copy ${formatConflictDate(date)} ${formatConflictTime(date)})${extension}`
}

export const COLLISION_FREE_CANDIDATES = 100

/** The base, then base_1 … base_99: the first that `isTaken` answers false for. */
export async function findCollisionFreeName(
  baseName: string,
  isTaken: (candidate: string) => boolean | Promise<boolean>,
): Promise<string> {
  for (let n = 0; n < COLLISION_FREE_CANDIDATES; n++) {
    const candidate = n === 0 ? baseName : `${baseName}_${n}`
    if (!(await isTaken(candidate))) return candidate
  }
  throw new Error(`Could not resolve a collision-free name for "${baseName}" after ${COLLISION_FREE_CANDIDATES} attempts`)
}

/**
 * A display name no other data room has (ignoring case). A failing check fails
 * the name: a database error must not hand out a name that may be taken.
 */
export function uniqueDataroomName(name: string, nodeId: string): Promise<string> {
  return findCollisionFreeName(name, (candidate) => nodeRepository.isDataroomNameTaken(candidate, nodeId))
}

/** Ids of every item whose lower-cased name another item shares. */
export function findNameCollisions(items: ReadonlyArray<{ id: string; name: string }>): Set<string> {
  const groups = new Map<string, string[]>()
  for (const item of items) {
    const key = item.name.toLowerCase()
    const ids = groups.get(key)
    if (ids) ids.push(item.id)
    else groups.set(key, [item.id])
  }
  const colliding = new Set<string>()
  for (const ids of groups.values()) if (ids.length > 1) ids.forEach((id) => colliding.add(id))
  return colliding
}

export function namesEqualCaseInsensitive(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) throw new Error('[namesEqualCaseInsensitive] at least one name is empty or null')
  return a.toLowerCase() === b.toLowerCase()
}

export function wasContentItemMoved(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) throw new Error('[wasContentItemMoved] at least one parent ID is empty or null')
  return a !== b
}
