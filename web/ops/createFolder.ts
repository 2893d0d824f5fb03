// A folder the user creates in the synchronisation folder is created on the
// server. Its row starts with a temporary id and takes the server's id before
// the kit task is answered, so the events the native side held back under the
// new folder find their parent by its server id.

import { errorText, isDBError, log, nodeRepository, redactName, redactPath, type NodeRecord, type PromoteUpdate } from '../nodedb'
import {
  CbfsErrorCode,
  DataroomLevelOperationError,
  FolderCreateError,
  assertNotDataroomLevel,
  changeRecorded,
  createFolderL2RAction,
  enqueueSyncAction,
  finalizeTask,
  holdChange,
  isRefusedWrite,
  newTempId,
  updateLocalFolderPublicState,
  type ActionError,
  type CreateFolderL2RAction,
  type FileSystemEvent,
  fetchContent,
  isTempId,
  soonAfterKitStart,
  supersedeHeldChange,
} from '../sync'
import {
  abandonPromotion,
  beginCreation,
  currentNodeId,
  recordPromotion,
  registrationAnswered,
  registrationSent,
} from '../transfer/promotions'
import { rowWrittenAt, writingRowAt } from '../sync/rowOrder'
import { addFileOperationBreadcrumb, eventPath, notify, report } from './common'
import { createFolder, FolderNameTakenError, NoAnswerError } from './graphql'

const OPERATION = 'folder.create.l2r'

// Rows an earlier run wrote for folders whose creation it may have sent: the server is
// asked for the folder before it is created again.
const answerMayBeLost = new Set<string>()

/**
 * The row an earlier run wrote for this very folder: the kit raises a folder again
 * after a restart when its creation was never answered (the program was killed).
 */
async function earlierRowOf(parentId: string, name: string): Promise<NodeRecord | null> {
  const rows = await nodeRepository.getNodesByParentAndName(parentId, name)
  return rows.find((r) => r.type === 'folder' && r.local_name === name && r.local_parent_id === parentId && !r.local_deleted) ?? null
}

/** Attempts at writing the server's id into the row before the creation counts as failed. */
export const PROMOTE_ATTEMPTS = 3

export async function createFolderService(event: FileSystemEvent): Promise<void> {
  const { taskid: taskId, name = '', parent = '' } = event
  log.debug(
    `[createFolderService] Handling create folder event with name ${redactName(name)}, parent ${redactPath(parent)}, for taskid ${taskId}`,
  )
  // Claimed before the first wait: a change of the new folder raised meanwhile waits for its row.
  const path = event.path || `${eventPath(parent)}/${name}`
  const before = rowWrittenAt(path)
  const written = writingRowAt(path)
  supersedeHeldChange(event)
  let recorded = false
  try {
    await before
    assertNotDataroomLevel(event)
    addFileOperationBreadcrumb('Create folder L2R started', { taskId })
    let parentNode: NodeRecord
    try {
      parentNode = await nodeRepository.getNodeByPath(parent)
    } catch (error) {
      if (isDBError(error, 'NODE_NOT_FOUND'))
        throw new FolderCreateError(CbfsErrorCode.FileOrFolderNotFound, 'Node not found for folder creation')
      if (isRefusedWrite(error)) throw error
      throw new FolderCreateError(CbfsErrorCode.OperationError, 'Error getting node ID for folder creation')
    }
    const earlier = await earlierRowOf(parentNode.id, name)
    if (earlier && !isTempId(earlier.id)) {
      // Made on the server and recorded before a kill took its answer: the same folder.
      log.info(`[createFolderService] Folder of task ${taskId} is on the server already as ${earlier.id}`)
      recorded = true
      changeRecorded(event)
      written()
      await finalizeTask(taskId)
      return
    }
    const nodeId = earlier?.id ?? newTempId()
    if (earlier) {
      log.info(`[createFolderService] Folder of task ${taskId} takes up the row ${nodeId} of an earlier run`)
      answerMayBeLost.add(nodeId)
    } else {
      await nodeRepository.insertLocalNode({
        id: nodeId,
        displayName: name,
        local_name: name,
        type: 'folder',
        local_parent_id: parentNode.id,
        is_public: parentNode.is_public,
      })
    }
    beginCreation(nodeId)
    recorded = true
    changeRecorded(event)
    const created = enqueueSyncAction(
      createFolderL2RAction(nodeId, taskId, onFolderCreateFailed, onFolderCreated, updateLocalFolderPublicState),
    )
    written()
    await created
    addFileOperationBreadcrumb('Create folder L2R completed', { taskId, nodeId })
  } catch (error) {
    // Kept with its task open, so the kit holds back what is made below the folder meanwhile.
    if (!recorded && isRefusedWrite(error)) {
      holdChange(event, () => createFolderService(event), error)
      return
    }
    if (error instanceof DataroomLevelOperationError) {
      void notify('create_folder', 'error', { context: 'dataroom', name })
      await finalizeTask(taskId, CbfsErrorCode.OperationDenied)
      return
    }
    const failure =
      error instanceof FolderCreateError
        ? error
        : new FolderCreateError(CbfsErrorCode.OperationError, error instanceof Error ? error.message : String(error))
    report(failure, OPERATION, { taskId, reason: failure.message, errorCode: failure.code })
    await finalizeTask(taskId, failure.code)
  } finally {
    written()
  }
}

