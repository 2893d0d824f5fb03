// A file the server lost (restored to an older tree) while the kit holds it as
// in sync: the kit raises it again as a creation, and the create_file road
// uploads it as a new file. Only files: a lost folder is created again by the
// reconciliation (web/ops recreateFolderL2R) before the files below it come here.

import { errorText, log, nodeRepository, redactPath, type NodeRecord } from '../nodedb'
import { invokeNative, NativeCommands } from '../shell/native'
import { isTempId } from '../sync/guards'
import { useUploadsStore } from './uploadsStore'

export async function uploadAgain(row: NodeRecord): Promise<void> {
  if (row.type !== 'file') {
    log.warn(`[uploadAgain] ${row.type} ${row.id} is not uploaded again; only files are`)
    return
  }
  // A newer version of the file is on its way: the server gave it the place of this one,
  // whose row goes once that upload is promoted.
  const name = row.local_name ?? row.displayName
  const parentId = row.local_parent_id ?? row.remote_parent_id
  if (name && parentId && useUploadsStore().inProgressOf(name, parentId).length > 0) {
    log.info(`[uploadAgain] File ${row.id} is being replaced by a newer version on its way; it is not uploaded again`)
    return
  }
  // A newer version reached the server and its row is there: this row is the previous
  // version's, left behind when its removal was refused (the disk full).
  if (name && parentId) {
    try {
      const newer = (await nodeRepository.getNodesByParentAndName(parentId, name)).find((other) => other.id !== row.id && !isTempId(other.id))
      if (newer) {
        await nodeRepository.deleteNode(row.id)
        log.info(`[uploadAgain] File ${row.id} is the previous version of ${newer.id}; its row is removed instead`)
        return
      }
    } catch (error) {
      log.warn(`[uploadAgain] Could not tell whether file ${row.id} has a newer version: ${errorText(error)}`)
      return
    }
  }
  const path = await nodeRepository.getLocalPathOfNode(row.id)
  if (!path) {
    log.warn(`[uploadAgain] File ${row.id} has no local path; nothing to upload`)
    return
  }
  try {
    await invokeNative(NativeCommands.MARK_FILE_UNSYNCED, { path })
  } catch (error) {
    log.error(`[uploadAgain] The file ${redactPath(path)} could not be raised again: ${errorText(error)}`)
    return
  }
  // The creation arrives after the bridge's debounce and makes its own row; the
  // server id the server no longer knows must not stay beside it.
  await nodeRepository.deleteNode(row.id)
  log.info(`[uploadAgain] File ${redactPath(path)} is uploaded again`)
}
