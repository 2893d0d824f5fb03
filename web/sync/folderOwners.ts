// Who makes a folder's children at a time: the folder's first listing (the kit asked
// for it) or a reconciliation pass's level of it. Both would otherwise make the same
// items, the second meeting a name the first took. One of them owns the folder at a
// time, in the order they asked; the other waits. While a listing waits, the pass
// makes no more of that folder's children (the listing makes them), and the server
// items one of them fetched go to the other instead of being fetched again: a pass's
// items to the listing that waited for it, a listing's to the pass that compares the
// folder later in the same pass.

import type { ServerContentItem } from './remoteContent'

export type FolderOwner = 'listing' | 'pass'

/** A folder held; `release` lets the next in line have it. */
export interface FolderClaim {
  /** Whether someone held or waited for the folder when it was asked for. */
  readonly waited: boolean
  /**
   * The server items the previous owner fetched for the folder, once: a pass's, taken
   * by the listing that waited for it. None when nobody handed any over.
   */
  takeHandedOver(): ServerContentItem[] | undefined
  /** The folder's server items, for the next owner (a listing waiting behind this pass). */
  handOver(items: ServerContentItem[]): void
  release(): void
}

interface Folder {
  /** The owners that hold (the first) or wait for the folder, in order. */
  queue: Array<{ owner: FolderOwner }>
  tail: Promise<void>
  handed?: ServerContentItem[]
}

const folders = new Map<string, Folder>()

/** Waits until the folder is this owner's, then answers the claim; nothing times out. */
export async function claimFolder(folderId: string, owner: FolderOwner): Promise<FolderClaim> {
  let folder = folders.get(folderId)
  if (!folder) {
    folder = { queue: [], tail: Promise.resolve() }
    folders.set(folderId, folder)
  }
  const entry = { owner }
  const waited = folder.queue.length > 0
  folder.queue.push(entry)
  const before = folder.tail
  let letGo!: () => void
  const mine = new Promise<void>((resolve) => (letGo = resolve))
  folder.tail = before.then(() => mine)
  await before
  const held = folder
  // What the previous owner left is this owner's only; anything older is not handed on.
  let handed = held.handed
  held.handed = undefined
  let released = false
  return {
    waited,
    takeHandedOver() {
      const items = handed
      handed = undefined
      return items
    },
    handOver(items) {
      held.handed = items
    },
    release() {
      if (released) return
      released = true
      held.queue.splice(held.queue.indexOf(entry), 1)
      // Handed over only to a listing next in line: a pass compares what it fetched itself.
      if (held.queue[0]?.owner !== 'listing') held.handed = undefined
      if (held.queue.length === 0 && folders.get(folderId) === held) folders.delete(folderId)
      letGo()
    },
  }
}

/** Whether a listing waits for this folder: a pass holding it makes no more of its children. */
export function listingWaitsFor(folderId: string): boolean {
  return folders.get(folderId)?.queue.slice(1).some((entry) => entry.owner === 'listing') ?? false
}

// ---- a listing's items for the running pass -----------------------------------------

/** The most items of finished listings kept for the running pass; past that it fetches them itself. */
export const KEPT_LISTING_ITEMS = 50_000

let passRunning = false
const kept = new Map<string, ServerContentItem[]>()
let keptItems = 0
// Folders the running pass has compared or made: a listing of them is never taken by it.
const passDone = new Set<string>()

/** A pass starts: what listings fetch from now on is as fresh as what it would fetch. */
export function beginPass(): void {
  passRunning = true
  kept.clear()
  keptItems = 0
  passDone.clear()
}

export function endPass(): void {
  passRunning = false
  kept.clear()
  keptItems = 0
  passDone.clear()
}

/** The running pass compared this folder, or made it (and leaves its children to its first listing). */
export function passHasDone(folderId: string): void {
  passDone.add(folderId)
  const items = kept.get(folderId)
  if (items) {
    kept.delete(folderId)
    keptItems -= items.length
  }
}

/** A listing answered with these server items: kept for the running pass when it has yet to compare the folder. */
export function keepListing(folderId: string, items: ServerContentItem[]): void {
  if (!passRunning || passDone.has(folderId) || keptItems + items.length > KEPT_LISTING_ITEMS) return
  keptItems += items.length - (kept.get(folderId)?.length ?? 0)
  kept.set(folderId, items)
}

/** Whether a listing's items would be kept for the running pass (so the listing gathers them). */
export function wouldKeepListing(folderId: string): boolean {
  return passRunning && !passDone.has(folderId) && keptItems < KEPT_LISTING_ITEMS
}

/** The items a listing fetched during this pass, once; the pass then compares with them. */
export function takeListing(folderId: string): ServerContentItem[] | undefined {
  const items = kept.get(folderId)
  passHasDone(folderId)
  return items
}

/** For tests: the folders held or waited for. */
export const folderOwnersTesting = {
  held: (): string[] => [...folders.keys()],
  kept: (): string[] => [...kept.keys()],
}
