import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'

const native = vi.hoisted(() => ({
  stores: {} as Record<string, Record<string, unknown>>,
  calls: [] as string[],
}))
const server = vi.hoisted(() => ({
  loadServerConfiguration: vi.fn(),
  applyThemeColors: vi.fn(),
  startConnectionMonitor: vi.fn(),
  applyTelemetryConfig: vi.fn(),
  initHttpClient: vi.fn(),
  initApiClient: vi.fn(),
  startUploadResumeWatcher: vi.fn(),
}))

vi.mock('../shell/bridge', () => ({
  invoke: (name: string, args: { store?: string } = {}) => {
    native.calls.push(name)
    if (name === 'store.load') return Promise.resolve(native.stores[args.store ?? ''] ?? {})
    if (name === 'store.has') return Promise.resolve((args as { key: string }).key in (native.stores[args.store ?? ''] ?? {}))
    if (name === 'store.get') return Promise.resolve(native.stores[args.store ?? '']?.[(args as { key: string }).key])
    if (name === 'os.locale') return Promise.resolve('en-GB')
    return Promise.resolve(null)
  },
  listen: () => Promise.resolve(() => {}),
}))
vi.mock('../config', async (original) => ({
  ...(await original<typeof import('../config')>()),
  loadServerConfiguration: server.loadServerConfiguration,
  applyThemeColors: server.applyThemeColors,
  startConnectionMonitor: server.startConnectionMonitor,
}))
vi.mock('../telemetry', async (original) => ({
  ...(await original<typeof import('../telemetry')>()),
  applyTelemetryConfig: server.applyTelemetryConfig,
  initErrorReporting: () => Promise.resolve(),
}))
vi.mock('../api', async (original) => ({
  ...(await original<typeof import('../api')>()),
  initHttpClient: server.initHttpClient,
  initApiClient: server.initApiClient,
  getHttpClient: () => ({}),
}))
vi.mock('../main/uploads', async (original) => ({
  ...(await original<typeof import('../main/uploads')>()),
  startUploadResumeWatcher: server.startUploadResumeWatcher,
}))

const { bootstrapApp, retrySetupOnReconnect, setupApplication } = await import('./bootstrap')
const { appError } = await import('../shell/appError')
const { engineDeps, resetEngineDeps } = await import('../sync/deps')
const { SyncActionType } = await import('../sync/actions')
const { useConnectionStore } = await import('../config/connection')

const CONFIG = { customer_id: 'c-1', pip_config_pip_enabled: true }
const pip = { name: 'pip' }

