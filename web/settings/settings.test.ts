import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type mount } from '@vue/test-utils'
import type { AccountDeps } from '../auth'
import type { UnsyncedRecovery } from '../datarooms/engine'
import { FakeStores } from '../datarooms/testing'

let fake = new FakeStores()
vi.mock('../shell/bridge', async () => (await import('../datarooms/testing')).bridgeMock(() => fake))

let wired: Partial<AccountDeps> = {}
const unlinkAccount = vi.fn<(onConfirmed?: () => unknown) => Promise<boolean>>()
const user = { value: null as { email?: string | null } | null }
vi.mock('../auth', () => ({
  configureAccount: (deps: Partial<AccountDeps>) => (wired = { ...wired, ...deps }),
  useAccountUnlink: () => ({ unlinkAccount, clearUserAndAuth: vi.fn() }),
  useUserStore: () => ({ user: user.value }),
}))
const teardownSync = vi.fn<() => Promise<UnsyncedRecovery>>()
const removeNativeListeners = vi.fn()
vi.mock('../datarooms/engine', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../datarooms/engine')>()),
  teardownSync,
  removeNativeListeners,
}))
const queryDatarooms = vi.fn(async () => [])
vi.mock('../datarooms/datarooms', async (importOriginal) => ({ ...(await importOriginal<typeof import('../datarooms/datarooms')>()), queryDatarooms }))
const message = vi.fn(async () => 'Ok')
vi.mock('../shell/dialog', () => ({ confirm: vi.fn(), message }))
const openUrl = vi.fn(async (_url: string) => {})
vi.mock('../shell/opener', () => ({ openUrl }))
const captureError = vi.fn()
vi.mock('../telemetry', () => ({ captureError, addSyncConfigurationBreadcrumb: vi.fn(), getPipClient: () => ({ dataroomSelectionUpdated: vi.fn() }) }))

const { selectionAndSettingsRoutes } = await import('./routes')
const { mountAt } = await import('../datarooms/testingScreen')
const { takeUnsyncedRecovery } = await import('./accountWiring')
const { imprintUrl, privacyPolicyUrl, userGuideUrl } = await import('../config/links')
const { useDataroomSelectionStore } = await import('../datarooms/selectionStore')

async function show(path: string) {
  fake.stores.baseUrl = { value: 'https://drive.example/app' }
  return mountAt(path, selectionAndSettingsRoutes)
}

const activeTab = (w: ReturnType<typeof mount>) => w.get('[role="tab"][aria-selected="true"]').text()

