// Reading ahead the server content of the subfolders of a folder just listed for
// the first time. Whoever opens a folder usually opens its subfolders next (a file
// manager, `ls -R`, a backup tool), and each of those first listings would wait
// for its pages one request after another. So once a folder's first listing is
// answered, the content of a few of its never-listed subfolders is fetched ahead,
// a couple at a time; the kit's listing of such a subfolder then takes those pages
// instead of asking the server again. Nothing reaches the kit or the table before
// the kit asks for the folder. Pages older than READ_AHEAD_FRESH_MS are never
// used, and a reconciliation or a teardown drops everything read ahead.

import type { ApiClient } from '../api'
import { ContentFetch } from './remoteContent'

/** The most subfolders of one listing read ahead. */
export const READ_AHEAD_FOLDERS = 16
/** Folders read ahead at the same time (each one request after another). */
export const READ_AHEAD_RUNNING = 2
/** The most pages of one folder read ahead; its listing asks the rest. */
export const READ_AHEAD_PAGES = 5
/** How long pages read ahead stand in for the server's answer, from their first request. */
export const READ_AHEAD_FRESH_MS = 30_000
/** The most folders waiting to be read ahead, or read and not taken. */
const READ_AHEAD_KEPT = 256

interface Entry {
  folderId: string
  client: ApiClient
  queuedAt: number
  // Which call of readAhead asked for it: the newest go first.
  batch: number
  fetch?: ContentFetch
  startedAt?: number
}

// In the order they were asked for; the oldest go first when the bound is reached.
const entries = new Map<string, Entry>()
let running = 0
let batches = 0
let now = () => Date.now()

function start(entry: Entry): ContentFetch {
  const fetch = new ContentFetch(entry.folderId, entry.client, READ_AHEAD_PAGES)
  entry.fetch = fetch
  entry.startedAt = now()
  running++
  void fetch.done.then(() => {
    running--
    startNext()
  })
  return fetch
}

// The folders of the newest listing first, in their order: a tree is mostly walked depth first
// (`ls -R`, a backup, a user going down), so its subfolders are opened before the parent's siblings.
function startNext(): void {
  const waiting = [...entries.values()].filter((entry) => !entry.fetch).sort((a, b) => b.batch - a.batch)
  for (const entry of waiting) {
    if (running >= READ_AHEAD_RUNNING) return
    start(entry)
  }
}

function drop(entry: Entry): void {
  entries.delete(entry.folderId)
  entry.fetch?.stop()
}

/**
 * Reads ahead the content of these folders (the first READ_AHEAD_FOLDERS of them, leaving out
 * those `listing` says are being listed already), a couple at a time, before those of earlier calls.
 */
export function readAhead(folderIds: readonly string[], client: ApiClient, listing: (folderId: string) => boolean = () => false): void {
  const batch = ++batches
  for (const folderId of folderIds.filter((id) => !listing(id)).slice(0, READ_AHEAD_FOLDERS)) {
    if (entries.has(folderId)) continue
    entries.set(folderId, { folderId, client, queuedAt: now(), batch })
  }
  for (const entry of [...entries.values()].slice(0, Math.max(0, entries.size - READ_AHEAD_KEPT))) drop(entry)
  startNext()
}

/**
 * The content read ahead for this folder, once: still arriving or arrived, started now
 * when it was only waiting; none when nothing fresh is there.
 */
export function takeReadAhead(folderId: string): ContentFetch | undefined {
  const entry = entries.get(folderId)
  if (!entry) return undefined
  entries.delete(folderId)
  // A read-ahead that failed says nothing of the server now: the listing asks it itself.
  if (entry.fetch?.failed || now() - (entry.startedAt ?? entry.queuedAt) > READ_AHEAD_FRESH_MS) {
    entry.fetch?.stop()
    return undefined
  }
  return entry.fetch ?? start(entry)
}

/** Drops everything read ahead: the server may have changed since (a reconciliation), or the engine stops. */
export function dropReadAheads(): void {
  for (const entry of [...entries.values()]) drop(entry)
}

/** For tests: the clock the freshness is measured with, and the folders held. */
export const readAheadTesting = {
  setClock(clock: () => number): void {
    now = clock
  },
  held: (): string[] => [...entries.keys()],
  running: (): number => running,
}
