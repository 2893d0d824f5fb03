// An engine for upload tests: the fake native side with its upload commands,
// the node database on sql.js with a data room and a folder, and a GraphQL
// server that answers the registration, the gate's queries and the item read.

import { createNodeDbFake, type NodeDbFake } from '../nodedb/testing'
import { loadEngine, settle, type LoadedEngine } from '../sync/testing/harness'
import { contentPage } from '../sync/testing/listingFixture'
import type { ServerContentItem } from '../sync/remoteContent'

export const ROOM_ID = '00000000-0000-4000-8000-00000000000a'
export const FOLDER_ID = '00000000-0000-4000-8000-00000000000b'
export const PART_SIZE = 100

export interface Registration {
  operation: 'registerFile' | 'registerFileV2'
  input: Record<string, unknown>
  fileId: string
}

export interface FakeServer {
  registrations: Registration[]
  virusScanning: boolean
  allowedMimeTypes: string[]
  /** The message of a GraphQL error the next registrations answer with. */
  registrationErrors: string[]
  /** The HTTP status the next registrations are answered with instead (401: no session). */
  registrationStatus: number[]
  /** HTTP statuses the next file lookups (`dataroomContentItem`) answer instead of the item. */
  itemStatus: number[]
  /** Ids that `dataroomContentItemV2` knows, with the file state it answers. */
  files: Map<string, string>
  /** The names of known ids no registration of this run made. */
  names: Map<string, string>
  /** The structure mutations received, by operation, with their variables. */
  mutations: Array<{ operation: string; variables: Record<string, unknown> }>
  requests: string[]
  /** Whether the desktop grants notifications, and the bodies shown. */
  notificationsAllowed: boolean
  notifications: string[]
  /** What the content listing answers, by parent id (the data room lists the folder). */
  content: Map<string, ServerContentItem[]>
  /** Runs when a registration arrives, before it is answered. */
  onRegistration?: (input: Record<string, unknown>) => Promise<void> | void
  /** Runs when a structure mutation arrives, before it is answered. */
  onMutation?: (operation: string, variables: Record<string, unknown>) => Promise<void> | void
}

export interface UploadEngine extends LoadedEngine {
  db: NodeDbFake
  server: FakeServer
  transfer: typeof import('./index')
  /** Emits create_file or update_file as the native side does. */
  emitFileEvent(type: 'create_file' | 'update_file', taskid: string, path: string, size: number): void
  finalizedOf(taskId: string): Array<number | undefined>
  waitFinalized(taskId: string): Promise<number | undefined>
  /**
   * Starts as many uploads as the uploads lane runs at once (tasks 101, 102, … of
   * `/Room A/folder/busy-N.txt`), so that the next one waits; answers their task ids.
   * They hold the lane as long as the test's native behaviour holds them.
   */
  fillUploadLane(): Promise<string[]>
}

export async function until(check: () => boolean, what = 'condition', turns = 4000): Promise<void> {
  for (let i = 0; i < turns; i++) {
    if (check()) return
    await settle()
  }
  throw new Error(`never reached: ${what}`)
}

