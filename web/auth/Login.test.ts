import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createApp, ref } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'

vi.mock('../shell/bridge', () => ({
  invoke: vi.fn(async (name: string) => (name === 'store.load' ? {} : null)),
  listen: vi.fn(async () => () => {}),
}))
const signIn = {
  isLoadingOAuth: ref(false),
  login: vi.fn(),
  autoLogin: vi.fn(),
  handleUserSwitch: vi.fn(),
}
vi.mock('./useLogin', () => ({ useLogin: () => signIn }))
vi.mock('../config/CustomerLogo.vue', () => ({ default: { template: '<div data-testid="customer-logo" />' } }))

import { invoke } from '../shell/bridge'
import { storePersistence } from '../shell/stores'
import { createAppI18n } from '../i18n'
import Login from './Login.vue'
import { useUserStore } from './userStore'
import { MissingRoleError, ReloginError } from './errors'
import { configureAccount, resetAccountDeps } from './accountDeps'
import { USER } from './testing'

async function show(query: Record<string, string> = {}, { user = null as typeof USER | null } = {}) {
  const pinia = createPinia()
  pinia.use(storePersistence)
  createApp({}).use(pinia)
  setActivePinia(pinia)
  if (user) {
    await useUserStore().$start()
    useUserStore().setUser(user)
  }
  const router = createRouter({
    history: createMemoryHistory(),
    routes: ['/', '/login', '/main', '/dataroomselection'].map((path) => ({ path, component: path === '/login' ? Login : { template: '<p />' } })),
  })
  await router.push({ path: '/login', query })
  const wrapper = mount(Login, { global: { plugins: [pinia, router, createAppI18n('en')] } })
  await flushPromises()
  return { wrapper, router }
}

const banner = (wrapper: Awaited<ReturnType<typeof show>>['wrapper']) => {
  const error = wrapper.find('[data-testid="login-error"]')
  const warning = wrapper.find('[data-testid="login-warning"]')
  if (warning.exists()) return { kind: 'warning', title: warning.find('[data-testid="alert-title"]').text() }
  if (!error.exists()) return null
  return { kind: error.attributes('data-error'), title: error.find('[data-testid="alert-title"]').text(), text: error.text() }
}

