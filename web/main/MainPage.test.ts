import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { createAppI18n } from '../i18n'
import { scriptedUploads, type ScriptedUploads } from './testing/scriptedUploads'

const native = vi.hoisted(() => ({ calls: [] as Array<{ name: string; args: unknown }> }))
const engine = vi.hoisted(() => ({
  startSync: vi.fn(),
  hasFirstSync: vi.fn(),
  checkFirstStartFolder: vi.fn(),
  clearAllNodes: vi.fn(),
  removeTempNodes: vi.fn(),
  syncRootPath: vi.fn(),
  triggerImmediateSync: vi.fn(),
}))
const reports = vi.hoisted(() => ({
  breadcrumbs: [] as string[],
  captured: [] as Array<[unknown, unknown]>,
  contexts: [] as Array<[string, unknown]>,
  notifications: [] as Array<[string, string]>,
}))

vi.mock('../shell/bridge', () => ({
  invoke: (name: string, args?: unknown) => {
    native.calls.push({ name, args })
    return Promise.resolve(name === 'dialog.message' ? 'Ok' : null)
  },
  listen: () => Promise.resolve(() => {}),
}))
vi.mock('./engine', async (original) => ({
  ...(await original<typeof import('./engine')>()),
  startSync: engine.startSync,
  hasFirstSync: engine.hasFirstSync,
  checkFirstStartFolder: engine.checkFirstStartFolder,
  clearAllNodes: engine.clearAllNodes,
  removeTempNodes: engine.removeTempNodes,
  syncRootPath: engine.syncRootPath,
  useSyncTrigger: () => ({ isSyncInProgress: { value: false }, triggerImmediateSync: engine.triggerImmediateSync }),
}))
vi.mock('../telemetry', async (original) => ({
  ...(await original<typeof import('../telemetry')>()),
  addSyncBreadcrumb: (m: string) => reports.breadcrumbs.push(m),
  addUiBreadcrumb: (m: string) => reports.breadcrumbs.push(m),
  captureError: (e: unknown, o: unknown) => reports.captured.push([e, o]),
  setErrorReportContext: (n: string, d: unknown) => reports.contexts.push([n, d]),
}))
vi.mock('../i18n/notifications', async (original) => ({
  ...(await original<typeof import('../i18n/notifications')>()),
  sendNotification: (kind: string, body: string) => (reports.notifications.push([kind, body]), Promise.resolve(true)),
}))

const { default: MainPage } = await import('./MainPage.vue')
const { SyncFolderNotEmptyError } = await import('../sync/errors')
const { useSyncStore } = await import('../sync/syncStore')
const { useAuthStore } = await import('../auth/authStore')
const { useBaseUrlStore } = await import('../api')
const { configureUploads, resetUploads } = await import('./uploads')

let uploads: ScriptedUploads
// Updates of the main page on screen (earlier tests' pages stay mounted, detached), counted by a global mixin.
const renders = { main: 0 }
const countRenders = {
  updated(this: { $options: { __name?: string }; $el: Node | null }) {
    if (this.$options.__name === 'MainPage' && this.$el?.isConnected) renders.main++
  },
}

async function show({ token = true } = {}) {
  const pinia = createPinia()
  setActivePinia(pinia)
  if (token) useAuthStore().oAuthToken = { accessToken: 'a', refreshToken: null, expiresAt: null }
  useBaseUrlStore().value = 'https://vault.example'
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/main', component: MainPage },
      { path: '/login', component: { template: '<p data-testid="login" />' } },
      { path: '/settings', component: { template: '<p data-testid="settings" />' } },
    ],
  })
  await router.push('/main')
  const Shell = defineComponent({ setup: () => () => [h(RouterView), h('div', { id: 'footer-actions' })] })
  const wrapper = mount(Shell, {
    attachTo: document.body,
    global: { plugins: [router, pinia, createAppI18n('en')], mixins: [countRenders] },
  })
  await flushPromises()
  return { wrapper, router, sync: useSyncStore() }
}

