import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { createAppI18n, type Locale } from '../i18n'

const native = vi.hoisted(() => ({
  calls: [] as Array<{ name: string; args: unknown }>,
  listeners: new Map<string, Set<() => void>>(),
  failListen: false,
  appInfo: { name: 'Vaultbays Drive', version: '1.2.0' } as { name: string; version: string } | null,
}))
vi.mock('../shell/bridge', () => ({
  invoke: (name: string, args?: unknown) => {
    native.calls.push({ name, args })
    return Promise.resolve(null)
  },
  listen: (event: string, handler: () => void) => {
    if (native.failListen) return Promise.reject('no channel')
    const set = native.listeners.get(event) ?? new Set()
    set.add(handler)
    native.listeners.set(event, set)
    return Promise.resolve(() => set.delete(handler))
  },
}))
vi.mock('../telemetry', async (original) => ({
  ...(await original<typeof import('../telemetry')>()),
  getApplicationInfo: () => native.appInfo,
}))

const { default: App } = await import('./App.vue')
const { createAppRouter } = await import('./router')
const { appError } = await import('../shell/appError')
const { useBaseUrlStore } = await import('../api')

async function mountAt(path: string, { locale = 'en' as Locale, baseUrl = 'https://vault.example' } = {}) {
  const pinia = createPinia()
  setActivePinia(pinia)
  useBaseUrlStore().value = baseUrl
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  const wrapper = mount(App, {
    global: {
      plugins: [router, createAppI18n(locale), pinia],
      stubs: { Login: { template: '<div data-testid="login-stub" />' }, MainPage: { template: '<div data-testid="main-stub" />' }, SettingsLayout: { template: '<div><RouterView /></div>' }, HelpTab: true, DataroomSelection: true },
    },
  })
  await flushPromises()
  return { wrapper, router }
}

beforeEach(() => {
  native.calls = []
  native.listeners.clear()
  native.failListen = false
  native.appInfo = { name: 'Vaultbays Drive', version: '1.2.0' }
  appError.value = null
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('root component', () => {
  it.each([
    ['serverUrlInvalid', 'en', 'Invalid server address', 'The Tavex server address is missing or invalid.'],
    ['connectionIssues', 'en', 'Connection issue', "We couldn't reach your Tavex server."],
    ['serverUrlInvalid', 'de', 'Ungültige Serveradresse', ''],
  ] as const)('shows the page-wide error %s (%s) instead of any screen', async (code, locale, title, text) => {
    appError.value = code
    const { wrapper } = await mountAt('/', { locale })
    const banner = wrapper.get('[data-testid="app-error"]')
    expect(banner.attributes('data-error')).toBe(code)
    expect(banner.text()).toContain(title)
    expect(banner.text()).toContain(text)
    expect(wrapper.find('[data-testid="login-stub"]').exists()).toBe(false)
  })

  it('shows the route screen when there is no page-wide error', async () => {
    const { wrapper } = await mountAt('/main')
    expect(wrapper.find('[data-testid="main-stub"]').exists()).toBe(true)
  })

  it.each([
    ['/', 'legal', true],
    ['/login', 'legal', true],
    ['/main', 'actions', false],
    ['/settings/datarooms', 'actions', false],
    ['/settings/account', 'actions', false],
    ['/settings/help', 'poweredBy', true],
  ] as const)('the footer on %s holds %s', async (path, kind, withVersion) => {
    const { wrapper } = await mountAt(path)
    const footer = wrapper.get('[data-testid="footer"]')
    expect(footer.find('#footer-actions').exists()).toBe(kind === 'actions')
    expect(footer.find('[data-testid="footer-legal"]').exists()).toBe(kind === 'legal')
    expect(footer.find('[data-testid="footer-powered-by"]').exists()).toBe(kind === 'poweredBy')
    expect(footer.find('[data-testid="footer-version"]').exists()).toBe(withVersion)
    if (kind === 'legal') expect(footer.get('[data-testid="footer-legal"]').text()).toBe('Imprint·Privacy·Terms of use')
    if (withVersion) expect(footer.get('[data-testid="footer-version"]').text()).toBe('Updates for version 1.2.0')
  })

  it.each([
    ['without a base URL', '/', ''],
    ['on the data-room selection', '/dataroomselection', 'https://vault.example'],
  ])('shows no footer %s', async (_, path, baseUrl) => {
    const { wrapper } = await mountAt(path, { baseUrl })
    expect(wrapper.find('[data-testid="footer"]').exists()).toBe(false)
  })

  it('without a readable version the footer keeps an empty place and logs why', async () => {
    native.appInfo = null
    const { wrapper } = await mountAt('/login')
    expect(wrapper.find('[data-testid="footer-version"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="footer-legal"]').exists()).toBe(true)
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^Failed to retrieve app version: /))
  })

  it('footer links open in the system browser instead of navigating', async () => {
    const { wrapper } = await mountAt('/login')
    await wrapper.get('[data-testid="footer-legal"] a').trigger('click')
    await wrapper.get('[data-testid="footer-version"]').trigger('click')
    expect(native.calls.filter((c) => c.name === 'opener.open_url').map((c) => c.args)).toEqual([
      { url: 'https://www.tavex.example/imprint' },
      { url: 'https://www.tavex.example/support/vaultbays-drive/versions' },
    ])
  })

  it('answers quit_requested with the quit flow and stops listening when unmounted', async () => {
    const { wrapper } = await mountAt('/main')
    expect(native.listeners.get('quit_requested')?.size).toBe(1)
    for (const handler of native.listeners.get('quit_requested')!) handler()
    await flushPromises()
    expect(native.calls.map((c) => c.name)).toEqual(expect.arrayContaining(['cmd_ack_quit_request', 'cmd_quit_app']))
    wrapper.unmount()
    expect(native.listeners.get('quit_requested')?.size).toBe(0)
  })

  it('a quit listener that cannot be registered is logged and the screen still shows', async () => {
    native.failListen = true
    const { wrapper } = await mountAt('/main')
    expect(console.error).toHaveBeenCalledWith('Failed to register quit listener: no channel')
    expect(wrapper.find('[data-testid="main-stub"]').exists()).toBe(true)
  })

  it('sends unknown paths such as /index.html to the start screen', async () => {
    const { router } = await mountAt('/index.html')
    expect(router.currentRoute.value.path).toBe('/')
  })
})