beforeEach(() => {
  native.stores = {}
  native.calls = []
  appError.value = null
  for (const fn of Object.values(server)) fn.mockReset()
  server.loadServerConfiguration.mockResolvedValue(CONFIG)
  server.applyTelemetryConfig.mockResolvedValue(pip)
  document.body.innerHTML = '<div id="app"></div>'
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('bootstrapApp', () => {
  it('with an empty base URL shows the invalid-server banner, asks no server and starts no monitor', async () => {
    native.stores.baseUrl = { value: '' }
    const app = await bootstrapApp()
    await nextTick()
    expect(appError.value).toBe('serverUrlInvalid')
    expect(console.error).toHaveBeenCalledWith('Base URL is not available (empty or malformed server URL)')
    expect(server.initHttpClient).not.toHaveBeenCalled()
    expect(server.loadServerConfiguration).not.toHaveBeenCalled()
    expect(server.startConnectionMonitor).not.toHaveBeenCalled()
    expect(server.startUploadResumeWatcher).not.toHaveBeenCalled()
    expect(document.querySelector('[data-testid="app-error"]')?.getAttribute('data-error')).toBe('serverUrlInvalid')
    expect(document.querySelector('[data-testid="footer"]')).toBeNull()
    app.unmount()
  })

  it('a failing set-up shows the connection banner and still starts the monitor and the resume watcher', async () => {
    native.stores.baseUrl = { value: 'https://vault.example' }
    server.loadServerConfiguration.mockRejectedValue(new Error('503'))
    const app = await bootstrapApp()
    expect(appError.value).toBe('connectionIssues')
    expect(console.error).toHaveBeenCalledWith('Error during application setup: Error: 503')
    expect(server.startConnectionMonitor).toHaveBeenCalledTimes(1)
    expect(server.startUploadResumeWatcher).toHaveBeenCalledTimes(1)
    app.unmount()
  })

  it('without the server, a kept copy of the profile sets the page up, and the server\'s own profile replaces it once it answers', async () => {
    native.stores.baseUrl = { value: 'https://vault.example' }
    native.stores.lastGoodCopies = { configProfile: { 'tavex.customerId': 'c-kept', 'tavex.layout.css.color.theme': '#336699' } }
    server.loadServerConfiguration.mockRejectedValue(new Error('Failed to fetch or process configuration: Couldn\'t connect to server'))
    const app = await bootstrapApp()
    try {
      expect(appError.value).toBeNull()
      const kept = expect.objectContaining({ customer_id: 'c-kept', theme_color: '#336699', pip_config_pip_enabled: false })
      expect(server.applyThemeColors).toHaveBeenCalledWith(kept)
      expect(server.applyTelemetryConfig).toHaveBeenCalledWith(kept)
      expect(console.error).not.toHaveBeenCalledWith(expect.stringContaining('Error during application setup'))

      // Still away at the next check: the copy stays; then the server answers.
      vi.useFakeTimers({ toFake: ['Date'] })
      vi.setSystemTime(1_000)
      useConnectionStore().reportCheckSuccess()
      await vi.waitFor(() => expect(server.loadServerConfiguration).toHaveBeenCalledTimes(2))
      server.loadServerConfiguration.mockResolvedValue(CONFIG)
      for (const at of [31_000, 61_000]) {
        vi.setSystemTime(at)
        useConnectionStore().reportCheckSuccess()
        await new Promise((resolve) => setTimeout(resolve, 0))
        await nextTick()
      }
      expect(server.loadServerConfiguration).toHaveBeenCalledTimes(3)
      expect(server.applyThemeColors).toHaveBeenLastCalledWith(CONFIG)
    } finally {
      vi.useRealTimers()
      app.unmount()
    }
  })

  it("wires the engine's real modules and its navigate hook to the page's router", async () => {
    resetEngineDeps()
    native.stores.baseUrl = { value: 'https://vault.example' }
    const app = await bootstrapApp()
    try {
      const { uploadL2RHandler } = await import('../transfer')
      expect(engineDeps().actionHandlers.UPLOAD_FILE).toBe(uploadL2RHandler)
      expect(Object.keys(engineDeps().actionHandlers)).toHaveLength(Object.keys(SyncActionType).length)
      await engineDeps().navigate('/dataroomselection')
      expect(app.config.globalProperties.$router.currentRoute.value.path).toBe('/dataroomselection')
      expect(console.warn).not.toHaveBeenCalledWith(expect.stringContaining('No router connected'))
    } finally {
      app.unmount()
      resetEngineDeps()
    }
  })
})

describe('setupApplication', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('builds the clients for the base URL, applies the configuration and exposes the analytics as $pip', async () => {
    const app = createApp({})
    await setupApplication(app, 'https://vault.example')
    expect(server.initHttpClient).toHaveBeenCalledWith('https://vault.example')
    expect(server.initApiClient).toHaveBeenCalled()
    expect(server.applyTelemetryConfig).toHaveBeenCalledWith(CONFIG)
    expect(server.applyThemeColors).toHaveBeenCalledWith(CONFIG)
    expect(app.config.globalProperties.$pip).toBe(pip)
    expect(native.calls).toContain('get_release_flags')
  })
})

describe('retrySetupOnReconnect', () => {
  beforeEach(() => setActivePinia(createPinia()))

  async function check(): Promise<void> {
    useConnectionStore().reportCheckSuccess()
    await vi.waitFor(() => expect(server.loadServerConfiguration).toHaveBeenCalled())
    await new Promise((resolve) => setTimeout(resolve, 0))
  }

  it('repeats the set-up at each successful check while it fails, and clears the banner once it succeeds', async () => {
    appError.value = 'connectionIssues'
    const stop = retrySetupOnReconnect(createApp({}), 'https://vault.example')
    server.loadServerConfiguration.mockRejectedValueOnce(new Error('config 500'))
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(1_000)
    await check()
    expect(appError.value).toBe('connectionIssues')
    expect(console.error).toHaveBeenCalledWith('Retrying application setup after reconnect failed: Error: config 500')
    server.loadServerConfiguration.mockClear()
    vi.setSystemTime(31_000)
    await check()
    expect(appError.value).toBeNull()
    vi.useRealTimers()
    stop()
  })

  it('does nothing without the connection banner, and starts no second repeat while one runs', async () => {
    const stop = retrySetupOnReconnect(createApp({}), 'https://vault.example')
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(1_000)
    useConnectionStore().reportCheckSuccess()
    await nextTick()
    expect(server.loadServerConfiguration).not.toHaveBeenCalled()

    appError.value = 'serverUrlInvalid'
    vi.setSystemTime(2_000)
    useConnectionStore().reportCheckSuccess()
    await nextTick()
    expect(server.loadServerConfiguration).not.toHaveBeenCalled()

    appError.value = 'connectionIssues'
    let finish!: (value: unknown) => void
    server.loadServerConfiguration.mockReturnValue(new Promise((resolve) => (finish = resolve)))
    vi.setSystemTime(3_000)
    useConnectionStore().reportCheckSuccess()
    await nextTick()
    vi.setSystemTime(4_000)
    useConnectionStore().reportCheckSuccess()
    await nextTick()
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(server.loadServerConfiguration).toHaveBeenCalledTimes(1)
    finish(CONFIG)
    await vi.waitFor(() => expect(appError.value).toBeNull())
    vi.useRealTimers()
    stop()
  })
})