beforeEach(() => {
  native.calls = []
  renders.main = 0
  reports.breadcrumbs = []
  reports.captured = []
  reports.contexts = []
  reports.notifications = []
  for (const fn of Object.values(engine)) fn.mockReset()
  engine.hasFirstSync.mockResolvedValue(false)
  engine.checkFirstStartFolder.mockResolvedValue('empty')
  engine.startSync.mockImplementation(freshStart)
  engine.removeTempNodes.mockResolvedValue(0)
  engine.syncRootPath.mockResolvedValue('/home/u/Vaultbays Drive')
  uploads = scriptedUploads()
  configureUploads(uploads)
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})
afterEach(() => {
  vi.restoreAllMocks()
  resetUploads()
  document.body.innerHTML = ''
})

// The engine's start as it behaves on a fresh start: the first-run check, then the page's clean-up.
async function freshStart(hasFirst: boolean, options?: { beforeFreshStart?: (kind: string) => Promise<void> }) {
  const kind = hasFirst ? 'later' : (await engine.checkFirstStartFolder()) === 'unfinished' ? 'unfinished' : 'first'
  await options?.beforeFreshStart?.(kind)
  return { result: null, joined: false }
}

const names = () => native.calls.map((c) => c.name)
const footer = () => document.getElementById('footer-actions')!

