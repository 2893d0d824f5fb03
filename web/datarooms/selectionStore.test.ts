import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { storePersistence } from '../shell/stores'
import { FakeStores, settle } from './testing'

let fake = new FakeStores()
vi.mock('../shell/bridge', async () => (await import('./testing')).bridgeMock(() => fake))

const { useDataroomSelectionStore } = await import('./selectionStore')
const { useSyncStore, SyncState } = await import('../sync/syncStore')

function freshPinia() {
  const pinia = createPinia()
  pinia.use(storePersistence)
  // Plugins reach stores only through an app.
  createApp({}).use(pinia)
  setActivePinia(pinia)
}

beforeEach(() => {
  fake = new FakeStores()
  freshPinia()
})

describe('store dataroomSelection', () => {
  it('survives a restart with only its two persisted keys, each change saved at once', async () => {
    const store = useDataroomSelectionStore()
    await store.$start()
    store.setDeselectedDatarooms([{ id: 'b' }, { id: 'a' }])
    store.completeDataroomSelection()
    await settle()
    expect(fake.stores.dataroomSelection).toEqual({ deselectedDatarooms: ['b', 'a'], dataroomSelectionCompleted: true })

    freshPinia()
    const again = useDataroomSelectionStore()
    await again.$start()
    expect(again.dataroomSelectionCompleted).toBe(true)
    expect(again.isDataroomDeselected('a')).toBe(true)
    expect(again.isDataroomDeselected('c')).toBe(false)
    expect(again.canSelectDatarooms).toBe(false)
  })

  it('clears both members, and removes one id', async () => {
    const store = useDataroomSelectionStore()
    store.setDeselectedDatarooms([{ id: 'a' }, { id: 'b' }])
    store.removeDataroomFromDeselection('a')
    expect(store.deselectedDatarooms).toEqual(['b'])
    store.completeDataroomSelection()
    store.clearDataroomSelection()
    expect([store.dataroomSelectionCompleted, store.deselectedDatarooms]).toEqual([false, []])
  })

  it('enables the tray entry only while the engine is synced, disabled from the start', async () => {
    useDataroomSelectionStore()
    const sync = useSyncStore()
    const enabled = () => fake.commands('cmd_set_select_datarooms_enabled').map((a) => a.enabled)
    expect(enabled()).toEqual([false])
    sync.persistedHasFirstSync = false
    sync.setApiSyncInProgress()
    await nextTick()
    expect(enabled()).toEqual([false])
    sync.setSynced()
    await nextTick()
    sync.setSyncInProgress()
    await nextTick()
    expect(enabled()).toEqual([false, true, false])
    expect(sync.syncState).toBe(SyncState.SYNC_IN_PROGRESS)
  })
})
