import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createNodeDbFake, resetDatabaseManager } from '../nodedb/testing'
import { loadEngine, type LoadedEngine } from '../sync/testing/harness'

const BASE = 'https://server.test'
const TOKEN = { accessToken: 'token-1', refreshToken: null, expiresAt: null }

let engine: LoadedEngine
let sentHeaders: Array<Record<string, string>>

async function load(stores: LoadedEngine['native']['stores']) {
  engine = await loadEngine(stores)
  for (const level of ['error', 'warn', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  const db = await createNodeDbFake()
  sentHeaders = []
  // Every request is answered 204: only what was sent matters here.
  engine.native.attach(async (name, args) => {
    if (name === 'http.fetch') {
      sentHeaders.push(args.headers as Record<string, string>)
      return args.send ? { status: 204, statusText: 'No Content', headers: [], url: args.url, rid: 1 } : 1
    }
    if (name === 'http.fetch_send') return { status: 204, statusText: 'No Content', headers: [], url: args.url, rid: 1 }
    if (name.startsWith('http.')) return null
    return db.invoke(name, args)
  })
  const api = await import('../api')
  api.useBaseUrlStore().value = BASE
  api.initHttpClient(BASE)
  const { startEngineFromConsole } = await import('./diagnostics')
  ;(await import('../sync/diagnostics')).exposeSyncDiagnostics(startEngineFromConsole)
  return api
}

afterEach(() => {
  resetDatabaseManager()
  vi.restoreAllMocks()
  delete window.__vaultbaysSync
  delete window.__vaultbaysBridge
})

describe('window.__vaultbaysSync', () => {
  beforeEach(async () => {
    await load({ auth: { oAuthToken: TOKEN }, dataroomSelection: { deselectedDatarooms: [] } })
  })

  it('starts the engine wired to the real modules, with the stored token as bearer, as the main page does', async () => {
    engine.sync.resetEngineDeps()
    await expect(window.__vaultbaysSync!.start()).resolves.toEqual({ ok: true })
    expect(engine.native.calls.map((c) => c.name)).toContain('cmd_install_and_start_sync')
    expect(Object.keys(engine.sync.engineDeps().actionHandlers).sort()).toEqual(Object.values(engine.sync.SyncActionType).sort())
    const api = await import('../api')
    await api.getHttpClient().get(`${BASE}/datarooms/downloadfile?fileId=x`)
    expect(sentHeaders.at(-1)).toMatchObject({ Authorization: 'Bearer token-1' })
  })

  it('answers a failed start with its text', async () => {
    engine.native.syncFolder = { isEmpty: false, path: '/home/u/Vaultbays Drive' }
    await expect(window.__vaultbaysSync!.start()).resolves.toEqual({
      ok: false,
      error: 'SyncFolderNotEmptyError: Sync folder is not empty',
    })
  })

  it.each([
    [1500, 1500],
    [0, 60_000],
    [Number.NaN, 60_000],
  ])('sets the stall limit %s and answers the limit in force, %s', (ms, limit) => {
    expect(window.__vaultbaysSync!.setDownloadStallLimit(ms)).toBe(limit)
  })
})
