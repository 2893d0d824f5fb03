// The kit raises the events of an item in order, but their handlers run side by
// side, each waiting on the table and the bridge. A handler that writes the row
// at a path claims it before its first wait; a later handler of the same path
// (a rename, a move, a deletion, a creation over a name just left) waits for
// the rows claimed before it. A claim ends once the handler's change is
// written and queued, never when it reached the server, so no event waits
// behind a transfer.

const claims = new Map<string, Set<Promise<void>>>()
// The claims below each folder path, so that a lookup never walks every claim: a large
// copy has thousands in flight at once.
const claimsBelow = new Map<string, Set<Promise<void>>>()

// "/Room/a" for "Room/a/", "/room/A" and "/Room/a" alike: names differing in case only are one item.
function keyOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  return (trimmed.startsWith('/') ? trimmed : `/${trimmed}`).toLowerCase()
}

// The folder paths above `key`: "/room/a/b" -> "/room", "/room/a".
function ancestorsOf(key: string): string[] {
  const out: string[] = []
  for (let at = key.indexOf('/', 1); at > 0; at = key.indexOf('/', at + 1)) out.push(key.slice(0, at))
  return out
}

function addTo(map: Map<string, Set<Promise<void>>>, key: string, claim: Promise<void>): void {
  const set = map.get(key) ?? new Set<Promise<void>>()
  set.add(claim)
  map.set(key, set)
}

function removeFrom(map: Map<string, Set<Promise<void>>>, key: string, claim: Promise<void>): void {
  const set = map.get(key)
  if (set?.delete(claim) && set.size === 0) map.delete(key)
}

/** Claims the row at `path` for the caller; answers the release, which may be called more than once. */
export function writingRowAt(path: string): () => void {
  const key = keyOf(path)
  let release!: () => void
  const claim = new Promise<void>((resolve) => (release = resolve))
  const above = ancestorsOf(key)
  addTo(claims, key, claim)
  for (const folder of above) addTo(claimsBelow, folder, claim)
  let released = false
  return () => {
    release()
    if (released) return
    released = true
    removeFrom(claims, key, claim)
    for (const folder of above) removeFrom(claimsBelow, folder, claim)
  }
}

/**
 * Completes once every row claimed before this call at one of the paths, at a
 * folder above one of them or at an item below one of them has been written: a
 * change below a folder that is being moved, renamed or created finds that
 * folder's row where it ends, and a folder's rename or move waits for the
 * changes below it that came first, which look their rows up by path.
 */
export function rowWrittenAt(...paths: string[]): Promise<void> {
  const earlier = new Set<Promise<void>>()
  for (const key of paths.map(keyOf)) {
    for (const at of [key, ...ancestorsOf(key)]) for (const claim of claims.get(at) ?? []) earlier.add(claim)
    for (const claim of claimsBelow.get(key) ?? []) earlier.add(claim)
  }
  return earlier.size === 0 ? Promise.resolve() : Promise.all(earlier).then(() => undefined)
}

/**
 * Runs `work` once the rows claimed earlier at the paths are written, holding
 * the paths itself until `work` calls its `written` (or ends).
 */
export async function inRowOrder<T>(paths: string[], work: (written: () => void) => Promise<T>): Promise<T> {
  const before = rowWrittenAt(...paths)
  const releases = paths.map((path) => writingRowAt(path))
  const written = () => releases.forEach((release) => release())
  try {
    await before
    return await work(written)
  } finally {
    written()
  }
}
