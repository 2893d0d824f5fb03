// For the tests of this module: the engine over the fake native side and the
// node database on sql.js, with a small in-memory server answering the
// content-item query, the content listing and the four mutations.

import { loadEngineWithNodeDb } from '../sync/testing/listingFixture'

export interface ServerItem {
  id: string
  name: string
  parentId: string
  type: 'FILE' | 'FOLDER'
  fileState?: string
}

export interface OpsServer {
  items: Map<string, ServerItem>
  /** Operation names and variables, in order. */
  requests: Array<{ operationName: string; variables: Record<string, unknown> }>
  /** The next answer of an operation is this domain error code. */
  refuse(operationName: string, code: string): void
  /** Ids the next created folders get, in order. */
  nextIds: string[]
  /** The next answers of an operation are lost, one per entry: the connection fails after the server did (or did not) carry it out. Checked before `refuse`. */
  loseAnswers(operationName: string, carriedOut: boolean[]): void
  /** The next answers of an operation are these HTTP statuses (a gateway's 503), one per entry, 0 for a normal answer; checked first. */
  failWith(operationName: string, statuses: number[]): void
  mutations(): string[]
}

const respond = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' } })
const domainError = (code: string) => ({ data: null, errors: [{ message: `domain.errors.detected: ${code}`, path: ['x'] }] })
const item = (i: ServerItem) => ({ __typename: 'DataroomContentItem', fileState: 'ACCESSIBLE', fileVersionInformation: null, ...i })

export async function loadOpsEngine() {
  const engine = await loadEngineWithNodeDb()
  const server: OpsServer = {
    items: new Map(),
    requests: [],
    nextIds: [],
    refuse: (op, code) => refusals.set(op, code),
    loseAnswers: (op, carriedOut) => lost.set(op, [...carriedOut]),
    failWith: (op, statuses) => failures.set(op, [...statuses]),
    mutations: () =>
      server.requests
        .map((r) => r.operationName)
        .filter((n) => n !== 'dataroomContentItem' && n !== 'getContent'),
  }
  const refusals = new Map<string, string>()
  const lost = new Map<string, boolean[]>()
  const failures = new Map<string, number[]>()
  const api = await import('../api')
  api.initApiClient({
    apiClient: { defaults: { baseURL: 'https://server', headers: { common: {} } } },
    get: async () => new Response('{}', { status: 404 }),
    post: async (_url: string, body: unknown) => {
      const { operationName, variables } = body as { operationName: string; variables: Record<string, any> }
      server.requests.push({ operationName, variables })
      const status = failures.get(operationName)?.shift()
      if (status !== undefined && status !== 0) return new Response('{"error":"unavailable"}', { status, headers: { 'content-type': 'application/json' } })
      const carriedOut = lost.get(operationName)?.shift()
      if (carriedOut !== undefined) {
        if (carriedOut) await answer(operationName, variables)
        throw new TypeError('Failed to fetch')
      }
      const code = refusals.get(operationName)
      if (code) {
        refusals.delete(operationName)
        return respond(domainError(code))
      }
      return answer(operationName, variables)
    },
  } as never)
  // As the server, names are compared ignoring case and deleted items hold none.
  const taken = (parentId: string, name: string, exceptId: string) =>
    [...server.items.values()].some(
      (i) => i.id !== exceptId && i.parentId === parentId && (i.fileState ?? 'ACCESSIBLE') !== 'DELETED' && i.name.toLowerCase() === name.toLowerCase(),
    )
  async function answer(operationName: string, variables: Record<string, any>): Promise<Response> {
    const items = server.items
    switch (operationName) {
      case 'dataroomContentItem': {
        const found = items.get(variables.id)
        return respond({ data: { dataroomContentItemV2: found && (!variables.type || found.type === variables.type) ? item(found) : null } })
      }
      case 'getContent': {
        const children = [...items.values()].filter((i) => i.parentId === variables.parentId && (i.fileState ?? 'ACCESSIBLE') !== 'DELETED')
        return respond({
          data: { listContentFromDataroomOnWhichIHaveAccessV2: { __typename: 'Page', items: children.map(item), hasBefore: false, hasAfter: false, page: 0, pageSize: 100 } },
        })
      }
      case 'CreateFolder': {
        const id = server.nextIds.shift() ?? `f-${items.size + 1}`
        const created: ServerItem = { id, name: variables.name, parentId: variables.parentId, type: 'FOLDER' }
        items.set(id, created)
        return respond({ data: { createFolder: { __typename: 'DataroomContentItem', id, name: created.name, parentId: created.parentId, publicLink: { __typename: 'PublicLink', isPubliclyShared: parentPublic.has(variables.parentId) } } } })
      }
      case 'MoveContents': {
        for (const id of variables.contentIds) {
          const moving = items.get(id)!
          if (moving.parentId !== variables.newParentId && taken(variables.newParentId, moving.name, id)) return respond(domainError(`${moving.type.toLowerCase()}.name.already.exists`))
        }
        for (const id of variables.contentIds) items.get(id)!.parentId = variables.newParentId
        return respond({ data: { moveContents: true } })
      }
      case 'renameContentOnWhichIHaveAccessV2': {
        const target = items.get(variables.contentId)!
        if (taken(target.parentId, variables.newContentName, target.id)) return respond(domainError(`${target.type.toLowerCase()}.name.already.exists`))
        target.name = variables.newContentName
        return respond({ data: { renameContentOnWhichIHaveAccessV2: { __typename: 'DataroomContentItem', id: target.id, name: target.name, type: target.type } } })
      }
      case 'DeleteContents': {
        // As the server does: a deleted item is still answered, in the state DELETED.
        for (const id of variables.contentIds) if (items.has(id)) items.get(id)!.fileState = 'DELETED'
        return respond({ data: { deleteContents: { __typename: 'DeleteContentsResult', success: true } } })
      }
    }
    return respond({ data: null, errors: [{ message: `unknown operation ${operationName}` }] })
  }
  const parentPublic = new Set<string>()
  const ops = await import('./index')
  return { ...engine, server, ops, parentPublic }
}

/** A row as the listing writes it: known on both sides under the same name and parent. */
export function synced(id: string, name: string, type: 'dataroom' | 'folder' | 'file', parent: string | null, isPublic = 0): string {
  const p = parent === null ? 'NULL' : `'${parent}'`
  const size = type === 'file' ? 10 : 'NULL'
  const time = type === 'file' ? 1_700_000_000_000 : 'NULL'
  return (
    'INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, ' +
    'local_size, remote_size, local_mtime, remote_mtime, local_deleted, remote_deleted, is_public) ' +
    `VALUES ('${id}', '${name}', '${type}', '${name}', '${name}', ${p}, ${p}, ${size}, ${size}, ${time}, ${time}, 0, 0, ${isPublic});`
  )
}
