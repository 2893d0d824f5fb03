// A data room that drops out of the user's writable list (deleted, edit rights
// lost, or deselected on this computer) can no longer take uploads. What it holds that the server does not have
// (new files and folders, local edits not uploaded yet) leaves the synchronisation
// folder for the recovery folder beside it, as at an uninstall, before the room
// itself is removed: its uploads end first, then the native mover copies each item
// out through the mount and removes it only once the copy is whole.

import { notifyMessage } from '../i18n/notifications'
import { errorText, log, nodeRepository, type NodeRecord } from '../nodedb'
import { invoke } from '../shell/bridge'
import { engineDeps } from '../sync/deps'
import { NativeCommands } from '../shell/native'
import { cancelUpload, useUploadsStore } from '../transfer'

/** What `cmd_keep_unsynced_items` answers. */
export interface KeptItems {
  moved: number
  /** The recovery folder; null when nothing was moved. */
  folder: string | null
  /** Root-relative paths that stayed in place. */
  failed: string[]
}

// The notices say why the room left: the user deselected it here, or the server no longer offers it.
const NOTICES = {
  deselected: { moved: 'notification.kept.dataroomDeselectedMoved', left: 'notification.kept.dataroomDeselectedLeft' },
  gone: { moved: 'notification.kept.dataroomMoved', left: 'notification.kept.dataroomLeft' },
}

const depth = (path: string) => path.split('/').length

/** Root-relative paths, each once, parents before what is inside them. */
export function unsentItems(paths: readonly string[]): string[] {
  const unique = [...new Set(paths.map((path) => path.replace(/^\/+/, '')).filter((path) => path !== ''))]
  return unique.sort((a, b) => depth(a) - depth(b) || (a < b ? -1 : a > b ? 1 : 0))
}

/** The native answer, read defensively: anything unreadable counts as nothing moved. */
export function keptItemsOf(answer: unknown, asked: readonly string[]): KeptItems {
  const record = (answer ?? {}) as { unsyncedItems?: unknown; recoveryFolder?: unknown; failed?: unknown }
  const folder = typeof record.recoveryFolder === 'string' && record.recoveryFolder !== '' ? record.recoveryFolder : null
  const moved = typeof record.unsyncedItems === 'number' && record.unsyncedItems > 0 ? record.unsyncedItems : 0
  if (!Array.isArray(record.failed)) return { moved: 0, folder, failed: [...asked] }
  return { moved, folder, failed: record.failed.filter((item): item is string => typeof item === 'string') }
}

/** Ends the room's queued, paused and running uploads: their kit tasks fail and their temporary rows go. */
async function cancelUploadsOf(nodeIds: ReadonlySet<string>): Promise<void> {
  const rows = useUploadsStore().inProgressUploads.filter((row) => nodeIds.has(row.nodeId))
  await Promise.allSettled(rows.map((row) => cancelUpload(row.id)))
}

/**
 * Moves the room's work not uploaded yet to the recovery folder; "moved" when all
 * of it went (the room may be removed now), "kept" when something stayed, which
 * keeps the room too.
 */
export async function keepUnsentWork(room: NodeRecord): Promise<'moved' | 'kept'> {
  const temps = await nodeRepository.findTempNodesUnder([room.id])
  const pathOf = new Map<string, string>()
  for (const row of temps) {
    const path = await nodeRepository.getLocalPathOfNode(row.id).catch(() => null)
    if (path) pathOf.set(row.id, path)
  }
  const items = unsentItems([...pathOf.values()])
  const roomPath = (await nodeRepository.getLocalPathOfNode(room.id).catch(() => null))?.replace(/^\/+/, '') || items[0]?.split('/')[0]
  if (!roomPath) return 'moved'
  const tempIds = new Set(temps.map((row) => row.id))
  if (temps.length > 0) {
    log.warn(`[vanishedDataroom] Dataroom ${room.id} is gone from the list with ${items.length} item(s) not uploaded yet; moving them out`)
    await cancelUploadsOf(tempIds)
  }

  // The native side adds what the kit holds as not in sync below the room and has no
  // upload here (a refused upload, a change made while the program was not running).
  let kept: KeptItems
  try {
    kept = keptItemsOf(await invoke<unknown>(NativeCommands.KEEP_UNSYNCED_ITEMS, { items, room: roomPath }), items)
  } catch (error) {
    if (items.length === 0) {
      // Nothing of its own to keep: the room goes, and the kit refuses to delete what is not in sync.
      log.warn(`[vanishedDataroom] Could not ask which items of dataroom ${room.id} are not in sync: ${errorText(error)}`)
      return 'moved'
    }
    log.error(`[vanishedDataroom] The items of dataroom ${room.id} could not be moved out: ${errorText(error)}`)
    kept = { moved: 0, folder: null, failed: [...items] }
  }
  if (items.length === 0 && kept.moved === 0 && kept.failed.length === 0) return 'moved'
  const notice = NOTICES[engineDeps().datarooms.isDataroomDeselected(room.id) ? 'deselected' : 'gone']
  const stayed = new Set(kept.failed)
  // A row goes only when it and everything below it went (deleting a row takes the rows below with it).
  const holdsStayed = (path: string) => stayed.has(path) || kept.failed.some((item) => item.startsWith(`${path}/`))
  for (const row of temps) {
    const path = pathOf.get(row.id)
    if (!path || holdsStayed(path)) continue
    await nodeRepository.deleteNode(row.id).catch(() => undefined) // a cancelled upload dropped it already
  }
  if (stayed.size > 0 || !kept.folder) {
    log.warn(`[vanishedDataroom] ${stayed.size} item(s) of dataroom ${room.id} stay in place`)
    void notifyMessage(notice.left, { name: room.displayName, count: Math.max(stayed.size, 1) })
    return 'kept'
  }
  // The uploads list no longer shows what it could not upload there: the notice says where it went.
  const uploads = useUploadsStore()
  const ended = [...uploads.uploads.values()].filter((row) => tempIds.has(row.nodeId) && (row.status === 'failed' || row.status === 'cancelled'))
  for (const row of ended) uploads.removeFinishedRowsFor(row.fileName, row.parentId)
  log.info(`[vanishedDataroom] Moved ${kept.moved} item(s) of dataroom ${room.id} to the recovery folder`)
  void notifyMessage(notice.moved, {
    name: room.displayName,
    count: kept.moved,
    folder: `${kept.folder}/${room.displayName}`,
  })
  return 'moved'
}
