import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createNodeDbFake, resetDatabaseManager, type NodeDbFake } from '../nodedb/testing'
import { deferred, loadEngine, type LoadedEngine } from './testing/harness'

// The HTTP facility's native side for the download route: one answer per file id,
// its body in the chunks given, optionally failing or waiting (until cancelled)
// at a chunk.
interface Route {
  status?: number
  statusText?: string
  headers?: [string, string][]
  chunks?: Uint8Array[]
  /** Content-Length sent; the chunks' total when absent, none with `null`. */
  length?: number | null
  /** The read after the chunks fails with this text. */
  failAfter?: string
  /** Never answers the head, or the read after this many chunks, until cancelled. */
  stallHead?: boolean
  stallAfter?: number
  /** The request itself is refused with this text. */
  refuse?: string
}

interface Transfer {
  route: Route
  url: string
  next: number
  cancel?: (reason: string) => void
}

const BASE = 'https://server.test'

class FakeHttp {
  routes = new Map<string, Route>()
  requested: string[] = []
  cancelled: number[] = []
  onCancel?: (rid: number) => void
  private transfers = new Map<number, Transfer>()
  lastRid = 0
  private keys = new Map<string, number>()

  handles(name: string): boolean {
    return name.startsWith('http.')
  }

  async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    // A request sent at once is cancelled by the page's key until its head came.
    const rid = (args.rid as number | undefined) ?? this.keys.get(args.key as string) ?? 0
    const t = this.transfers.get(rid)
    switch (name) {
      case 'http.fetch': {
        const url = args.url as string
        this.requested.push(url)
        const fileId = new URL(url).searchParams.get('fileId') ?? ''
        const route = this.routes.get(fileId) ?? { status: 404, statusText: 'Not Found', chunks: [] }
        if (route.refuse) throw route.refuse
        this.transfers.set(++this.lastRid, { route, url, next: 0 })
        if (typeof args.key === 'string') this.keys.set(args.key, this.lastRid)
        // Sent at once: the call answers with the head.
        if (args.send) return this.invoke('http.fetch_send', { rid: this.lastRid })
        return this.lastRid
      }
      case 'http.fetch_send': {
        const { route, url } = t!
        if (route.stallHead) await this.wait(t!)
        const total = (route.chunks ?? []).reduce((n, c) => n + c.length, 0)
        const headers: [string, string][] = [...(route.headers ?? [])]
        const length = route.length === undefined ? total : route.length
        if (length !== null) headers.push(['content-length', String(length)])
        return { status: route.status ?? 200, statusText: route.statusText ?? 'OK', headers, url, rid }
      }
      case 'http.fetch_read_body': {
        const chunks = t!.route.chunks ?? []
        if (t!.route.stallAfter === t!.next) await this.wait(t!)
        if (t!.next < chunks.length) return { data: btoa(String.fromCharCode(...chunks[t!.next++])), done: false }
        if (t!.route.failAfter) throw t!.route.failAfter
        return { data: '', done: true }
      }
      case 'http.fetch_cancel':
      case 'http.fetch_cancel_body':
        this.cancelled.push(rid)
        t?.cancel?.('request cancelled')
        this.onCancel?.(rid)
        return null
    }
    throw `unknown operation ${name}`
  }

  private wait(t: Transfer): Promise<never> {
    return new Promise((_, reject) => {
      t.cancel = reject
    })
  }
}

const bytes = (n: number, seed = 1) => new Uint8Array(n).map((_, i) => (i * 31 + seed) % 256)
const concat = (parts: Uint8Array[]) => Uint8Array.from(parts.flatMap((p) => [...p]))

const FILE_ID = '11111111-1111-4111-8111-111111111111'
const TRACE = '0123456789abcdef0123456789abcdef-0123456789abcdef-1'

let engine: LoadedEngine
let db: NodeDbFake
let http: FakeHttp
let download: typeof import('./download')
let telemetry: typeof import('../telemetry')
let nextTask = 100
/** Serves `cmd_put_file_data_from_response`, the native side's hand-over of a whole body. */
let fromResponse: ((args: Record<string, unknown>) => Promise<unknown>) | undefined
const FROM_RESPONSE = 'cmd_put_file_data_from_response'

/**
 * The page's own chunk loop runs for a Response that is not the native
 * facility's: its tests see the facility's body through a plain Response.
 */
