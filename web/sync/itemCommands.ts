// The page's wrappers of the native item commands: each invokes one command,
// logs its line, and passes the command's failure on unchanged.

import { errorText, log, redactName, redactPath } from '../nodedb'
import { ItemType } from './native'
import { NativeCommands, invokeNative, type NativeCommand } from '../shell/native'

async function logFailure<T>(run: Promise<T>, line: (error: string) => string): Promise<T> {
  try {
    return await run
  } catch (error) {
    log.error(line(errorText(error)))
    throw error
  }
}

function invoke(command: NativeCommand, args: Record<string, unknown>): Promise<unknown> {
  return invokeNative(command, args)
}

export function createLocalFolder(
  path: string,
  creationTime: number,
  lastModifiedTime: number,
  isPublic: boolean,
): Promise<unknown> {
  return logFailure(
    invoke(NativeCommands.CREATE_FOLDER, { path, attributes: 0, creationTime, lastModifiedTime, isPublic }),
    (e) => `Failed to create folder at path: ${redactPath(path)}: ${e}`,
  )
}

export function createLocalFile(path: string, size: number, creationTime: number, lastModifiedTime: number): Promise<unknown> {
  return logFailure(
    invoke(NativeCommands.CREATE_FILE, { path, attributes: 0, size, creationTime, lastModifiedTime }),
    (e) => `Failed to create file at path: ${redactPath(path)}: ${e}`,
  )
}

export function updateLocalFolderPublicState(path: string, isPublic: boolean): Promise<unknown> {
  return logFailure(
    invoke(NativeCommands.UPDATE_FOLDER_PUBLIC_STATE, { path, isPublic }),
    (e) => `Failed to update public state of folder: ${redactPath(path)}: ${e}`,
  )
}

export function moveLocalItem(oldPath: string, newPath: string, itemType: ItemType): Promise<unknown> {
  log.debug(`[moveL2RService] Moving item: ${redactPath(oldPath)} -> ${redactPath(newPath)} (type: ${itemType})`)
  return invoke(NativeCommands.MOVE_ITEM, { oldPath, newPath, itemType })
}

export function localRenameItem(path: string, newName: string, itemType: ItemType): Promise<unknown> {
  log.debug(`[localRenameItem] Renaming item: ${redactPath(path)} -> ${redactName(newName)} (type: ${itemType})`)
  return invoke(NativeCommands.RENAME_ITEM, { path, newName, itemType })
}

/** "file" for a file, "folder" for a folder or data room. */
export function itemTypeOf(nodeType: string): ItemType {
  return nodeType === 'file' ? ItemType.File : ItemType.Folder
}