describe('main page start', () => {
  it('without a stored token sends the user to /login with the notification and starts nothing', async () => {
    const { router } = await show({ token: false })
    expect(router.currentRoute.value.path).toBe('/login')
    expect(reports.notifications).toEqual([['error', 'You are not logged in. Please log in to start synchronization.']])
    expect(reports.contexts).toContainEqual(['sync', { status: 'skipped', reason: 'unauthenticated', isInitialCheck: true }])
    expect(engine.startSync).not.toHaveBeenCalled()
  })

  it('a first start empties the table and the uploads, then starts with the flag false', async () => {
    uploads.set([{ id: 'old', status: 'completed' }])
    const { wrapper } = await show()
    expect(engine.clearAllNodes).toHaveBeenCalledTimes(1)
    expect(uploads.rows).toEqual([])
    expect(engine.removeTempNodes).not.toHaveBeenCalled()
    expect(engine.startSync).toHaveBeenCalledWith(false, expect.anything())
    expect(reports.breadcrumbs).toEqual([
      'Sync not running on mount. Starting initial sync automatically',
      'Start Sync',
      'Cleaning database before sync starts',
      'Database cleaned, starting initial sync',
      'Initial sync started successfully',
    ])
    expect(reports.contexts).toContainEqual(['sync', { status: 'running', isInitialSync: true }])
    expect(names()).toContain('window.set_title')
    expect(wrapper.find('[data-testid="no-uploads"]').text()).toBe('No uploads')
  })

  it.each([
    [2, 'Removed 2 unfinished upload node(s) left over from the previous session'],
    [0, null],
  ])('a later start removes the %i leftover temporary rows and restores from the table', async (count, line) => {
    engine.hasFirstSync.mockResolvedValue(true)
    engine.removeTempNodes.mockResolvedValue(count)
    await show()
    expect(engine.clearAllNodes).not.toHaveBeenCalled()
    expect(engine.startSync).toHaveBeenCalledWith(true, expect.anything())
    const infos = vi.mocked(console.info).mock.calls.flat()
    expect(infos).toContain('Previous sync found, restoring from DB')
    if (line) expect(infos).toContain(line)
    else expect(infos.some((l) => String(l).startsWith('Removed'))).toBe(false)
  })

  it('a start after an unfinished first listing keeps the table, removes only the temporary rows and goes on', async () => {
    engine.checkFirstStartFolder.mockResolvedValue('unfinished')
    engine.removeTempNodes.mockResolvedValue(1)
    await show()
    expect(engine.clearAllNodes).not.toHaveBeenCalled()
    expect(engine.removeTempNodes).toHaveBeenCalledTimes(1)
    expect(engine.startSync).toHaveBeenCalledWith(false, expect.anything())
    expect(vi.mocked(console.info).mock.calls.flat()).toContain('Unfinished first sync found, going on from it')
  })

  it('a folder holding what is not the program\'s keeps the table and shows the start error panel', async () => {
    engine.checkFirstStartFolder.mockRejectedValue(new SyncFolderNotEmptyError('/home/u/Vaultbays Drive'))
    const { wrapper } = await show()
    expect(engine.clearAllNodes).not.toHaveBeenCalled()
    expect(engine.removeTempNodes).not.toHaveBeenCalled()
    expect(wrapper.get('[data-testid="main-page"]').attributes('data-state')).toBe('startError')
  })

  it.each([
    ['after a first sync', true],
    ['during a first sync', false],
  ])('a page that joins the running synchronisation %s keeps the table and the upload rows, and shows it running', async (_, hasFirst) => {
    engine.hasFirstSync.mockResolvedValue(hasFirst)
    uploads.set([{ id: '41', status: 'uploading' }])
    engine.startSync.mockResolvedValue({ result: 'running', joined: true })
    const { wrapper } = await show()
    expect(engine.clearAllNodes).not.toHaveBeenCalled()
    expect(engine.removeTempNodes).not.toHaveBeenCalled()
    expect(uploads.rows.map((r) => r.id)).toEqual(['41'])
    expect(wrapper.get('[data-testid="main-page"]').attributes('data-state')).toBe('running')
    expect(footer().querySelector('[data-testid="main-primary"]')!.textContent?.trim()).toBe('Open folder')
    expect(reports.breadcrumbs).toContain('Joined the running synchronisation')
    expect(reports.captured).toEqual([])
  })

  it('a failing removal of leftovers is logged and the start goes on', async () => {
    engine.hasFirstSync.mockResolvedValue(true)
    engine.removeTempNodes.mockRejectedValue(new Error('locked'))
    await show()
    expect(console.error).toHaveBeenCalledWith('Failed to remove leftover temp nodes before restore: Error: locked')
    expect(engine.startSync).toHaveBeenCalledWith(true, expect.anything())
  })

  it.each([
    ['the error path', '/home/u/Vaultbays Drive', '/home/u/Vaultbays Drive'],
    ['the sync root path when the error has none', '', '/home/u/Vaultbays Drive'],
  ])('a non-empty folder shows the start error panel and the warning dialog with %s; the primary button retries', async (_, errorPath, shown) => {
    engine.startSync.mockRejectedValueOnce(new SyncFolderNotEmptyError(errorPath))
    const { wrapper } = await show()
    expect(wrapper.get('[data-testid="main-page"]').attributes('data-state')).toBe('startError')
    expect(wrapper.get('[data-testid="start-sync-error-path"]').text()).toBe(shown)
    expect(wrapper.find('[data-testid="header-bar"]').exists()).toBe(false)
    const dialog = native.calls.find((c) => c.name === 'dialog.message')!.args as Record<string, string>
    expect(dialog).toMatchObject({ kind: 'warning', title: 'Sync Folder Not Empty' })
    expect(dialog.message).toContain(shown)
    expect(reports.captured).toEqual([])

    await wrapper.get('[data-testid="start-sync-error-path"]').trigger('click')
    expect(native.calls.at(-1)).toEqual({ name: 'cmd_open_in_file_explorer', args: { openUserPath: true } })

    const primary = footer().querySelector<HTMLButtonElement>('[data-testid="main-primary"]')!
    expect(primary.textContent?.trim()).toBe('Start sync')
    primary.click()
    await flushPromises()
    expect(engine.startSync).toHaveBeenCalledTimes(2)
    expect(wrapper.find('[data-testid="start-sync-error"]').exists()).toBe(false)
  })

  it('after a successful start the primary button opens the folder even before the first listing', async () => {
    const { wrapper, sync } = await show()
    expect(sync.isRunning).toBe(false)
    expect(wrapper.get('[data-testid="main-page"]').attributes('data-state')).toBe('running')
    const primary = footer().querySelector<HTMLButtonElement>('[data-testid="main-primary"]')!
    expect(primary.textContent?.trim()).toBe('Open folder')
    primary.click()
    await flushPromises()
    expect(engine.startSync).toHaveBeenCalledTimes(1)
    expect(names().at(-1)).toBe('cmd_open_in_file_explorer')
  })

  it('any other start failure is logged and reported as fatal, and the page goes back to idle', async () => {
    const failure = new Error('kit refused')
    engine.startSync.mockRejectedValue(failure)
    const { wrapper } = await show()
    expect(console.error).toHaveBeenCalledWith('Error during initial sync: Error: kit refused')
    expect(reports.captured).toEqual([[failure, { operation: 'sync.start', details: { phase: 'initialSync' }, level: 'fatal' }]])
    expect(wrapper.get('[data-testid="main-page"]').attributes('data-state')).toBe('idle')
  })

  it('while starting, the overlay covers the page, the settings button is hidden and the primary button is disabled', async () => {
    engine.startSync.mockReturnValue(new Promise(() => {}))
    const { wrapper } = await show()
    expect(wrapper.find('[data-testid="initial-sync-overlay"]').text()).toContain('Setting up your files.')
    expect(wrapper.find('[data-testid="main-settings"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="uploads"]').exists()).toBe(false)
    expect(footer().querySelector<HTMLButtonElement>('[data-testid="main-primary"]')!.disabled).toBe(true)
  })
})

