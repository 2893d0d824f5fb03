import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type mount } from '@vue/test-utils'
import { FakeStores } from './testing'
import type { RemoteDataroom } from './datarooms'

let fake = new FakeStores()
vi.mock('../shell/bridge', async () => (await import('./testing')).bridgeMock(() => fake))

const queryDatarooms = vi.fn<(skip?: boolean) => Promise<RemoteDataroom[]>>()
vi.mock('./datarooms', async (importOriginal) => ({ ...(await importOriginal<typeof import('./datarooms')>()), queryDatarooms }))
const findTempNodesUnder = vi.fn(async (_ids: string[]): Promise<unknown[]> => [])
const triggerImmediateSync = vi.fn(async () => {})
vi.mock('./engine', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./engine')>()),
  findTempNodesUnder,
  triggerImmediateSync,
}))
const clearUserAndAuth = vi.fn(async () => {})
vi.mock('./session', () => ({ clearUserAndAuth }))
const confirm = vi.fn(async () => true)
vi.mock('../shell/dialog', () => ({ confirm, message: vi.fn() }))
const openUrl = vi.fn(async () => {})
vi.mock('../shell/opener', () => ({ openUrl }))
const dataroomSelectionUpdated = vi.fn()
const captureError = vi.fn()
const breadcrumbs: string[] = []
vi.mock('../telemetry', () => ({
  captureError,
  addSyncConfigurationBreadcrumb: (message: string) => breadcrumbs.push(message),
  getPipClient: () => ({ dataroomSelectionUpdated }),
}))

const { default: DataroomSelection } = await import('./DataroomSelection.vue')
const { mountAt } = await import('./testingScreen')
const { NoAccessError } = await import('./datarooms')

function room(id: string, name: string, extra: Partial<RemoteDataroom> = {}): RemoteDataroom {
  return {
    id,
    name,
    encrypted: false,
    createdAt: null,
    totalFileSize: 1536,
    accessRolesAssignedToMeV2: [{ accessRoleName: 'OWNER' }],
    publicLink: null,
    ...extra,
  }
}

async function show(path: '/dataroomselection' | '/settings/datarooms', selection?: Record<string, unknown>) {
  if (selection) fake.stores.dataroomSelection = selection
  fake.stores.baseUrl = { value: 'https://drive.example' }
  return mountAt(path, [
    { path: '/dataroomselection', component: DataroomSelection },
    { path: '/settings/datarooms', component: DataroomSelection, props: { useFooterActions: true } },
  ])
}

const rowNames = (w: ReturnType<typeof mount>) => w.findAll('[data-testid="dataroom-name"]').map((n) => n.text())
const box = (w: ReturnType<typeof mount>, name: string) =>
  w.findAll('[data-testid="dataroom-row"]').find((r) => r.get('[data-testid="dataroom-name"]').text() === name)!.get('[data-testid="dataroom-checkbox"]')
const click = async (w: ReturnType<typeof mount>, testId: string) => {
  await w.get(`[data-testid="${testId}"]`).trigger('click')
  await flushPromises()
}

