// Small checks the event handlers share: temporary node ids and the refusal of
// structure changes at the data-room level.

import { engineDeps } from './deps'
import { DataroomLevelOperationError } from './errors'
import { FileSystemEventType, type FileSystemEvent } from './native'

/** Marks the id of a node that exists only on disk so far. */
export const TEMP_ID_PREFIX = 'TEMP_'

function uuidV4(): string {
  const bytes = new Uint8Array(16)
  crypto.getRandomValues(bytes)
  bytes[6] = (bytes[6] & 0x0f) | 0x40
  bytes[8] = (bytes[8] & 0x3f) | 0x80
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

/** "TEMP_" and a new random version-4 UUID, lower case. */
export function newTempId(): string {
  return TEMP_ID_PREFIX + uuidV4()
}

export function isTempId(id: string): boolean {
  return id.startsWith(TEMP_ID_PREFIX)
}

const checkedAtPath = new Set<string>([
  FileSystemEventType.CreateFile,
  FileSystemEventType.CreateFolder,
  FileSystemEventType.RenameItem,
  FileSystemEventType.DeleteItem,
])

/**
 * Refuses creations, renames and deletions directly below the root, and moves
 * from or to it, with `DataroomLevelOperationError`; other kinds pass anywhere.
 */
export function assertNotDataroomLevel(event: FileSystemEvent): void {
  const { isDataroomPath } = engineDeps()
  if (checkedAtPath.has(event.type)) {
    if (isDataroomPath(event.path)) throw new DataroomLevelOperationError(event.type)
  } else if (event.type === FileSystemEventType.MoveItem) {
    if (isDataroomPath(event.path) || (event.newPath !== undefined && isDataroomPath(event.newPath)))
      throw new DataroomLevelOperationError(event.type)
  }
}

function isNotFound(error: unknown): boolean {
  if (typeof error !== 'object' || error === null) return false
  const { name, code } = error as { name?: unknown; code?: unknown }
  return name === 'DBError' && code === 'NODE_NOT_FOUND'
}

/** Whether the path names a data room that the table holds; only paths directly below the root are looked up. */
export async function isExistingDataroomPath(path: string): Promise<boolean> {
  const deps = engineDeps()
  if (!deps.isDataroomPath(path)) return false
  try {
    const row = await deps.nodes.getNodeByPath(path)
    return row.type === 'dataroom'
  } catch (error) {
    if (isNotFound(error)) return false
    throw error
  }
}