async function onFolderCreated(result?: { taskId: string }): Promise<void> {
  const taskId = result?.taskId
  if (!taskId) {
    log.error('[createFolderService] No task ID provided to finalize task')
    return
  }
  log.info(`[createFolderService] Successfully created folder taskid ${taskId}`)
  await finalizeTask(taskId)
}

async function onFolderCreateFailed(error: ActionError): Promise<void> {
  log.debug(`[createFolder] Failed to create folder: nodeId=${error.nodeId} reason=${error.reason}`)
  if (!error.taskId) return
  await finalizeTask(error.taskId, error.errorCode)
}

export async function getNode(nodeId: string): Promise<NodeRecord> {
  let row: NodeRecord
  try {
    row = await nodeRepository.getNodeById(nodeId)
  } catch (error) {
    throw new FolderCreateError(CbfsErrorCode.FileOrFolderNotFound, `Error getting node by ID: ${errorText(error)}`)
  }
  if (!row.local_name || !row.local_parent_id || !row.type) {
    log.debug(`[getNode] Local node with ID '${nodeId}' has invalid data`)
    throw new FolderCreateError(CbfsErrorCode.FileMetaDataInvalid, `Local node with ID '${nodeId}' has invalid data`)
  }
  return row
}

type CreatedFolder = { id: string; name: string; parentId: string; isPublic?: boolean | null }

// The row must carry the server id before the task is answered: a row left
// with its temporary id would hide the folder from every later event under it.
async function promote(
  nodeId: string,
  folder: CreatedFolder,
  write: (nodeId: string, update: PromoteUpdate) => Promise<void>,
): Promise<void> {
  let last: unknown
  for (let attempt = 1; attempt <= PROMOTE_ATTEMPTS; attempt++) {
    try {
      await write(nodeId, { newUUID: folder.id, remote_name: folder.name, remote_parent_id: folder.parentId })
      return
    } catch (error) {
      last = error
      log.warn(`[createFolderL2R] Failed to persist remote name tempUUID=${nodeId}: ${errorText(error)}`)
    }
  }
  throw new FolderCreateError(
    CbfsErrorCode.OperationError,
    `Created folder ${folder.id} could not be recorded locally: ${errorText(last)}`,
  )
}

/** Creations sent at most, when the server gives no answer to them. */
export const CREATE_ATTEMPTS = 3
/** The wait before asking again about a creation that got no answer, times the attempt. */
export const NO_ANSWER_RETRY_DELAY_MS = 5_000

/** The folder of that name directly in the parent on the server; null when absent or unknown. */
async function findOnServer(parentId: string, name: string): Promise<CreatedFolder | null> {
  try {
    const found = (await fetchContent(parentId)).find((item) => item.type === 'FOLDER' && item.name === name)
    if (!found) return null
    return { id: found.id, name, parentId: found.parentId || parentId, isPublic: found.publicLink?.isPubliclyShared === true }
  } catch (error) {
    log.warn(`[createFolderL2R] Could not ask the server for the folder: ${errorText(error)}`)
    return null
  }
}

/**
 * The folder made on the server under `parentId`, its answer checked. A creation
 * without an answer may have been carried out: the parent is asked for the folder
 * before the creation is sent again, so a silent server neither loses the folder
 * nor gets it twice.
 */
async function createOnServer(parentId: string, name: string, mayExist = false): Promise<CreatedFolder> {
  if (mayExist) {
    const found = await findOnServer(parentId, name)
    if (found) return found
  }
  let created
  let answerLost = false
  for (let attempt = 1; ; attempt++) {
    try {
      created = await createFolder(parentId, name)
      break
    } catch (error) {
      const noAnswer = error instanceof NoAnswerError
      // After a lost answer, a refusal may be the server saying that the first creation arrived;
      // so may a name taken soon after a start, for a creation the kit raised again after a kill.
      const raisedAgain = error instanceof FolderNameTakenError && soonAfterKitStart()
      if (noAnswer || answerLost || raisedAgain) {
        if (noAnswer) {
          log.warn(`[createFolderL2R] No answer to the folder creation (attempt ${attempt}/${CREATE_ATTEMPTS}); asking the server for it`)
          await new Promise((resolve) => setTimeout(resolve, NO_ANSWER_RETRY_DELAY_MS * attempt))
        }
        const found = await findOnServer(parentId, name)
        if (found) {
          if (raisedAgain) log.info('[createFolderL2R] The folder is on the server already, made before a kill took the answer')
          return found
        }
      }
      if (!noAnswer || attempt >= CREATE_ATTEMPTS)
        throw new FolderCreateError(CbfsErrorCode.OperationError, `Remote folder creation failed: ${errorText(error)}`)
      answerLost = true
    }
  }
  if (!created.id || !created.name || !created.parentId)
    throw new FolderCreateError(CbfsErrorCode.FileMetaDataInvalid, 'Remote folder creation failed: result is invalid')
  return created as CreatedFolder
}