beforeEach(() => {
  fake = new FakeStores()
  breadcrumbs.length = 0
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.clearAllMocks()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('DataroomSelection, loading', () => {
  it('lists every writable room sorted by name, with size, public-link and encrypted marks', async () => {
    queryDatarooms.mockResolvedValue([
      room('b', 'beta', { publicLink: { isPubliclyShared: true } }),
      room('e', 'Encrypted', { encrypted: true, totalFileSize: null }),
      room('a', 'Alpha'),
    ])
    const { wrapper } = await show('/dataroomselection')
    expect(queryDatarooms).toHaveBeenCalledWith(false)
    expect(breadcrumbs[0]).toBe('Dataroom Selection started')
    expect(rowNames(wrapper)).toEqual(['Alpha', 'beta', 'Encrypted'])
    expect(wrapper.findAll('[data-testid="dataroom-size"]').map((n) => n.text())).toEqual(['1.50 KB', '1.50 KB', '0 B'])
    expect(wrapper.findAll('[data-testid="public-link-icon"]')).toHaveLength(1)
    expect(wrapper.get('#public-link-tooltip-b').text()).toBe('This dataroom is shared via a public link. Anyone with the link can access its contents.')
    expect(box(wrapper, 'Encrypted').attributes('disabled')).toBeDefined()
    expect(box(wrapper, 'Encrypted').attributes('data-state')).toBe('unchecked')
    expect(box(wrapper, 'Alpha').attributes('data-state')).toBe('checked')
    const encryptedRow = wrapper.findAll('[data-testid="dataroom-row"]')[2]
    expect(encryptedRow.attributes()).toMatchObject({ tabindex: '0', 'aria-describedby': 'encrypted-tooltip-e' })
    expect(wrapper.findAll('[data-testid="dataroom-row"]')[0].attributes('tabindex')).toBeUndefined()
    expect(wrapper.get('[data-testid="dataroom-selection-server-link"]').text()).toBe('drive.example')
  })

  it('sorts descending from the Name header and filters by the search text', async () => {
    queryDatarooms.mockResolvedValue([room('b', 'beta'), room('a', 'Alpha'), room('c', 'Gamma')])
    const { wrapper } = await show('/dataroomselection')
    await click(wrapper, 'dataroom-sort')
    expect(rowNames(wrapper)).toEqual(['Gamma', 'beta', 'Alpha'])
    await wrapper.get('[data-testid="dataroom-search"]').setValue(' ET ')
    expect(rowNames(wrapper)).toEqual(['beta'])
    await wrapper.get('[data-testid="dataroom-search"]').setValue('zzz')
    expect(wrapper.get('[data-testid="dataroom-placeholder"]').text()).toBe('No datarooms match your search.')
  })

  it('ticks after a completed selection all but the deselected rooms, new rooms included', async () => {
    queryDatarooms.mockResolvedValue([room('a', 'A'), room('b', 'B'), room('n', 'New')])
    const { wrapper } = await show('/dataroomselection', { dataroomSelectionCompleted: true, deselectedDatarooms: ['b'] })
    expect(['A', 'B', 'New'].map((n) => box(wrapper, n).attributes('data-state'))).toEqual(['checked', 'unchecked', 'checked'])
  })

  it('warns on both rooms whose names differ only in case, and on neither once one is unticked', async () => {
    queryDatarooms.mockResolvedValue([room('1', 'Project'), room('2', 'project'), room('3', 'Other')])
    const { wrapper } = await show('/dataroomselection')
    expect(wrapper.findAll('[data-testid="dataroom-collision"]')).toHaveLength(2)
    expect(wrapper.find('#collision-tooltip-1').exists()).toBe(true)
    await box(wrapper, 'project').trigger('click')
    expect(wrapper.findAll('[data-testid="dataroom-collision"]')).toHaveLength(0)
  })

  it.each([
    ['a refused listing', new NoAccessError(401), 'sessionExpired', false],
    ['any other failure', new Error('Failed to query datarooms'), 'queryDataroomsError', true],
  ])('leaves the first selection for the sign-in after %s', async (_what, failure, reason, signedOut) => {
    queryDatarooms.mockRejectedValue(failure)
    const { router } = await show('/dataroomselection')
    expect(router.currentRoute.value.fullPath).toBe(`/login?reason=${reason}`)
    expect(clearUserAndAuth).toHaveBeenCalledTimes(signedOut ? 1 : 0)
    expect(breadcrumbs).toContain(`Dataroom Selection cancelled by ${reason}`)
    expect(captureError).toHaveBeenCalledWith(failure, {
      operation: 'sync.configuration.dataroomSelection.fetchDatarooms',
      details: { error: failure.message },
      level: 'error',
    })
    expect(console.error).toHaveBeenCalledWith(`Error fetching datarooms: ${failure.message}`)
  })

  it('shows the load alert in the settings, stays, and will not save the empty list over the stored selection', async () => {
    queryDatarooms.mockRejectedValue(new Error('Failed to query datarooms'))
    const { wrapper, router } = await show('/settings/datarooms', { dataroomSelectionCompleted: true, deselectedDatarooms: ['x'] })
    expect(router.currentRoute.value.path).toBe('/settings/datarooms')
    expect(wrapper.get('#dataroom-selection-load-failed').text()).toContain('Error while loading datarooms')
    expect(wrapper.get('[data-testid="dataroom-selection-save"]').attributes('disabled')).toBeDefined()
    await wrapper.get('#dataroom-selection-load-failed button').trigger('click')
    expect(wrapper.find('#dataroom-selection-load-failed').exists()).toBe(false)
    expect(clearUserAndAuth).not.toHaveBeenCalled()
  })
})

describe('DataroomSelection, saving', () => {
  it('saves a first selection with nothing to choose at once, as initial with 0 and 0', async () => {
    queryDatarooms.mockResolvedValue([])
    const { router } = await show('/dataroomselection')
    expect(router.currentRoute.value.path).toBe('/main')
    expect(fake.stores.dataroomSelection).toEqual({ dataroomSelectionCompleted: true, deselectedDatarooms: [] })
    expect(dataroomSelectionUpdated).toHaveBeenCalledWith({
      number_of_selectable_datarooms: 0,
      number_of_selected_datarooms: 0,
      selected_dataroom_ids: [],
      selection_type: 'initial',
    })
  })

  it('saves at once as an edit when opened from the tray with no room left', async () => {
    queryDatarooms.mockResolvedValue([])
    const { router } = await show('/dataroomselection', { dataroomSelectionCompleted: true, deselectedDatarooms: ['old'] })
    expect(router.currentRoute.value.path).toBe('/main')
    expect(fake.stores.dataroomSelection).toEqual({ dataroomSelectionCompleted: true, deselectedDatarooms: [] })
    expect(dataroomSelectionUpdated.mock.calls[0][0]).toMatchObject({ selection_type: 'edit' })
    expect(triggerImmediateSync).toHaveBeenCalled()
  })

  it('shows the empty text in the settings, where Confirm saves an empty deselection', async () => {
    queryDatarooms.mockResolvedValue([])
    const { wrapper, router } = await show('/settings/datarooms', { dataroomSelectionCompleted: true, deselectedDatarooms: ['old'] })
    expect(wrapper.get('[data-testid="dataroom-placeholder"]').text()).toBe('No datarooms available.')
    expect(wrapper.find('#footer-actions [data-testid="dataroom-selection-save"]').exists()).toBe(true)
    await click(wrapper, 'dataroom-selection-save')
    expect(fake.stores.dataroomSelection).toMatchObject({ deselectedDatarooms: [] })
    expect(router.currentRoute.value.path).toBe('/main')
  })

  it('stores a first selection with encrypted rooms deselected, and tracks the ticked ones', async () => {
    queryDatarooms.mockResolvedValue([room('a', 'A'), room('b', 'B'), room('e', 'E', { encrypted: true })])
    const { wrapper, router } = await show('/dataroomselection')
    await box(wrapper, 'B').trigger('click')
    await click(wrapper, 'dataroom-selection-save')
    expect(fake.stores.dataroomSelection).toEqual({ deselectedDatarooms: ['b', 'e'], dataroomSelectionCompleted: true })
    expect(dataroomSelectionUpdated).toHaveBeenCalledWith({
      number_of_selectable_datarooms: 2,
      number_of_selected_datarooms: 1,
      selected_dataroom_ids: ['a'],
      selection_type: 'initial',
    })
    expect(triggerImmediateSync).not.toHaveBeenCalled()
    expect(router.currentRoute.value.path).toBe('/main')
  })

  it('drops a room that left the server from the deselection at the next save', async () => {
    queryDatarooms.mockResolvedValue([room('a', 'A')])
    const { wrapper } = await show('/settings/datarooms', { dataroomSelectionCompleted: true, deselectedDatarooms: ['gone'] })
    await click(wrapper, 'dataroom-selection-save')
    expect(fake.stores.dataroomSelection).toMatchObject({ deselectedDatarooms: [] })
  })

  it.each([
    ['Cancel keeps the old selection and the screen', false, ['b'], '/settings/datarooms', false],
    ['OK stores it and starts a reconciliation', true, ['a', 'b'], '/main', true],
  ])('asks before dropping a room with uploads not yet on the server: %s', async (_what, answer, stored, path, synced) => {
    queryDatarooms.mockResolvedValue([room('a', 'A'), room('b', 'B')])
    findTempNodesUnder.mockResolvedValue([{ id: 'TEMP_1' }])
    confirm.mockResolvedValue(answer)
    const { wrapper, router } = await show('/settings/datarooms', { dataroomSelectionCompleted: true, deselectedDatarooms: ['b'] })
    await box(wrapper, 'A').trigger('click')
    await click(wrapper, 'dataroom-selection-save')
    expect(findTempNodesUnder).toHaveBeenCalledWith(['a'])
    expect(confirm).toHaveBeenCalledWith(expect.stringContaining('these files are moved to a folder next to Vaultbays Drive'), expect.objectContaining({ title: 'Confirm Dataroom Selection', kind: 'warning' }))
    expect(fake.stores.dataroomSelection.deselectedDatarooms).toEqual(stored)
    expect(router.currentRoute.value.path).toBe(path)
    expect(triggerImmediateSync).toHaveBeenCalledTimes(synced ? 1 : 0)
    if (synced) expect(breadcrumbs).toContain('Dataroom Selection already completed, triggering resync with new selection')
  })

  it('never asks when the unticked room was deselected already', async () => {
    queryDatarooms.mockResolvedValue([room('a', 'A'), room('b', 'B')])
    const { wrapper } = await show('/settings/datarooms', { dataroomSelectionCompleted: true, deselectedDatarooms: ['b'] })
    await click(wrapper, 'dataroom-selection-save')
    expect(findTempNodesUnder).not.toHaveBeenCalled()
    expect(confirm).not.toHaveBeenCalled()
  })

  it('shows the save alert and stays when the selection cannot be stored', async () => {
    queryDatarooms.mockResolvedValue([room('a', 'A')])
    const { wrapper, router } = await show('/dataroomselection')
    fake.failPatch = true
    await click(wrapper, 'dataroom-selection-save')
    expect(router.currentRoute.value.path).toBe('/dataroomselection')
    expect(wrapper.get('#dataroom-selection-save-failed').text()).toContain('Error while saving selection')
    expect(console.error).toHaveBeenCalledWith('Error saving dataroom selection: Store error: disk full')
    expect(captureError).toHaveBeenCalledWith('Store error: disk full', expect.objectContaining({ operation: 'sync.configuration.dataroomSelection.saveSelection' }))
    expect(wrapper.get('[data-testid="dataroom-selection-save"]').attributes('disabled')).toBeUndefined()
  })

  it('logs a failed analytics event and still opens the main page', async () => {
    queryDatarooms.mockResolvedValue([room('a', 'A')])
    dataroomSelectionUpdated.mockImplementationOnce(() => {
      throw new Error('PIP not initialized')
    })
    const { wrapper, router } = await show('/dataroomselection')
    await click(wrapper, 'dataroom-selection-save')
    expect(console.error).toHaveBeenCalledWith('Failed to track dataroom selection: PIP not initialized')
    expect(router.currentRoute.value.path).toBe('/main')
  })
})

describe('DataroomSelection, cancelling', () => {
  it.each([
    ['an edit goes back to the main page', { dataroomSelectionCompleted: true, deselectedDatarooms: [] }, '/main', 0, 'Editing Dataroom Selection cancelled by user'],
    ['a first selection signs out', undefined, '/login', 1, 'Dataroom Selection cancelled by user'],
  ])('%s', async (_what, selection, path, signOuts, breadcrumb) => {
    queryDatarooms.mockResolvedValue([room('a', 'A')])
    const { wrapper, router } = await show('/dataroomselection', selection)
    await click(wrapper, 'dataroom-selection-cancel')
    expect(router.currentRoute.value.path).toBe(path)
    expect(clearUserAndAuth).toHaveBeenCalledTimes(signOuts)
    expect(breadcrumbs).toContain(breadcrumb)
  })

  it('opens the server link in the desktop browser instead of navigating', async () => {
    queryDatarooms.mockResolvedValue([room('a', 'A')])
    const { wrapper, router } = await show('/dataroomselection')
    await click(wrapper, 'dataroom-selection-server-link')
    expect(openUrl).toHaveBeenCalledWith('https://drive.example')
    expect(router.currentRoute.value.path).toBe('/dataroomselection')
  })
})
