// The kit raises the events of an item in order, but their handlers run side by
// side, each waiting on the table and the bridge. A handler that writes the row
// at a path claims it before its first wait; a later handler of the same path
// (a rename, a move, a deletion, a creation over a name just left) waits for
// the rows claimed before it. A claim ends once the handler's change is
// written and queued, never when it reached the server, so no event waits
// behind a transfer.

const claims = new Map<string, Set<Promise<void>>>()

// "/Room/a" for "Room/a/", "/room/A" and "/Room/a" alike: names differing in case only are one item.
function keyOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  return (trimmed.startsWith('/') ? trimmed : `/${trimmed}`).toLowerCase()
}

/** Claims the row at `path` for the caller; answers the release, which may be called more than once. */
export function writingRowAt(path: string): () => void {
  const key = keyOf(path)
  let release!: () => void
  const claim = new Promise<void>((resolve) => (release = resolve))
  const set = claims.get(key) ?? new Set<Promise<void>>()
  set.add(claim)
  claims.set(key, set)
  return () => {
    release()
    set.delete(claim)
    if (set.size === 0 && claims.get(key) === set) claims.delete(key)
  }
}

// `other` is `key`, a folder above it or an item below it.
function related(key: string, other: string): boolean {
  return other === key || key.startsWith(`${other}/`) || other.startsWith(`${key}/`)
}

/**
 * Completes once every row claimed before this call at one of the paths, at a
 * folder above one of them or at an item below one of them has been written: a
 * change below a folder that is being moved, renamed or created finds that
 * folder's row where it ends, and a folder's rename or move waits for the
 * changes below it that came first, which look their rows up by path.
 */
export function rowWrittenAt(...paths: string[]): Promise<void> {
  const keys = paths.map(keyOf)
  const earlier: Promise<void>[] = []
  for (const [other, set] of claims) if (keys.some((key) => related(key, other))) earlier.push(...set)
  return earlier.length === 0 ? Promise.resolve() : Promise.all(earlier).then(() => undefined)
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
