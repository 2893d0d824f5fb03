// An engine for reconciliation tests: the fake native side, the node database on
// sql.js, and a GraphQL client over a small in-memory server tree that another
// user can change between passes (content listings, data rooms, item states).

import type { NodeRecord } from '../../nodedb'
import { createNodeDbFake, type NodeDbFake } from '../../nodedb/testing'
import type { DataroomSummary } from '../deps'
import type { ServerContentItem } from '../remoteContent'
import { loadEngine, type LoadedEngine } from './harness'

import { contentPage, folder } from './listingFixture'

export { file, folder, room } from './listingFixture'

export interface RemoteEngine extends LoadedEngine {
  db: NodeDbFake
  datarooms: DataroomSummary[]
  deselected: string[]
  /** Server content by parent id, in server order. */
  content: Map<string, ServerContentItem[]>
  /** Deleted items by parent id: what a listing asking for the DELETED state answers. */
  deletedContent: Map<string, ServerContentItem[]>
  /** `fileState` answered for ids listed nowhere; an id absent here is unknown to the server (null). */
  states: Map<string, string>
  /** Ids whose item query fails with this GraphQL error message. */
  itemErrors: Map<string, string>
  /** Parent ids whose listing fails. */
  failingListings: Set<string>
  /** Folders made by "CreateFolder", in order; each is added to its parent's content as `new-<name>`. */
  createdFolders: Array<{ id: string; name: string; parentId: string }>
  /** Native answers for commands the fake does not know (beside the SQL facility), by name. */
  answers: Record<string, (args: Record<string, unknown>) => unknown>
  /** When set, "CreateFolder" fails with this GraphQL error message. */
  createFolderError: string | null
  /** Operation names of every GraphQL request, in order. */
  requests: string[]
  /** The parent id of every content request, in order. */
  contentRequests: string[]
  /** Holds the content answers of this parent until `release`; each answers the items listed when it was asked. */
  holdContent(parentId: string): { release(): void }
  /** An answer of its own for a request (a faulty server); undefined leaves it to the tree. */
  answerWith?: (operationName: string, variables: Record<string, any>) => unknown
  /** Inserts rows as a finished listing leaves them (local state = remote state). */
  seed(rows: SeedRow[]): void
  row(id: string): NodeRecord | undefined
  /** Native item commands in order, as [command, args]. */
  itemCalls(): Array<[string, Record<string, unknown>]>
}

export interface SeedRow {
  id: string
  name: string
  type?: 'dataroom' | 'folder' | 'file'
  parent?: string | null
  size?: number | null
  setId?: string | null
  isPublic?: boolean
  displayName?: string
  /** Only a local state (a temporary row of an upload not registered yet). */
  localOnly?: boolean
}

const ITEM_COMMANDS = new Set([
  'cmd_create_file',
  'cmd_create_folder',
  'cmd_delete_file',
  'cmd_delete_folder',
  'cmd_mark_file_unsynced',
  'cmd_rename_item',
  'cmd_move_item',
  'cmd_update_folder_public_state',
])

const q = (value: unknown) => (value === null || value === undefined ? 'NULL' : `'${String(value).replace(/'/g, "''")}'`)