describe('the overlay while the server is away during the first sync', () => {
  it('says the server cannot be reached while the root listing is asked again, and goes once the initial sync ends', async () => {
    const { serverAwayDuringInitialSync } = await import('../sync/initialSyncTracker')
    const { wrapper, sync } = await show()
    sync.setApiSyncInProgress()
    await flushPromises()
    const overlay = () => wrapper.find('[data-testid="initial-sync-overlay"]')
    expect(overlay().text()).not.toContain('The server cannot be reached')
    serverAwayDuringInitialSync.value = true
    await flushPromises()
    expect(overlay().text()).toContain('Setting up your files.')
    expect(overlay().text()).toContain('The server cannot be reached. Trying again…')
    serverAwayDuringInitialSync.value = false
    sync.setSynced()
    await flushPromises()
    expect(overlay().exists()).toBe(false)
  })
})

describe('main page running', () => {
  async function running() {
    const shown = await show()
    shown.sync.setApiSyncInProgress()
    shown.sync.setSynced()
    await nextTick()
    return shown
  }

  it('the primary button opens the folder and the secondary one the web version', async () => {
    await running()
    const primary = footer().querySelector<HTMLButtonElement>('[data-testid="main-primary"]')!
    expect(primary.textContent?.trim()).toBe('Open folder')
    primary.click()
    footer().querySelector<HTMLButtonElement>('[data-testid="main-web-version"]')!.click()
    await flushPromises()
    expect(native.calls.slice(-2)).toEqual([
      { name: 'cmd_open_in_file_explorer', args: undefined },
      { name: 'opener.open_url', args: { url: 'https://vault.example/vaultbays' } },
    ])
  })

  it('lists the store rows in its order and an abort button cancels that row', async () => {
    const { wrapper } = await running()
    uploads.set([
      { id: 'done', status: 'completed', fileName: 'done.txt' },
      { id: 'up', status: 'uploading', fileName: 'up.txt', fileSize: 4096, bytesUploaded: 1024, progress: 25 },
    ])
    await nextTick()
    const rows = wrapper.findAll('[data-testid="file-transfer-center-file"]')
    expect(rows.map((r) => r.attributes('data-upload-id'))).toEqual(['up', 'done'])
    expect(wrapper.get('h2').text()).toBe('Uploads')
    await rows[0].get('[data-testid="file-transfer-center-file-abort-button"]').trigger('click')
    expect(uploads.cancelled).toEqual(['up'])
  })

  it('the settings button goes to /settings', async () => {
    const { wrapper, router } = await running()
    await wrapper.get('[data-testid="main-settings"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/settings')
  })

  it.each([
    ['runs the immediate sync', null, 'Manual sync completed'],
    ['logs and reports a failing one', new Error('offline'), null],
  ])('manual sync %s', async (_, failure, last) => {
    if (failure) engine.triggerImmediateSync.mockRejectedValue(failure)
    else engine.triggerImmediateSync.mockResolvedValue(undefined)
    const { wrapper } = await running()
    reports.breadcrumbs = []
    await wrapper.get('[data-testid="sync-now"]').trigger('click')
    await flushPromises()
    expect(engine.triggerImmediateSync).toHaveBeenCalledTimes(1)
    expect(reports.breadcrumbs).toEqual(['User clicked Manual Sync', 'Triggering manual sync', ...(last ? [last] : [])])
    if (failure) {
      expect(console.error).toHaveBeenCalledWith('Error during manual sync: Error: offline')
      expect(reports.captured).toEqual([[failure, { operation: 'sync.manual', level: 'error' }]])
    }
  })

  it('shown again while the engine runs, it starts nothing', async () => {
    const { wrapper, router, sync } = await running()
    expect(sync.isRunning).toBe(true)
    await router.push('/settings')
    await router.push('/main')
    await flushPromises()
    expect(engine.startSync).toHaveBeenCalledTimes(1)
    wrapper.unmount()
  })
})