async function plainResponses(): Promise<void> {
  const client = (await import('../api')).getHttpClient()
  const get = client.get.bind(client)
  vi.spyOn(client, 'get').mockImplementation(async (...args) => {
    const native = await get(...args)
    return new Response(native.body, { status: native.status, statusText: native.statusText, headers: native.headers })
  })
}

function seed(rows: { remote_size?: number | null; local_size?: number | null; name?: string } = {}) {
  const size = (v: number | null | undefined) => (v === undefined || v === null ? 'NULL' : String(v))
  const name = rows.name ?? 'report.pdf'
  db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_mtime, remote_mtime)
           VALUES ('room-1', 'Room', 'dataroom', 'Room', 'Room', 1, 1)`)
  db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id,
                             local_size, remote_size, local_mtime, remote_mtime)
           VALUES ('${FILE_ID}', '${name}', 'file', '${name}', '${name}', 'room-1', 'room-1',
                   ${size(rows.local_size)}, ${size(rows.remote_size === undefined ? 3 : rows.remote_size)}, 1, 1)`)
}

/** Emits get_file_content as the native side does and waits until the run has ended. */
async function read(path = '/Room/report.pdf', extra: Record<string, unknown> = {}): Promise<string> {
  const taskid = String(++nextTask)
  engine.native.emitFileSystemEvent({ taskid, path, type: 'get_file_content', ...extra })
  await vi.waitUntil(() => !download.isDownloadRunning(taskid), { timeout: 2000, interval: 2 })
  return taskid
}

const puts = () => engine.native.calls.filter((c) => c.name === 'cmd_put_file_data')
const finalized = (taskId: string) => engine.native.finalized.filter((f) => f.taskId === taskId)