export async function loadRemoteEngine(): Promise<RemoteEngine> {
  const engine = await loadEngine()
  const db = await createNodeDbFake()
  // The desktop allows notifications and shows them; the rest is the SQL facility.
  const answers: RemoteEngine['answers'] = {
    'notification.is_permission_granted': () => true,
    'notification.notify': () => null,
  }
  engine.native.attach(async (name, args) => (answers[name] ? answers[name](args) : db.invoke(name, args)))
  engine.native.kitRunning = true
  engine.native.installed = true

  const content = new Map<string, ServerContentItem[]>()
  const deletedContent = new Map<string, ServerContentItem[]>()
  const states = new Map<string, string>()
  const itemErrors = new Map<string, string>()
  const failingListings = new Set<string>()
  const requests: string[] = []
  const contentRequests: string[] = []
  const held = new Map<string, Promise<void>>()
  const createdFolders: RemoteEngine['createdFolders'] = []
  const api = await import('../../api')
  const respond = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' } })
  const domainError = (code: string) => ({
    data: null,
    errors: [{ message: `domain.errors.detected: ${code}`, path: ['x'], extensions: { code } }],
  })

  api.initApiClient({
    apiClient: { defaults: { baseURL: 'https://server', headers: { common: {} } } },
    get: async () => new Response('{}', { status: 404 }),
    post: async (_url: string, body: unknown) => {
      const { operationName, variables } = body as { operationName: string; variables: Record<string, any> }
      requests.push(operationName)
      const own = remote.answerWith?.(operationName, variables)
      if (own !== undefined) return respond(own)
      if (operationName === 'CreateFolder') {
        if (remote.createFolderError) return respond(domainError(remote.createFolderError))
        const made = { id: `new-${variables.name}`, name: variables.name as string, parentId: variables.parentId as string }
        createdFolders.push(made)
        content.set(made.parentId, [...(content.get(made.parentId) ?? []), folder(made.id, made.name, { parentId: made.parentId })])
        return respond({ data: { createFolder: { ...made, publicLink: null } } })
      }
      if (operationName === 'dataroomContentItem') {
        const id = variables.id as string
        const error = itemErrors.get(id)
        if (error) return respond(domainError(error))
        for (const [parentId, items] of content) {
          const item = items.find((i) => i.id === id)
          if (item)
            return respond({
              data: {
                dataroomContentItemV2: {
                  __typename: 'DataroomContentItem',
                  id,
                  parentId: item.parentId ?? parentId,
                  name: item.name,
                  type: item.type,
                  fileState: 'ACCESSIBLE',
                  fileVersionInformation: null,
                },
              },
            })
        }
        const state = states.get(id)
        return respond({
          data: {
            dataroomContentItemV2: state
              ? { __typename: 'DataroomContentItem', id, parentId: null, name: 'x', type: variables.type, fileState: state, fileVersionInformation: null }
              : null,
          },
        })
      }
      const parentId = variables.parentId as string
      contentRequests.push(parentId)
      // A held answer is what the server had when it was asked.
      const tree = (variables.fileStates as string[] | undefined)?.includes('DELETED') ? deletedContent : content
      const listed = [...(tree.get(parentId) ?? [])]
      await held.get(parentId)
      if (failingListings.has(parentId)) return respond(domainError('folder.does.not.exist'))
      return respond(contentPage(listed, variables.page))
    },
  } as never)

  const remote: RemoteEngine = {
    ...engine,
    db,
    datarooms: [],
    deselected: [],
    content,
    deletedContent,
    states,
    itemErrors,
    failingListings,
    createdFolders,
    createFolderError: null,
    answers,
    requests,
    contentRequests,
    holdContent(parentId) {
      let release = () => {}
      held.set(parentId, new Promise<void>((resolve) => (release = resolve)))
      return { release: () => (held.delete(parentId), release()) }
    },
    seed(rows) {
      for (const r of rows) {
        const type = r.type ?? 'file'
        const display = r.displayName ?? r.name
        const parent = r.parent ?? null
        const size = type === 'file' ? (r.size ?? 10) : null
        const remoteCols = r.localOnly ? [null, null, null, null] : [r.name, size, 1_700_000_000_000, parent]
        db.exec(
          `INSERT INTO node (id, displayName, type, local_name, local_size, local_mtime, local_parent_id, local_deleted,
             remote_name, remote_size, remote_mtime, remote_parent_id, remote_deleted, file_version_set_id, is_public)
           VALUES (${q(r.id)}, ${q(display)}, ${q(type)}, ${q(display)}, ${q(size)}, 1700000000000, ${q(parent)}, 0,
             ${remoteCols.map(q).join(', ')}, 0, ${q(r.setId ?? null)}, ${r.isPublic ? 1 : 0})`,
        )
      }
    },
    row: (id) => db.rows(`id = ${q(id)}`)[0],
    itemCalls: () =>
      engine.native.calls.filter((c) => ITEM_COMMANDS.has(c.name)).map((c) => [c.name, c.args] as [string, Record<string, unknown>]),
  }
  engine.sync.configureEngine({
    datarooms: {
      queryDatarooms: async (dropEncrypted) =>
        remote.datarooms.filter((d) => !(dropEncrypted !== false && d.encrypted)),
      isDataroomDeselected: (id) => remote.deselected.includes(id),
    },
  })
  return remote
}