/** A folder made inside a public one is public: its icon and row say so. */
async function applyPublicState(created: CreatedFolder, updateFolderPublicStateFn: (path: string, isPublic: boolean) => Promise<unknown>): Promise<void> {
  if (!created.isPublic) return
  const folderId = created.id
  try {
    const path = await nodeRepository.getLocalPathOfNode(folderId)
    if (!path) throw new Error('Node path not found')
    await updateFolderPublicStateFn(path, true)
    await nodeRepository.setPublicState(folderId, true)
  } catch (error) {
    log.warn(`[createFolderL2R] Failed to apply public state nodeId=${folderId}: ${errorText(error)}`)
  }
}

/**
 * A folder kept on disk that the server no longer has (it holds work not uploaded
 * yet, or the server was restored to an older tree) is created there again as a
 * new local folder is: the same mutation under its parent, then its row takes the
 * new id and the rows below it follow. Answers the new id; fails when the server
 * refuses, and then nothing local changed.
 */
export async function recreateFolderL2R(row: NodeRecord): Promise<string> {
  const parentId = row.local_parent_id ?? row.remote_parent_id
  const name = row.local_name ?? row.displayName
  if (!parentId || !name)
    throw new FolderCreateError(CbfsErrorCode.FileMetaDataInvalid, `Local node with ID '${row.id}' has invalid data`)
  addFileOperationBreadcrumb('Recreate Folder L2R started', { nodeId: row.id, parentId })
  try {
    const created = await createOnServer(parentId, name)
    await promote(row.id, created, (id, update) => nodeRepository.renumberNode(id, update))
    log.info(`[createFolderL2R] Folder ${row.id} was created again on the server as ${created.id}`)
    await applyPublicState(created, updateLocalFolderPublicState)
    addFileOperationBreadcrumb('Recreate Folder L2R completed', { nodeId: row.id, folderId: created.id })
    return created.id
  } catch (error) {
    const code = error instanceof FolderCreateError ? error.code : undefined
    report(error, OPERATION, { nodeId: row.id, reason: errorText(error), errorCode: code })
    throw error
  }
}

/**
 * The server made the folder but the table refuses its id: the task stays open (and the kit
 * keeps holding what is below the folder) until a write goes through and the row takes the id.
 */
function keepPromotion(action: CreateFolderL2RAction, created: CreatedFolder, refusal: unknown): void {
  const { nodeId, taskId = '' } = action
  const kept = { taskid: taskId, path: `/${nodeId}`, type: 'create_folder' } as FileSystemEvent
  const again = async (): Promise<void> => {
    try {
      await nodeRepository.promoteTempNode(nodeId, { newUUID: created.id, remote_name: created.name, remote_parent_id: created.parentId })
    } catch (error) {
      if (isRefusedWrite(error)) return holdChange(kept, again, error)
      abandonPromotion(nodeId)
      log.error(`[createFolderL2R] Failed: ${errorText(error)}`)
      await action.onError({ nodeId, reason: errorText(error), taskId, errorCode: CbfsErrorCode.OperationError })
      return
    }
    changeRecorded(kept)
    recordPromotion(nodeId, created.id)
    await action.onSuccess({ taskId })
    await applyPublicState(created, action.updateFolderPublicStateFn)
  }
  holdChange(kept, again, refusal)
}

export async function createFolderL2R(action: CreateFolderL2RAction): Promise<void> {
  const { nodeId, taskId } = action
  log.debug(`[createFolderL2R] Starting create folder action for nodeId=${nodeId}`)
  try {
    const row = await getNode(nodeId)
    const parentId = row.local_parent_id as string
    addFileOperationBreadcrumb('Create Folder L2R started', { nodeId, parentId })
    registrationSent(nodeId)
    const mayExist = answerMayBeLost.delete(nodeId)
    const created = await createOnServer(parentId, row.local_name as string, mayExist)
    registrationAnswered(nodeId, created.id)
    try {
      await promote(nodeId, created, (id, update) => nodeRepository.promoteTempNode(id, update))
    } catch (error) {
      if (!isRefusedWrite(error)) throw error
      keepPromotion(action, created, error)
      return
    }
    recordPromotion(nodeId, created.id)
    await action.onSuccess({ taskId })
    await applyPublicState(created, action.updateFolderPublicStateFn)
    addFileOperationBreadcrumb('Create Folder L2R completed', { nodeId, folderId: created.id })
  } catch (error) {
    // Not made, or made and not recorded: what waited for it has no id to follow.
    if (currentNodeId(nodeId) === nodeId) abandonPromotion(nodeId)
    if (error instanceof FolderCreateError) {
      log.error(`[createFolderL2R] Failed: ${error.message}`)
      report(error, OPERATION, { nodeId, taskId, reason: error.message, errorCode: error.code })
      await action.onError({ nodeId, reason: error.message, taskId, errorCode: error.code })
    } else {
      log.error(`[createFolderL2R] Unexpected error: ${errorText(error)}`)
      report(error, OPERATION, { nodeId, taskId, reason: errorText(error) })
      await action.onError({ nodeId, reason: errorText(error), taskId })
    }
  }
}
