// A file the kit raises again at its start (its creation was never answered: the program was
// killed) may have reached the server all the same, its answer lost. The start's pass then
// meets that server file at a name the local file holds on disk, and the table knows neither
// as the other. The pass leaves the server file to the creation, which takes it as itself when
// it is what this creation registers (same folder, name, size and modification time); a file
// that differs is uploaded as its own, and the next pass brings the server's down beside it.

/** The server file a pass left to the local creation at its name. */
export interface ServerTwin {
  id: string
  parentId: string
  name: string
  size: number | null
  lastModified: number | null
  fileVersionSetId: string | null
}

/** How long after the kit's start a pass leaves such a file to the creations it raises again. */
export const RAISED_AGAIN_WINDOW_MS = 60_000

let kitStartedAt: number | null = null
const waiting = new Map<string, ServerTwin>()
const leftOnce = new Set<string>()

const key = (parentId: string, name: string) => `${parentId}/${name}`

/** The kit started (or a page joined it): what it raised again comes now. */
export function noteKitStarted(at = Date.now()): void {
  kitStartedAt = at
}

/** Whether the kit started (or a page joined it) so lately that what it raised again may still come. */
export function soonAfterKitStart(now = Date.now()): boolean {
  return kitStartedAt !== null && now - kitStartedAt <= RAISED_AGAIN_WINDOW_MS
}

/** Whether a pass may still leave the server file `id` to a creation (before asking the server about it). */
export function mayLeaveToCreation(id: string, now = Date.now()): boolean {
  return soonAfterKitStart(now) && !leftOnce.has(id)
}

/**
 * Whether the pass leaves `twin` to the local creation at its name: only soon after the kit's
 * start and once per server file; met again, it is a conflict as any other.
 */
export function leaveToCreation(twin: ServerTwin, now = Date.now()): boolean {
  if (!mayLeaveToCreation(twin.id, now)) return false
  leftOnce.add(twin.id)
  waiting.set(key(twin.parentId, twin.name), twin)
  return true
}

/** The server file left to the creation of `name` in `parentId`, once. */
export function takeServerTwin(parentId: string, name: string): ServerTwin | null {
  const k = key(parentId, name)
  const twin = waiting.get(k) ?? null
  waiting.delete(k)
  return twin
}

/** Whether a creation of `size` bytes modified at `lastModified` is what the server file holds. */
export function isSameCreation(twin: ServerTwin, size: number, lastModified: number): boolean {
  return twin.size === size && twin.lastModified !== null && twin.lastModified === lastModified
}

export function resetServerTwins(): void {
  kitStartedAt = null
  waiting.clear()
  leftOnce.clear()
}