export async function loadUploadEngine(): Promise<UploadEngine> {
  const engine = await loadEngine()
  const db = await createNodeDbFake()
  const server: FakeServer = {
    registrations: [],
    virusScanning: false,
    allowedMimeTypes: [],
    registrationErrors: [],
    registrationStatus: [],
    itemStatus: [],
    files: new Map(),
    names: new Map(),
    mutations: [],
    requests: [],
    notificationsAllowed: true,
    notifications: [],
    content: new Map([[ROOM_ID, [{ id: FOLDER_ID, name: 'folder', type: 'FOLDER', size: 0, lastModified: 1_700_000_000_000 }]]]),
  }
  engine.native.attach(async (name, args) => {
    if (name === 'notification.is_permission_granted') return server.notificationsAllowed
    if (name === 'notification.request_permission') return server.notificationsAllowed ? 'granted' : 'denied'
    if (name === 'notification.notify') return void server.notifications.push(String((args as { body?: unknown }).body))
    return db.invoke(name, args)
  })
  await (await import('../i18n')).createI18nInstance()
  db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_mtime, remote_mtime)
           VALUES ('${ROOM_ID}', 'Room A', 'dataroom', 'Room A', 'Room A', 1, 1)`)
  db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
           VALUES ('${FOLDER_ID}', 'folder', 'folder', 'folder', 'folder', '${ROOM_ID}', '${ROOM_ID}', 1, 1)`)

  let nextFile = 0
  const respond = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' } })
  const api = await import('../api')
  api.initApiClient({
    apiClient: { defaults: { baseURL: 'https://server', headers: { common: {} } } },
    get: async () => new Response('{}', { status: 404 }),
    post: async (_url: string, body: unknown) => {
      const { operationName, variables } = body as { operationName: string; variables: Record<string, unknown> }
      server.requests.push(operationName)
      const config = (value: unknown) => ({ __typename: 'SystemConfiguration', value })
      switch (operationName) {
        case 'isVirusScanningEnabled':
          return respond({ data: { clamavEnabled: config(String(server.virusScanning)), gdataVaasEnabled: config('false') } })
        case 'allowedMimeTypeList':
          return respond({ data: { allowedMimeTypeList: config(server.allowedMimeTypes) } })
        case 'dataroomContentItem': {
          const status = server.itemStatus.shift()
          if (status) return new Response('', { status })
          const id = variables.id as string
          const fileState = server.files.get(id)
          const registered = server.registrations.find((r) => r.fileId === id)?.input
          const item = fileState
            ? {
                __typename: 'DataroomContentItem',
                id,
                parentId: (registered?.parentId as string | undefined) ?? FOLDER_ID,
                name: (registered?.name as string | undefined) ?? server.names.get(id) ?? 'x',
                type: 'FILE',
                fileState,
                fileVersionInformation: null,
              }
            : null
          return respond({ data: { dataroomContentItemV2: item } })
        }
        case 'renameContentOnWhichIHaveAccessV2':
          await server.onMutation?.(operationName, variables)
          server.mutations.push({ operation: operationName, variables })
          return respond({
            data: { [operationName]: { __typename: 'DataroomContentItem', id: variables.contentId, name: variables.newContentName, type: 'FILE' } },
          })
        case 'MoveContents':
          await server.onMutation?.(operationName, variables)
          server.mutations.push({ operation: operationName, variables })
          return respond({ data: { moveContents: true } })
        case 'DeleteContents':
          await server.onMutation?.(operationName, variables)
          server.mutations.push({ operation: operationName, variables })
          return respond({ data: { deleteContents: { success: true } } })
        case 'getContent':
          return respond(contentPage(server.content.get(variables.parentId as string) ?? [], variables.page as { page: number; size: number }))
        case 'registerFile':
        case 'registerFileV2': {
          await server.onRegistration?.(variables.fileInput as Record<string, unknown>)
          const status = server.registrationStatus.shift()
          if (status) return new Response('', { status })
          const error = server.registrationErrors.shift()
          if (error) return respond({ data: null, errors: [{ message: error, path: [operationName] }] })
          const fileId = `11111111-1111-4111-8111-${String(++nextFile).padStart(12, '0')}`
          server.registrations.push({ operation: operationName, input: variables.fileInput as Record<string, unknown>, fileId })
          const versions = { __typename: 'FileVersionInformation', fileVersionSetId: `set-${fileId}`, fileVersion: 1 }
          const answer =
            operationName === 'registerFile'
              ? { __typename: 'RegisteredFile', fileId, encrypted: false, encryptionAlgorithm: null, chunked: false, chunkSize: null, fileVersionInformation: versions }
              : {
                  __typename: 'RegisteredFileV2',
                  fileId,
                  uploadPermit: `permit-${fileId}`,
                  partSize: PART_SIZE,
                  uploadPartUrl: `/api/storage/v1/uploads/${fileId}/parts`,
                  completeUploadUrl: `/api/storage/v1/uploads/${fileId}/complete`,
                  fileVersionInformation: versions,
                }
          return respond({ data: { [operationName]: answer } })
        }
      }
      return respond({ data: null, errors: [{ message: `unknown operation ${operationName}` }] })
    },
  } as never)

  await engine.sync.startSync(false)
  const transfer = await import('./index')
  const emitFileEvent: UploadEngine['emitFileEvent'] = (type, taskid, path, size) =>
    engine.native.emitFileSystemEvent({ taskid, path, type, fileMetaData: { size, last_modified: 1_700_000_000_000 } })
  const finalizedOf = (taskId: string) => engine.native.finalized.filter((f) => f.taskId === taskId).map((f) => f.errorCode)
  return {
    ...engine,
    db,
    server,
    transfer,
    emitFileEvent,
    finalizedOf,
    async fillUploadLane() {
      const store = transfer.useUploadsStore()
      const tasks = Array.from({ length: engine.sync.LANE_CONCURRENCY.upload }, (_, i) => String(101 + i))
      tasks.forEach((task, i) => emitFileEvent('create_file', task, `/Room A/folder/busy-${i + 1}.txt`, 5))
      await until(() => tasks.every((task) => store.getUpload(task)?.status === 'uploading'), 'the uploads lane full')
      return tasks
    },
    async waitFinalized(taskId) {
      await until(() => finalizedOf(taskId).length > 0, `task ${taskId} finalised`)
      return finalizedOf(taskId)[0]
    },
  }
}