beforeEach(async () => {
  engine = await loadEngine()
  for (const level of ['error', 'warn', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  db = await createNodeDbFake()
  http = new FakeHttp()
  fromResponse = undefined
  engine.native.attach((name, args) => {
    if (http.handles(name)) return http.invoke(name, args)
    if (name === FROM_RESPONSE && fromResponse) return fromResponse(args)
    return db.invoke(name, args)
  })
  const api = await import('../api')
  api.useBaseUrlStore().value = BASE
  api.initHttpClient(BASE)
  download = await import('./download')
  telemetry = await import('../telemetry')
  engine.native.syncFolder.isEmpty = true
  await engine.sync.startSync(false)
})

afterEach(() => {
  resetDatabaseManager()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

describe('a download', () => {
  beforeEach(plainResponses)

  it('hands each chunk whole, in order, as a bytes payload, then answers success', async () => {
    seed({ remote_size: 65536 * 2 + 100 })
    const chunks = [bytes(65536, 1), bytes(65536, 2), bytes(100, 3)]
    http.routes.set(FILE_ID, { chunks })
    const taskId = await read()

    expect(http.requested).toEqual([`${BASE}/datarooms/downloadfile?fileId=${FILE_ID}`])
    expect(puts().map((c) => [c.kind, c.args.taskId, c.args.position, c.args.count])).toEqual([
      ['bytes', taskId, 0, 65536],
      ['bytes', taskId, 0, 65536],
      ['bytes', taskId, 0, 100],
    ])
    expect(engine.native.fileData.get(taskId)).toEqual([...concat(chunks)])
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: undefined }])
  })

  it.each([
    ['empty chunks are skipped', [new Uint8Array(0), bytes(5), new Uint8Array(0)], 1, 5],
    ['a body without chunks gives no hand-over', [], 0, 0],
  ])('%s and the task succeeds', async (_, chunks, calls, size) => {
    seed({ remote_size: size })
    http.routes.set(FILE_ID, { chunks })
    const taskId = await read()
    expect(puts()).toHaveLength(calls)
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: undefined }])
  })

  const NOT_FOUND = 0x21000012
  const UNAUTHORIZED = 0x21000014
  const META = 0x21000011
  const READ = 0x2100000a
  const NETWORK = 0x21000015
  const OPERATION = 0x21000030

  it.each([
    [404, NOT_FOUND],
    [401, UNAUTHORIZED],
    [403, UNAUTHORIZED],
    [400, META],
    [422, META],
    [418, READ],
    [206, READ],
    [500, NETWORK],
    [503, NETWORK],
  ])('status %i fails the task with code %i and hands nothing to the kit', async (status, code) => {
    seed()
    http.routes.set(FILE_ID, { status, statusText: 'Nope', chunks: [bytes(3)] })
    const taskId = await read()
    expect(puts()).toHaveLength(0)
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: code }])
    expect(console.error).toHaveBeenCalledWith(`[downloadFileHandler] Error downloading file (status: ${status}): Nope`)
    expect(console.error).toHaveBeenCalledWith('[downloadFileHandler] Rolling back: download failed')
    expect(console.error).toHaveBeenCalledWith(`[downloadFileService] Error occoured for download ${taskId}: ${code}`)
  })

  it.each([
    ['a body cut by the transfer', { chunks: [bytes(10)], length: 20, failAfter: 'transfer closed with 10 bytes remaining to read' }],
    ['a body that ends short of its Content-Length', { chunks: [bytes(10)], length: 20 }],
    ['a body longer than its Content-Length', { chunks: [bytes(10), bytes(10)], length: 15 }],
  ])('%s fails the task with FileDataReadError, never as success', async (_, route) => {
    seed({ remote_size: 8 })
    http.routes.set(FILE_ID, route)
    const taskId = await read()
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: READ }])
    expect(console.error).toHaveBeenCalledWith('[downloadFileHandler] Rolling back: stream failed')
  })

  it('a body without Content-Length is taken as it ends', async () => {
    seed({ remote_size: 7 })
    http.routes.set(FILE_ID, { chunks: [bytes(7)], length: null })
    const taskId = await read()
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: undefined }])
  })

  const handedOver = (taskId: string) => engine.native.fileData.get(taskId)?.length ?? 0

  it.each([
    ['short, its Content-Length matching', { chunks: [bytes(3)] }, 'Response body ended after 3 bytes of a file of 5 bytes'],
    ['short, without a Content-Length', { chunks: [bytes(3)], length: null }, 'Response body ended after 3 bytes of a file of 5 bytes'],
    ['empty, without a Content-Length', { chunks: [], length: null }, 'Response body ended after 0 bytes of a file of 5 bytes'],
    ['long, its Content-Length matching', { chunks: [bytes(4), bytes(70)] }, "Response body is longer than the file's 5 bytes"],
    ['long, without a Content-Length', { chunks: [bytes(5), bytes(1)], length: null }, "Response body is longer than the file's 5 bytes"],
  ])('a body %s, against the file listed at 5 bytes, fails the task and nothing past the size reaches the kit', async (_, route, why) => {
    seed({ remote_size: 5 })
    http.routes.set(FILE_ID, route)
    const taskId = await read()
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: READ }])
    expect(handedOver(taskId)).toBeLessThanOrEqual(5)
    expect(console.error).toHaveBeenCalledWith(`[downloadFileHandler] Stream failed: Error: ${why}`)
    expect(console.error).toHaveBeenCalledWith('[downloadFileHandler] Rolling back: stream failed')
  })

  it('is checked against the size the row has locally when the server gave none', async () => {
    seed({ remote_size: null, local_size: 4 })
    http.routes.set(FILE_ID, { chunks: [bytes(3)], length: null })
    const taskId = await read()
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: READ }])
  })

  it('given again while this page still runs it makes one transfer', async () => {
    seed({ remote_size: 4 })
    const gate = deferred<void>()
    http.routes.set(FILE_ID, { chunks: [bytes(4)] })
    engine.native.attach((name, args) => {
      if (name === 'http.fetch') return gate.promise.then(() => http.invoke(name, args))
      if (http.handles(name)) return http.invoke(name, args)
      return db.invoke(name, args)
    })
    const taskid = String(++nextTask)
    engine.native.emitFileSystemEvent({ taskid, path: '/Room/report.pdf', type: 'get_file_content' })
    await vi.waitUntil(() => download.isDownloadRunning(taskid))
    engine.native.emitFileSystemEvent({ taskid, path: '/Room/report.pdf', type: 'get_file_content' })
    gate.resolve()
    await vi.waitUntil(() => !download.isDownloadRunning(taskid), { timeout: 2000, interval: 2 })
    expect(http.requested).toHaveLength(1)
    expect(finalized(taskid)).toEqual([{ taskId: taskid, errorCode: undefined }])
  })

  it('a chunk the kit refuses fails the task with FileDataReadError and closes the transfer', async () => {
    seed({ remote_size: 8 })
    http.routes.set(FILE_ID, { chunks: [bytes(4), bytes(4)] })
    engine.native.failNext('cmd_put_file_data', 'CBFS Sync error: refused')
    const taskId = await read()
    expect(puts()).toHaveLength(1)
    expect(http.cancelled).toHaveLength(1)
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: READ }])
    expect(console.error).toHaveBeenCalledWith('[downloadFileService] Error sending file data: CBFS Sync error: refused')
  })

  it.each([
    ['a response without a body', () => new Response(null, { status: 200 }), READ, 'Response body is empty'],
    ['no response at all', () => undefined, NETWORK, 'No response received from server'],
  ])('%s fails the request with FileDownloadError and the task with its code', async (_, answer, code, message) => {
    seed()
    const api = await import('../api')
    vi.spyOn(api.getHttpClient(), 'get').mockImplementation(async () => answer() as Response)
    await expect(download.requestFileDownload(FILE_ID)).rejects.toMatchObject({ name: 'FileDownloadError', code, message })
    const taskId = await read()
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: code }])
  })

  it('a path without a row answers FileOrFolderNotFound without asking the server', async () => {
    seed()
    const taskId = await read('/Room/missing.txt')
    expect(http.requested).toEqual([])
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: NOT_FOUND }])
    expect(console.error).toHaveBeenCalledWith('[downloadFileHandler] Rolling back: file not found')
  })

  it.each([
    ['the request cannot be made', () => http.routes.set(FILE_ID, { refuse: 'url not allowed on the configured scope' })],
    ['the database cannot be read', () => db.exec('DROP TABLE node')],
  ])('an unexpected failure (%s) fails the task with OperationError', async (_, breakIt) => {
    seed()
    breakIt()
    const taskId = await read()
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: OPERATION }])
    expect(console.error).toHaveBeenCalledWith('[downloadFileHandler] Rolling back: unexpected error')
  })

  describe('that stalls', () => {
    beforeEach(() => download.setDownloadStallLimit(40))
    afterEach(() => download.setDownloadStallLimit(0))

    it.each([
      ['before the answer', { stallHead: true, chunks: [bytes(4)] }, 0],
      ['in the middle of the body', { chunks: [bytes(4), bytes(4)], stallAfter: 1 }, 1],
    ])('%s is aborted after the limit and fails with NetworkError', async (_, route, handedOver) => {
      seed({ remote_size: 8 })
      http.routes.set(FILE_ID, route)
      const taskId = await read()
      expect(puts()).toHaveLength(handedOver)
      expect(http.cancelled.length).toBeGreaterThan(0)
      expect(finalized(taskId)).toEqual([{ taskId, errorCode: NETWORK }])
    })

    it('is not timed while the kit takes a chunk', async () => {
      seed({ remote_size: 8 })
      http.routes.set(FILE_ID, { chunks: [bytes(4), bytes(4)] })
      const slow = engine.native.invoke.bind(engine.native)
      vi.spyOn(engine.native, 'invoke').mockImplementation((...args) => {
        if (args[1] === 'cmd_put_file_data') setTimeout(() => slow(...args), 100)
        else slow(...args)
      })
      const taskId = await read()
      expect(finalized(taskId)).toEqual([{ taskId, errorCode: undefined }])
    })
  })

  describe('overtaken, while it waits behind another download, by a change on the server that runs first', () => {
    const OTHER_ID = '22222222-2222-4222-8222-222222222222'
    beforeEach(() => {
      seed()
      db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id,
                                 local_size, remote_size, local_mtime, remote_mtime)
               VALUES ('${OTHER_ID}', 'big.bin', 'file', 'big.bin', 'big.bin', 'room-1', 'room-1', 4, 4, 1, 1),
                      ('folder-1', 'Sub', 'folder', 'Sub', 'Sub', 'room-1', 'room-1', 0, 0, 1, 1)`)
    })

    it.each([
      [
        'a rename of the file',
        async (remote: typeof import('./applyRemoteChanges')) =>
          remote.renameNodes([{ id: FILE_ID, name: 'renamed.pdf', createdAt: 1, publicLink: false } as never], 'file', 'room-1'),
      ],
      [
        'a move of the file into another folder',
        async (remote: typeof import('./applyRemoteChanges')) =>
          remote.moveR2LService(
            [{ remote: { id: FILE_ID, name: 'report.pdf', parentId: 'folder-1' } as never, local: db.rows(`id = '${FILE_ID}'`)[0] }],
            'file',
            'folder-1',
          ),
      ],
    ])('%s: the reader still gets the bytes', async (_, change) => {
      const content = bytes(3, 7)
      http.routes.set(FILE_ID, { chunks: [content] })
      http.routes.set(OTHER_ID, { chunks: [bytes(4)], stallHead: true })
      const first = String(++nextTask)
      const second = String(++nextTask)
      engine.native.emitFileSystemEvent({ taskid: first, path: '/Room/big.bin', type: 'get_file_content' })
      await vi.waitUntil(() => http.requested.length === 1)
      engine.native.emitFileSystemEvent({ taskid: second, path: '/Room/report.pdf', type: 'get_file_content' })
      await vi.waitUntil(() => engine.sync.syncQueueSize() === 1)

      await change(await import('./applyRemoteChanges'))
      expect(engine.native.callsOf('cmd_rename_item').length + engine.native.callsOf('cmd_move_item').length).toBe(1)
      expect(finalized(second)).toEqual([])

      engine.native.emitFileSystemEvent({ taskid: first, path: '/Room/big.bin', type: 'cancel_task' })
      await vi.waitUntil(() => !download.isDownloadRunning(second))
      expect(http.requested).toEqual([
        `${BASE}/datarooms/downloadfile?fileId=${OTHER_ID}`,
        `${BASE}/datarooms/downloadfile?fileId=${FILE_ID}`,
      ])
      expect(engine.native.fileData.get(second)).toEqual([...content])
      expect(finalized(second)).toEqual([{ taskId: second, errorCode: undefined }])
    })
  })

  it('a failed download leaves nothing behind: the next read of the file downloads again', async () => {
    seed()
    http.routes.set(FILE_ID, { status: 500, chunks: [] })
    const first = await read()
    http.routes.set(FILE_ID, { chunks: [bytes(3)] })
    const second = await read()
    expect(http.requested).toHaveLength(2)
    expect(finalized(first)).toEqual([{ taskId: first, errorCode: NETWORK }])
    expect(finalized(second)).toEqual([{ taskId: second, errorCode: undefined }])
    expect(download.isDownloadRunning(first)).toBe(false)
  })
})

describe("the native facility's response", () => {
  const READ = 0x2100000a
  const NETWORK = 0x21000015
  const fetchedRid = () => http.lastRid

  it('goes to the kit in one native command: no body byte crosses to the page', async () => {
    seed()
    http.routes.set(FILE_ID, { chunks: [bytes(65536), bytes(100)] })
    fromResponse = async () => ({ bytes: 65636, chunks: 1, waitMs: 5, putMs: 2 })
    const taskId = await read()

    expect(engine.native.callsOf(FROM_RESPONSE)).toEqual([{ taskId, rid: fetchedRid(), stallLimitMs: 60_000, fileSize: 3 }])
    expect(engine.native.callsOf('http.fetch_read_body')).toEqual([])
    expect(puts()).toEqual([])
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: undefined }])
    expect(download.lastDownloadTiming()).toMatchObject({ via: 'native', bytes: 65636, chunks: 1, readMs: 5, putMs: 2 })
  })

  it('passes the stall limit the page has', async () => {
    seed()
    http.routes.set(FILE_ID, { chunks: [bytes(3)] })
    fromResponse = async () => ({ bytes: 3, chunks: 1, waitMs: 0, putMs: 0 })
    download.setDownloadStallLimit(2000)
    await read()
    download.setDownloadStallLimit(0)
    expect(engine.native.callsOf(FROM_RESPONSE)[0]).toMatchObject({ stallLimitMs: 2000 })
  })

  it.each([
    ['no data for the stall limit', 'Operation error: No data from the server for 60000 ms', NETWORK],
    ['a body short of its Content-Length', 'Operation error: Response body ended after 10 of 20 bytes', READ],
    ['a transfer the server cut', 'Operation error: error sending request for url (x): transfer closed', READ],
    ['a chunk the kit refuses', "CBFS Sync error: CBFSSyncError 553648150 ('gone')", READ],
    ['a body the facility does not hand over', 'Operation error: no request with id 7', READ],
  ])('%s fails the task with its code and closes the transfer', async (_, error, code) => {
    seed()
    http.routes.set(FILE_ID, { chunks: [bytes(10)], length: 20 })
    fromResponse = () => Promise.reject(error)
    const taskId = await read()
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: code }])
    expect(http.cancelled).toContain(fetchedRid())
    const stated = error.replace('Operation error: ', '')
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^\[downloadFileHandler\] Stream failed: /))
    expect(vi.mocked(console.error).mock.calls.flat().join('\n')).toContain(stated)
    expect(console.error).toHaveBeenCalledWith('[downloadFileHandler] Rolling back: stream failed')
  })

  it("cancelled by the kit: the transfer is aborted, the command's failure is not answered", async () => {
    seed()
    http.routes.set(FILE_ID, { chunks: [bytes(4)] })
    let running = false
    fromResponse = (args) =>
      new Promise((_, reject) => {
        running = true
        http.onCancel = (rid) => rid === args.rid && reject('Operation error: request cancelled')
      })
    const taskid = String(++nextTask)
    engine.native.emitFileSystemEvent({ taskid, path: '/Room/report.pdf', type: 'get_file_content' })
    await vi.waitUntil(() => running)
    engine.native.emitFileSystemEvent({ taskid, path: '/Room/report.pdf', type: 'cancel_task' })
    await vi.waitUntil(() => !download.isDownloadRunning(taskid))

    expect(engine.native.callsOf('http.fetch_cancel')).toEqual([{ rid: fetchedRid() }])
    expect(engine.native.callsOf('cmd_finalize_task')).toEqual([])
    expect(console.error).not.toHaveBeenCalled()
    const registry = await import('./downloadRegistry')
    expect(registry.isTaskCancelled(taskid)).toBe(false)
  })
})

describe('cancellation by the kit', () => {
  beforeEach(plainResponses)

  it('during the body read: no answer, no report, the mark forgotten and the registration removed', async () => {
    seed({ remote_size: 8 })
    http.routes.set(FILE_ID, { chunks: [bytes(4), bytes(4)], stallAfter: 1 })
    const capture = vi.spyOn(telemetry, 'captureError')
    const taskid = String(++nextTask)
    engine.native.emitFileSystemEvent({ taskid, path: '/Room/report.pdf', type: 'get_file_content' })
    await vi.waitUntil(() => puts().length === 1)
    engine.native.emitFileSystemEvent({ taskid, path: '/Room/report.pdf', type: 'cancel_task' })
    await vi.waitUntil(() => !download.isDownloadRunning(taskid))

    expect(finalized(taskid)).toEqual([])
    expect(engine.native.callsOf('cmd_finalize_task')).toEqual([])
    expect(capture).not.toHaveBeenCalled()
    expect(console.error).not.toHaveBeenCalled()
    const registry = await import('./downloadRegistry')
    expect(registry.isTaskCancelled(taskid)).toBe(false)
    expect(registry.isDownloadRegistered(taskid)).toBe(false)
  })

  it('after the last chunk, before the answer: no answer, with the debug line', async () => {
    seed({ remote_size: 4 })
    http.routes.set(FILE_ID, { chunks: [bytes(4)] })
    const registry = await import('./downloadRegistry')
    const lastPut = deferred()
    let asked = false
    const real = engine.native.invoke.bind(engine.native)
    vi.spyOn(engine.native, 'invoke').mockImplementation((...args) => {
      if (args[1] !== 'cmd_put_file_data') return real(...args)
      asked = true
      void lastPut.promise.then(() => real(...args))
    })
    const taskid = String(++nextTask)
    engine.native.emitFileSystemEvent({ taskid, path: '/Room/report.pdf', type: 'get_file_content' })
    await vi.waitUntil(() => asked)
    registry.markTaskCancelled(taskid)
    lastPut.resolve()
    await vi.waitUntil(() => !download.isDownloadRunning(taskid))
    expect(engine.native.callsOf('cmd_finalize_task')).toEqual([])
    expect(console.debug).toHaveBeenCalledWith(
      `[downloadFileService] Download for task ${taskid} finished as it was cancelled; not finalizing`,
    )
    expect(registry.isTaskCancelled(taskid)).toBe(false)
  })

  it('while the action waits in the queue: it never runs and its registration goes', async () => {
    seed()
    http.routes.set(FILE_ID, { chunks: [bytes(4)], stallHead: true })
    download.setDownloadStallLimit(5000)
    const first = String(++nextTask)
    const second = String(++nextTask)
    engine.native.emitFileSystemEvent({ taskid: first, path: '/Room/report.pdf', type: 'get_file_content' })
    engine.native.emitFileSystemEvent({ taskid: second, path: '/Room/report.pdf', type: 'get_file_content' })
    await vi.waitUntil(() => http.requested.length === 1)
    engine.native.emitFileSystemEvent({ taskid: second, path: '/Room/report.pdf', type: 'cancel_task' })
    engine.native.emitFileSystemEvent({ taskid: first, path: '/Room/report.pdf', type: 'cancel_task' })
    await vi.waitUntil(() => !download.isDownloadRunning(first) && !download.isDownloadRunning(second))
    download.setDownloadStallLimit(0)
    expect(http.requested).toHaveLength(1)
    expect(engine.native.callsOf('cmd_finalize_task')).toEqual([])
  })
})

describe('telemetry', () => {
  beforeEach(plainResponses)

  it('with a trace: a File Download span with size and speed, breadcrumbs, and File Downloaded', async () => {
    seed({ remote_size: null, local_size: 2048, name: 'Report.PDF' })
    http.routes.set(FILE_ID, { chunks: [bytes(2048)] })
    const span = { setAttributes: vi.fn(), end: vi.fn() }
    const start = vi.spyOn(telemetry, 'startSpanFromNativeTrace').mockReturnValue(span as never)
    vi.spyOn(telemetry, 'spanStartTime').mockReturnValue(Date.now() / 1000 - 2)
    const crumbs = vi.spyOn(telemetry, 'addFileOperationBreadcrumb')
    const fileDownloaded = vi.fn()
    vi.spyOn(telemetry, 'getPipClient').mockReturnValue({ fileDownloaded } as never)

    await read('/Room/Report.PDF', { sentryTrace: TRACE })

    expect(start).toHaveBeenCalledWith(TRACE, 'File Download', 'file_download.download_content')
    const attributes = Object.assign({}, ...span.setAttributes.mock.calls.map((c) => c[0]))
    expect(attributes['file_download.file_size']).toBe(2048)
    expect(attributes['file_download.speed_bpms']).toBeGreaterThan(0.9)
    expect(attributes['file_download.speed_bpms']).toBeLessThan(1.1)
    expect(attributes['file_download.speed_mbps']).toBeCloseTo((attributes['file_download.speed_bpms'] * 1000) / 1048576)
    expect(span.end).toHaveBeenCalledTimes(1)
    expect(crumbs.mock.calls.map((c) => c[0])).toEqual(['Download started', 'Download completed'])
    // The node id is the path: it never reaches a report in the clear.
    expect(JSON.stringify(crumbs.mock.calls)).not.toContain('Report')
    expect(fileDownloaded).toHaveBeenCalledWith({ dataroom_id: 'room-1', file_id: FILE_ID, file_size: 2048, file_type: 'pdf' })
  })

  it.each([
    ['Makefile', 'unknown'],
    ['archive.tar.GZ', 'gz'],
  ])('reports %s as file type %s', async (name, type) => {
    seed({ name })
    http.routes.set(FILE_ID, { chunks: [bytes(3)] })
    const fileDownloaded = vi.fn()
    vi.spyOn(telemetry, 'getPipClient').mockReturnValue({ fileDownloaded } as never)
    await read(`/Room/${name}`)
    expect(fileDownloaded).toHaveBeenCalledWith(expect.objectContaining({ file_type: type, file_size: 3 }))
  })

  it('without a trace: no span; without an analytics client: still success, and the failure logged', async () => {
    seed()
    http.routes.set(FILE_ID, { chunks: [bytes(3)] })
    const start = vi.spyOn(telemetry, 'startSpanFromNativeTrace')
    const taskId = await read()
    expect(start).not.toHaveBeenCalled()
    expect(finalized(taskId)).toEqual([{ taskId, errorCode: undefined }])
    expect(console.error).toHaveBeenCalledWith('[downloadFileHandler] Analytics tracking failed: Error: PIP not initialized')
  })

  it('reports an answered failure as FileDownloadError with its code, tagged file.download', async () => {
    seed()
    http.routes.set(FILE_ID, { status: 404, chunks: [] })
    const capture = vi.spyOn(telemetry, 'captureError')
    await read()
    expect(capture).toHaveBeenCalledTimes(1)
    const [error, options] = capture.mock.calls[0]
    expect(error).toMatchObject({ name: 'FileDownloadError', code: 0x21000012, message: 'download failed' })
    expect(options).toMatchObject({ operation: 'file.download', level: 'error', details: { reason: 'download failed', errorCode: 0x21000012 } })
    expect(JSON.stringify(options)).not.toContain('report.pdf')
  })
})