beforeEach(() => {
  fake = new FakeStores()
  user.value = { email: 'ann@example.com' }
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
})
afterEach(() => {
  vi.clearAllMocks()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('settings routes', () => {
  it.each([
    ['/settings', '/settings/datarooms', 'Datarooms', true],
    ['/settings/datarooms', '/settings/datarooms', 'Datarooms', true],
    ['/settings/account', '/settings/account', 'Account', true],
    ['/settings/help', '/settings/help', 'Help', false],
  ])('%s shows %s with the %s tab active; footer action area: %s', async (path, shown, tab, footerActions) => {
    const { wrapper, router } = await show(path)
    expect(router.currentRoute.value.path).toBe(shown)
    expect(activeTab(wrapper)).toBe(tab)
    expect(Boolean(router.currentRoute.value.meta.footerActions)).toBe(footerActions)
  })

  it('hides the footer on the first selection', () => {
    expect(selectionAndSettingsRoutes.find((r) => r.path === '/dataroomselection')?.meta).toEqual({ showFooter: false })
  })

  it('opens a chosen tab, does not navigate for the one shown, and goes back to the main page', async () => {
    const { wrapper, router } = await show('/settings/datarooms')
    const push = vi.spyOn(router, 'push')
    await wrapper.get('[data-testid="settings-tab-datarooms"]').trigger('mousedown', { button: 0 })
    expect(push).not.toHaveBeenCalled()
    await wrapper.get('[data-testid="settings-tab-help"]').trigger('mousedown', { button: 0 })
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/settings/help')
    await wrapper.get('[data-testid="settings-back"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/main')
  })

  it('builds a tab anew at every visit: the data rooms are listed again', async () => {
    const { router } = await show('/settings/datarooms')
    await router.push('/settings/help')
    await router.push('/settings/datarooms')
    await flushPromises()
    expect(queryDatarooms).toHaveBeenCalledTimes(2)
  })
})

describe('HelpTab', () => {
  it('opens each link in the desktop browser, in order, without navigating', async () => {
    const { wrapper, router } = await show('/settings/help')
    const links = wrapper.findAll('nav a')
    expect(links.map((l) => [l.attributes('id'), l.text()])).toEqual([
      ['help-link-imprint', 'Imprint'],
      ['help-link-privacy', 'Privacy policy'],
      ['help-link-support', 'Support'],
    ])
    for (const link of links) await link.trigger('click')
    expect(openUrl.mock.calls.map(([url]) => url)).toEqual([imprintUrl, privacyPolicyUrl, userGuideUrl])
    expect(router.currentRoute.value.path).toBe('/settings/help')
  })

  it('only logs a link that cannot be opened', async () => {
    openUrl.mockRejectedValueOnce('no browser')
    const { wrapper } = await show('/settings/help')
    await wrapper.get('#help-link-imprint').trigger('click')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith(`Failed to open link ${imprintUrl}: no browser`)
  })
})

describe('AccountTab', () => {
  it.each([
    ['the address', { email: 'ann@example.com' }, 'ann@example.com'],
    ['an empty value without an address', { email: null }, ''],
    ['an empty value without a user', null, ''],
  ])('shows %s and the server as a link to itself', async (_what, record, shown) => {
    user.value = record
    const { wrapper } = await show('/settings/account')
    expect(wrapper.get('[data-testid="account-email"]').text()).toBe(shown)
    const server = wrapper.get('[data-testid="account-server"]')
    expect([server.text(), server.attributes('href')]).toEqual(['https://drive.example/app', 'https://drive.example/app'])
    expect(wrapper.find('#footer-actions [data-testid="account-unlink"]').exists()).toBe(true)
  })

  it('leaves everything as it was when the user declines', async () => {
    unlinkAccount.mockResolvedValue(false)
    const { wrapper, router } = await show('/settings/account')
    await wrapper.get('[data-testid="account-unlink"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/settings/account')
    expect(document.querySelector('[data-testid="unlink-overlay"]')).toBeNull()
    expect(wrapper.get('[data-testid="account-unlink"]').attributes('disabled')).toBeUndefined()
    expect(removeNativeListeners).not.toHaveBeenCalled()
  })

  it('shows the overlay while unlinking, then stops listening, signs in anew and says where unsynced files went', async () => {
    teardownSync.mockResolvedValue({ unsyncedItems: 2, recoveryFolder: '/home/ann/Vaultbays Drive (unsynced files)' })
    let overlayDuringTeardown = null as Element | null
    let buttonDisabled: string | undefined
    const { wrapper, router } = await show('/settings/account')
    unlinkAccount.mockImplementation(async (onConfirmed) => {
      await onConfirmed?.()
      await flushPromises()
      overlayDuringTeardown = document.querySelector('[data-testid="unlink-overlay"]')
      buttonDisabled = wrapper.get('[data-testid="account-unlink"]').attributes('disabled')
      await wired.teardownSync!()
      return true
    })
    await wrapper.get('[data-testid="account-unlink"]').trigger('click')
    await flushPromises()
    expect(overlayDuringTeardown?.textContent).toContain('Unlinking account...')
    expect(buttonDisabled).toBeDefined()
    expect(console.info).toHaveBeenCalledWith('Account unlinked from settings')
    expect(removeNativeListeners).toHaveBeenCalled()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(document.querySelector('[data-testid="unlink-overlay"]')).toBeNull()
    expect(message).toHaveBeenCalledWith(
      '2 items had not been uploaded yet. They were moved to /home/ann/Vaultbays Drive (unsynced files).',
      expect.objectContaining({ kind: 'info' }),
    )
    expect(takeUnsyncedRecovery()).toBeNull()
  })

  it('tells nothing when the teardown moved nothing', async () => {
    teardownSync.mockResolvedValue({ unsyncedItems: 0, recoveryFolder: null })
    unlinkAccount.mockImplementation(async () => {
      await wired.teardownSync!()
      return true
    })
    const { wrapper } = await show('/settings/account')
    await wrapper.get('[data-testid="account-unlink"]').trigger('click')
    await flushPromises()
    expect(message).not.toHaveBeenCalled()
  })

  it('logs and reports a failed unlink, and stays usable on the tab', async () => {
    const failure = new Error('uninstall failed')
    unlinkAccount.mockImplementation(async (onConfirmed) => {
      await onConfirmed?.()
      throw failure
    })
    const { wrapper, router } = await show('/settings/account')
    await wrapper.get('[data-testid="account-unlink"]').trigger('click')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('Error during unlink account: Error: uninstall failed')
    expect(captureError).toHaveBeenCalledWith(failure, { operation: 'settings.unlinkAccount', level: 'error' })
    expect(router.currentRoute.value.path).toBe('/settings/account')
    expect(document.querySelector('[data-testid="unlink-overlay"]')).toBeNull()
    expect(wrapper.get('[data-testid="account-unlink"]').attributes('disabled')).toBeUndefined()
  })
})

describe('the wiring of unlinking', () => {
  it("clears this page's selection and reads whether a first one was made", async () => {
    await show('/settings/help')
    const selection = useDataroomSelectionStore()
    selection.completeDataroomSelection()
    selection.setDeselectedDatarooms([{ id: 'x' }])
    expect(wired.firstSelectionCompleted!()).toBe(true)
    await wired.clearDataroomSelection!()
    expect([selection.dataroomSelectionCompleted, selection.deselectedDatarooms]).toEqual([false, []])
    expect(wired.firstSelectionCompleted!()).toBe(false)
  })
})