beforeEach(() => {
  vi.clearAllMocks()
  resetAccountDeps()
  signIn.isLoadingOAuth.value = false
  signIn.autoLogin.mockRejectedValue(new Error('no token'))
  signIn.login.mockResolvedValue(undefined)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('the login screen on arrival', () => {
  it('after an expired session shows it with the user name in bold, brings the window up and signs in nobody', async () => {
    const { wrapper } = await show({ reason: 'sessionExpired' }, { user: USER })
    expect(banner(wrapper)).toMatchObject({ kind: 'sessionExpired', title: 'Session expired' })
    expect(wrapper.find('[data-testid="login-error"] strong').text()).toBe('demo')
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('cmd_show_window', undefined)
    expect(signIn.autoLogin).not.toHaveBeenCalled()
  })

  it('after a failed data-room listing says so', async () => {
    const { wrapper } = await show({ reason: 'queryDataroomsError' })
    expect(banner(wrapper)).toMatchObject({ kind: 'queryDataroomsError', title: 'Connection issue while loading datarooms' })
    expect(signIn.autoLogin).not.toHaveBeenCalled()
  })

  it.each([
    [false, '/dataroomselection'],
    [true, '/main'],
  ])('signs in with the stored token and goes on (selection completed: %s)', async (completed, path) => {
    configureAccount({ firstSelectionCompleted: () => completed })
    signIn.autoLogin.mockResolvedValue(undefined)
    const { router } = await show()
    expect(router.currentRoute.value.path).toBe(path)
  })

  it.each([
    ['a fresh machine shows no error', null, null],
    ['a remembered user sees the expired session', USER, 'sessionExpired'],
    ['a remembered user without a name is named by the address', { ...USER, username: '' }, 'sessionExpired'],
  ])('when the automatic sign-in fails, %s', async (_what, user, code) => {
    const { wrapper } = await show({}, { user })
    expect(wrapper.find('[data-testid="login-loading"]').exists()).toBe(false)
    expect(banner(wrapper)?.kind ?? null).toBe(code)
    if (user && !user.username) expect(wrapper.find('strong').text()).toBe('demo@example.com')
    expect(wrapper.find('h1').text()).toBe('Welcome toTavex Vaultbays Drive')
    expect(wrapper.find('[data-testid="sign-in-button"]').text()).toContain('Sign in')
  })
})

describe('the sign-in button', () => {
  async function press(failure?: unknown, switchResult?: () => Promise<boolean>) {
    if (failure) signIn.login.mockRejectedValue(failure)
    if (switchResult) signIn.handleUserSwitch.mockImplementation(switchResult)
    const shown = await show()
    await shown.wrapper.find('[data-testid="sign-in-button"]').trigger('click')
    await flushPromises()
    return shown
  }

  it('signs in and goes on', async () => {
    const { router } = await press()
    expect(signIn.login).toHaveBeenCalledTimes(1)
    expect(router.currentRoute.value.path).toBe('/dataroomselection')
  })

  it.each([
    ['a user without the role', new MissingRoleError(), undefined, 'missingRole', 'Account not authorised'],
    ['any other failure', new Error('offline'), undefined, 'default', 'Sign-in failed'],
    ['another account, switch declined', new ReloginError(), async () => false, 'sessionExpired', 'Session expired'],
    ['another account, switch refused for the role', new ReloginError(), async () => Promise.reject(new MissingRoleError()), 'missingRole', 'Account not authorised'],
    ['another account, switch failed', new ReloginError(), async () => Promise.reject(new Error('x')), 'default', 'Sign-in failed'],
  ])('shows %s', async (_what, failure, switchResult, code, title) => {
    const { wrapper, router } = await press(failure, switchResult)
    expect(banner(wrapper)).toMatchObject({ kind: code, title })
    expect(router.currentRoute.value.path).toBe('/login')
    expect(vi.mocked(console.error).mock.calls.flat().some((line) => String(line).startsWith('Login failed: '))).toBe(true)
  })

  it('shows the switching warning while the user is asked, and goes on when the switch is made', async () => {
    let answer!: (value: boolean) => void
    signIn.login.mockRejectedValue(new ReloginError())
    signIn.handleUserSwitch.mockImplementation(() => new Promise((resolve) => (answer = resolve)))
    const { wrapper, router } = await show()
    await wrapper.find('[data-testid="sign-in-button"]').trigger('click')
    await flushPromises()
    expect(banner(wrapper)).toEqual({ kind: 'warning', title: 'Switching account' })
    answer(true)
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/dataroomselection')
    expect(vi.mocked(invoke)).toHaveBeenCalledWith('cmd_update_app_icon', { variant: 'normal' })
    expect(vi.mocked(console.error).mock.calls.flat().some((line) => String(line).startsWith('Login failed: '))).toBe(false)
  })

  it('is busy while signing in; pressed while the browser is out it asks for a fresh round trip', async () => {
    let finish: (() => void) | undefined
    const first = new Promise<void>((resolve) => (finish = resolve))
    signIn.login.mockReturnValue(first)
    const { wrapper } = await show()
    const button = () => wrapper.find('[data-testid="sign-in-button"]')
    await button().trigger('click')
    signIn.isLoadingOAuth.value = true
    await flushPromises()
    expect(button().attributes('aria-busy')).toBe('true')
    await button().trigger('click')
    expect(signIn.login).toHaveBeenCalledTimes(2)
    signIn.isLoadingOAuth.value = false
    await flushPromises()
    await button().trigger('click')
    expect(signIn.login).toHaveBeenCalledTimes(2)
    finish!()
    await flushPromises()
    expect(button().attributes('aria-busy')).toBeUndefined()
  })
})