describe('the upload list fed by the engine store', () => {
  // Each row's changes, one per tick, as the upload steps and progress events make them.
  const FINAL = [
    ['completed', 'Completed', 'success-icon'],
    ['failed', 'Maximum user storage reached', 'failed-icon'],
    ['cancelled', 'Cancelled', 'aborted-icon'],
    ['uploading', 'Uploading', null],
  ] as const

  it('a burst of row changes renders a few times, and the list then shows every row as it ended', async () => {
    resetUploads()
    const shown = await show()
    shown.sync.setApiSyncInProgress()
    shown.sync.setSynced()
    await nextTick()
    const { SHOWN_EVERY_MS, useUploadsStore } = await import('../transfer/uploadsStore')
    const store = useUploadsStore()
    // What the start showed is on screen before the clock is the test's.
    await new Promise((resolve) => setTimeout(resolve, SHOWN_EVERY_MS))
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    try {
      renders.main = 0
      const step = async (change: () => void) => {
        change()
        vi.advanceTimersByTime(2)
        await nextTick()
      }
      const ROWS = 40
      let changes = 0
      for (let i = 0; i < ROWS; i++) {
        const id = `task-${i}`
        const [final] = FINAL[i % FINAL.length]
        const counted = async (change: () => void) => (changes++, step(change))
        await counted(() => store.addUpload(id, `file-${i}.txt`, 10_000, 'parent', `TEMP_${i}`))
        await counted(() => store.setUploading(id))
        for (const bytes of [2000, 4000, 6000]) await counted(() => store.updateProgress(id, bytes))
        if (final === 'completed') await counted(() => store.setCompleted(id))
        if (final === 'failed') await counted(() => store.setFailed(id, 'registration failed', 'not.enough.space.left.in.user.storage.quota'))
        if (final === 'cancelled') await counted(() => store.setCancelled(id))
      }
      const burstMs = changes * 2
      expect(renders.main).toBeGreaterThan(0)
      expect(renders.main).toBeLessThanOrEqual(Math.ceil(burstMs / SHOWN_EVERY_MS) + 2)

      vi.advanceTimersByTime(SHOWN_EVERY_MS)
      await nextTick()
      const rows = shown.wrapper.findAll('[data-testid="file-transfer-center-file"]')
      expect(rows).toHaveLength(ROWS)
      for (let i = 0; i < ROWS; i++) {
        const [, label, icon] = FINAL[i % FINAL.length]
        const row = shown.wrapper.get(`[data-upload-id="task-${i}"]`)
        expect(row.get('[data-testid="transfer-status"]').text()).toContain(label)
        if (icon) expect(row.find(`[data-testid="${icon}"]`).exists()).toBe(true)
        else expect(row.find('[data-testid="file-transfer-center-file-abort-button"]').exists()).toBe(true)
      }
      // A long upload's progress still moves while nothing else changes.
      store.updateProgress('task-3', 9000)
      vi.advanceTimersByTime(SHOWN_EVERY_MS)
      await nextTick()
      expect(shown.wrapper.get('[data-upload-id="task-3"]').text()).toContain('8.79 KB / 9.77 KB')
    } finally {
      vi.useRealTimers()
    }
  })
})
