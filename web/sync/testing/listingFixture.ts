// An engine for listing tests: the fake native side, the node database on
// sql.js, and a GraphQL client whose server is a small in-memory tree.

import { createNodeDbFake, type NodeDbFake } from '../../nodedb/testing'
import type { DataroomSummary } from '../deps'
import type { ServerContentItem } from '../remoteContent'
import { loadEngine, settle, type LoadedEngine } from './harness'

export interface ListingEngine extends LoadedEngine {
  db: NodeDbFake
  /** Server content by parent id, in server order. */
  content: Map<string, ServerContentItem[]>
  /** Every getContent request's variables. */
  contentRequests: Array<{ parentId: string; page: { page: number; size: number } }>
  /** Makes the next content requests (of that folder only, when named) fail with a GraphQL error of the server. */
  failContent(times?: number, parentId?: string): void
  /** Holds the answers of content page `page` (of any folder) until `release`. */
  holdContentPage(page: number): { release(): void }
  triggerStarts: number
  /** Opens a listing task in the kit and hands it to the engine; answers when the task is finalised. */
  list(taskid: string, path: string, type?: 'get_datarooms' | 'get_parent_content'): Promise<number | undefined>
}

/** The engine with the node database attached and the kit running, for tests of single operations. */
export async function loadEngineWithNodeDb(): Promise<LoadedEngine & { db: NodeDbFake }> {
  const engine = await loadEngine()
  const db = await createNodeDbFake()
  engine.native.attach((name, args) => db.invoke(name, args))
  engine.native.kitRunning = true
  return { ...engine, db }
}

export function file(id: string, name: string, size: number | null = 10, extra: Partial<ServerContentItem> = {}): ServerContentItem {
  return { id, name, type: 'FILE', size, lastModified: 1_700_000_000_000, accessibleSince: 1_700_000_000_000, ...extra }
}

export function folder(id: string, name: string, extra: Partial<ServerContentItem> = {}): ServerContentItem {
  return { id, name, type: 'FOLDER', size: 0, lastModified: 1_700_000_000_000, ...extra }
}

export function room(id: string, name: string, extra: Partial<DataroomSummary> = {}): DataroomSummary {
  return { id, name, encrypted: false, createdAt: 1_600_000_000_000, publicLink: null, ...extra }
}

/** The content listing's answer for one page of a folder's items. */
export function contentPage(all: ServerContentItem[], { page, size }: { page: number; size: number }) {
  const items = all.slice(page * size, (page + 1) * size).map((item) => ({ __typename: 'DataroomContentItem', ...item }))
  return {
    data: {
      listContentFromDataroomOnWhichIHaveAccessV2: {
        __typename: 'DataroomContentItemPage',
        items,
        hasBefore: page > 0,
        hasAfter: (page + 1) * size < all.length,
        page,
        pageSize: size,
      },
    },
  }
}

export async function until(check: () => boolean, what = 'condition', turns = 2000): Promise<void> {
  for (let i = 0; i < turns; i++) {
    if (check()) return
    await settle()
  }
  throw new Error(`never reached: ${what}`)
}

export async function loadListingEngine(
  options: { datarooms?: DataroomSummary[]; deselected?: string[]; stores?: LoadedEngine['native']['stores'] } = {},
  db?: NodeDbFake,
): Promise<ListingEngine> {
  const engine = await loadEngine(options.stores)
  const nodeDb = db ?? (await createNodeDbFake())
  // The desktop allows notifications and shows them; the rest is the SQL facility.
  const desktop: Record<string, () => unknown> = { 'notification.is_permission_granted': () => true, 'notification.notify': () => null }
  engine.native.attach(async (name, args) => (desktop[name] ? desktop[name]() : nodeDb.invoke(name, args)))
  const content = new Map<string, ServerContentItem[]>()
  const contentRequests: ListingEngine['contentRequests'] = []
  let failures = 0
  let failing: string | undefined
  let held: { page: number; promise: Promise<void> } | undefined

  const api = await import('../../api')
  const respond = (body: unknown, status = 200) =>
    new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } })
  api.initApiClient({
    apiClient: { defaults: { baseURL: 'https://server', headers: { common: {} } } },
    get: async () => respond({}, 404),
    post: async (_url: string, body: unknown) => {
      const { variables } = body as { variables: ListingEngine['contentRequests'][number] }
      contentRequests.push(variables)
      if (held && variables.page.page === held.page) await held.promise
      if (failures > 0 && (failing === undefined || failing === variables.parentId)) {
        failures--
        return respond({ data: null, errors: [{ message: 'domain.errors.detected: folder.does.not.exist', path: ['x'] }] })
      }
      return respond(contentPage(content.get(variables.parentId) ?? [], variables.page))
    },
  } as never)

  const listing: ListingEngine = {
    ...engine,
    db: nodeDb,
    content,
    contentRequests,
    failContent: (times = 10, parentId?: string) => {
      failures = times
      failing = parentId
    },
    holdContentPage(page) {
      let release = () => {}
      held = { page, promise: new Promise<void>((resolve) => (release = resolve)) }
      return { release: () => ((held = undefined), release()) }
    },
    triggerStarts: 0,
    async list(taskid, path, type) {
      const kind = type ?? (path === '/' ? 'get_datarooms' : 'get_parent_content')
      engine.native.emitFileSystemEvent({ taskid, path, type: kind })
      await until(() => engine.native.finalized.some((f) => f.taskId === taskid), `task ${taskid} finalised`)
      return engine.native.finalized.find((f) => f.taskId === taskid)!.errorCode
    },
  }
  engine.sync.configureEngine({
    datarooms: {
      queryDatarooms: async () => options.datarooms ?? [],
      isDataroomDeselected: (id) => (options.deselected ?? []).includes(id),
    },
    startSyncTrigger: () => void listing.triggerStarts++,
    triggerImmediateSync: async () => {},
  })
  const store = await engine.sync.loadSyncStore()
  if (store.persistedHasFirstSync) engine.native.installed = true
  await engine.sync.startSync(store.persistedHasFirstSync)
  return listing
}
