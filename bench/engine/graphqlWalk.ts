// The baseline of the engine benches: a plain GraphQL walk of the server's tree,
// every data room and folder listed once with the engine's own listing query and
// GraphQL client (no cache), at most MAX_LEVELS_IN_FLIGHT child listings of a level
// at once, over HTTPS to the loopback server.

/// <reference types="node" />
import https from 'node:https'

export interface WalkServer {
  url: string
  caPem: string
  token: string
}

export interface GraphqlConnection {
  /** GraphQL requests sent so far. */
  requests: number
  close(): void
}

/** Points the page's GraphQL client at the server, trusting its test CA. */
export async function connectGraphql(server: WalkServer): Promise<GraphqlConnection> {
  ;(globalThis as { window?: unknown }).window ??= globalThis
  const agent = new https.Agent({ ca: server.caPem, keepAlive: true, maxSockets: 16 })
  const connection: GraphqlConnection = { requests: 0, close: () => agent.destroy() }
  function post(url: string, body: unknown, options: { headers?: Record<string, string> } = {}): Promise<Response> {
    connection.requests++
    const data = typeof body === 'string' ? body : JSON.stringify(body)
    const target = new URL(url, server.url)
    return new Promise((resolve, reject) => {
      const request = https.request(
        target,
        {
          method: 'POST',
          agent,
          headers: { ...options.headers, 'content-type': 'application/json', authorization: `Bearer ${server.token}` },
        },
        (res) => {
          const chunks: Buffer[] = []
          res.on('data', (c: Buffer) => chunks.push(c))
          res.on('end', () =>
            resolve(new Response(Buffer.concat(chunks), { status: res.statusCode ?? 0, headers: { 'content-type': 'application/json' } })),
          )
          res.on('error', reject)
        },
      )
      request.on('error', reject)
      request.end(data)
    })
  }
  const api = await import('../../web/api')
  api.initApiClient({
    apiClient: { defaults: { baseURL: server.url, headers: { common: {} } } },
    get: async () => new Response('{}', { status: 404 }),
    post,
  } as never)
  return connection
}

/** The server model's data rooms and, by parent id, the live folders below them. */
export function folderTree(model: {
  datarooms: Array<{ id: string }>
  items: Array<{ id: string; type: string; status: string; fileState?: string; parentId: string }>
}): { roots: string[]; childFolders: Map<string, string[]> } {
  const childFolders = new Map<string, string[]>()
  for (const item of model.items) {
    if (item.type === 'FILE' || item.status !== 'live' || item.fileState === 'DELETED') continue
    childFolders.set(item.parentId, [...(childFolders.get(item.parentId) ?? []), item.id])
  }
  return { roots: model.datarooms.map((room) => room.id), childFolders }
}

/** Walks the tree once, `inFlight` listings of a level at a time; answers its time and GraphQL requests. */
export async function plainWalk(
  connection: GraphqlConnection,
  tree: { roots: string[]; childFolders: Map<string, string[]> },
  inFlight?: number,
): Promise<{ ms: number; graphql: number }> {
  const sync = await import('../../web/sync')
  const width = inFlight ?? sync.MAX_LEVELS_IN_FLIGHT
  async function walk(id: string): Promise<void> {
    await sync.fetchContent(id, sync.uncachedClient())
    await sync.inBatches(tree.childFolders.get(id) ?? [], width, walk)
  }
  const before = connection.requests
  const start = performance.now()
  await sync.inBatches(tree.roots, width, walk)
  return { ms: performance.now() - start, graphql: connection.requests - before }
}
