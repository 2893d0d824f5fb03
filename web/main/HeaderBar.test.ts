import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createAppI18n, type Locale } from '../i18n'
import { scriptedUploads, type RowInput, type ScriptedUploads } from './testing/scriptedUploads'

const cycle = vi.hoisted(() => ({ running: null as null | { value: boolean } }))
vi.mock('./engine', async (original) => {
  const { ref: makeRef } = await import('vue')
  cycle.running = makeRef(false)
  return {
    ...(await original<typeof import('./engine')>()),
    useSyncTrigger: () => ({ isSyncInProgress: cycle.running, triggerImmediateSync: () => Promise.resolve() }),
  }
})

const { default: HeaderBar } = await import('./HeaderBar.vue')
const { useSyncStore } = await import('../sync/syncStore')
const { configureUploads, resetUploads } = await import('./uploads')

let uploads: ScriptedUploads

function header(rows: RowInput[] = [], { locale = 'en' as Locale, showInitialLoading = false } = {}) {
  uploads.set(rows)
  const handleManualSync = vi.fn()
  const wrapper = mount(HeaderBar, {
    props: { showInitialLoading, handleManualSync },
    global: { plugins: [createAppI18n(locale)] },
  })
  const text = (id: string) => (wrapper.find(`[data-testid="${id}"]`).exists() ? wrapper.get(`[data-testid="${id}"]`).text() : null)
  return { wrapper, handleManualSync, text }
}

beforeEach(() => {
  setActivePinia(createPinia())
  cycle.running!.value = false
  uploads = scriptedUploads()
  configureUploads(uploads)
})
afterEach(() => {
  vi.useRealTimers()
  resetUploads()
})

describe('header bar', () => {
  it.each([
    ['one upload active', [{ id: '1', status: 'uploading', fileSize: 2048, bytesUploaded: 512 }], 'en', '1 file is being uploaded', '1.50 KB remaining'],
    ['three active', [{ id: '1', status: 'queued' }, { id: '2', status: 'paused' }, { id: '3', status: 'uploading' }, { id: '4', status: 'failed' }], 'en', '3 files are being uploaded', '2.93 KB remaining'],
    ['German', [{ id: '1', status: 'queued' }, { id: '2', status: 'queued' }], 'de', '2 Dateien werden hochgeladen', 'Noch 1.95 KB'],
    ['failed rows and none active', [{ id: '1', status: 'failed' }, { id: '2', status: 'completed' }], 'en', 'Error during file uploads', 'Please try again'],
    ['nothing to do and never synced', [{ id: '1', status: 'completed' }], 'en', 'Your files are up to date', null],
  ] as const)('%s', (_, rows, locale, title, subtitle) => {
    const { text } = header([...rows], { locale })
    expect(text('header-title')).toBe(title)
    expect(text('header-subtitle')).toBe(subtitle)
  })

  it('is hidden during the initial loading', () => {
    const { wrapper } = header([], { showInitialLoading: true })
    expect(wrapper.find('[data-testid="header-bar"]').exists()).toBe(false)
  })

  it('the last-updated time moves from the seconds to the minutes wording without a new synchronisation', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(Date.UTC(2026, 0, 1, 12))
    const sync = useSyncStore()
    sync.setApiSyncInProgress()
    sync.setSynced()
    const { text } = header()
    expect(text('header-subtitle')).toBe('Last updated now')
    await vi.advanceTimersByTimeAsync(30_000)
    expect(text('header-subtitle')).toBe('Last updated 30 seconds ago')
    await vi.advanceTimersByTimeAsync(30_000)
    expect(text('header-subtitle')).toBe('Last updated 1 minute ago')
  })

  it.each([
    ['synced and idle', 'synced', false, true],
    ['a reconciliation cycle runs', 'synced', true, false],
    ['a synchronisation runs', 'syncInProgress', false, false],
    ['the initial listing runs', 'apiSyncInProgress', false, false],
    ['the engine is idle', 'idle', false, false],
  ])('the update button when %s', async (_, state, cycling, enabled) => {
    const sync = useSyncStore()
    if (state !== 'idle') sync.setApiSyncInProgress()
    if (state === 'synced' || state === 'syncInProgress') sync.setSynced()
    if (state === 'syncInProgress') sync.setSyncInProgress()
    cycle.running!.value = cycling
    const { wrapper, handleManualSync } = header()
    await nextTick()
    const button = wrapper.get('[data-testid="sync-now"]')
    expect(button.text()).toBe('Update')
    expect((button.element as HTMLButtonElement).disabled).toBe(!enabled)
    await button.trigger('click')
    expect(handleManualSync).toHaveBeenCalledTimes(enabled ? 1 : 0)
  })
})
