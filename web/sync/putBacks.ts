// Items the page moved back on disk after refusing where the user put them (into
// another data room, up to the top level). A change the kit raised at the refused
// place before the put-back (a file's new content waiting for quiet while it was
// moved) reaches the page after it, at a place where the item no longer is: it
// belongs to the item where the put-back left it.

/** A put-back older than this has long let every change raised before it through. */
export const PUT_BACK_MEMORY_MS = 2 * 60 * 1000

interface PutBack {
  to: string[]
  at: number
}

const putBacks = new Map<string, PutBack>()

function segmentsOf(path: string): string[] {
  return path.split(/[\\/]/).filter((segment) => segment !== '')
}

// "/room/a" for "Room\\a\\", "/room/A" and "/Room/a" alike: names differing in case only are one item.
function keyOf(segments: string[]): string {
  return `/${segments.join('/')}`.toLowerCase()
}

function forgetOld(now: number): void {
  for (const [key, entry] of putBacks) if (now - entry.at > PUT_BACK_MEMORY_MS) putBacks.delete(key)
}

/** The item the user put at `from` was moved back to `to`. */
export function recordPutBack(from: string, to: string, now = Date.now()): void {
  forgetOld(now)
  putBacks.set(keyOf(segmentsOf(from)), { to: segmentsOf(to), at: now })
}

/**
 * Where the item a change names at `path` was put back to: `path` itself at or below
 * a refused place, carried to the place the item went back to; undefined when no
 * put-back covers it.
 */
export function putBackPlace(path: string, now = Date.now()): string | undefined {
  forgetOld(now)
  if (putBacks.size === 0) return undefined
  const segments = segmentsOf(path)
  // The nearest refused place at or above the path: a folder put back carries what was below it.
  for (let n = segments.length; n > 0; n--) {
    const entry = putBacks.get(keyOf(segments.slice(0, n)))
    if (entry) return `/${[...entry.to, ...segments.slice(n)].join('/')}`
  }
  return undefined
}

/** For tests and a new session: nothing was put back. */
export function forgetPutBacks(): void {
  putBacks.clear()
}
