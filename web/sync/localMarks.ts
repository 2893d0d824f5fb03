// Rows a local change touched, stamped in the order the changes happen. A pass's
// listing of a folder can be older than a change the user made there meanwhile (a
// rename, move, deletion or new version that reached the server after the folder
// was listed): applied to the table as it is now, it would turn that change back on
// disk. The pass watches from before it lists, and leaves the rows changed since
// to the next pass.

let clock = 0
// Stamp of each row's latest change, kept only while a watch is open.
const marks = new Map<string, number>()
// Rows whose change is being carried to the server now: their table and the server
// may be written at any moment, so no listing is newer than them.
const carrying = new Map<string, number>()
// Watches open now, by their stamp.
const watches = new Map<number, number>()

/** A change of these rows is made (on the server or in the table, or about to be). */
export function markLocalChange(...ids: string[]): void {
  clock++
  // With no watch open, every later watch starts after this mark.
  if (watches.size === 0) return
  for (const id of ids) marks.set(id, clock)
}

/** Runs the change of the row, marked before and after, and held as changing while it runs. */
export async function carryingLocalChange<T>(id: string, change: () => Promise<T>): Promise<T> {
  markLocalChange(id)
  carrying.set(id, (carrying.get(id) ?? 0) + 1)
  try {
    return await change()
  } finally {
    const left = (carrying.get(id) ?? 1) - 1
    if (left > 0) carrying.set(id, left)
    else carrying.delete(id)
    markLocalChange(id)
  }
}

/** What a listing taken after `localChangesWatch` may be applied to. */
export interface LocalChangesWatch {
  /** Whether the row changed locally since the watch began, or its change is on its way. */
  changed(id: string): boolean
  close(): void
}

/** Taken before a listing is asked for: the rows changed from now on are newer than it. */
export function localChangesWatch(): LocalChangesWatch {
  const since = clock
  watches.set(since, (watches.get(since) ?? 0) + 1)
  let open = true
  return {
    changed: (id) => carrying.has(id) || (marks.get(id) ?? 0) > since,
    close() {
      if (!open) return
      open = false
      const left = (watches.get(since) ?? 1) - 1
      if (left > 0) watches.set(since, left)
      else watches.delete(since)
      if (watches.size === 0) marks.clear()
    },
  }
}
