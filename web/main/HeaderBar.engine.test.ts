// The header over the real engine: its trigger and store, its queue and kept
// changes, and the kit's counts through the bridge (a FakeNative).

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { deferred, loadEngine, settle, type LoadedEngine } from '../sync/testing/harness'
import type { SyncAction } from '../sync/actions'
import type { FileSystemEvent } from '../sync/native'
import { createAppI18n, type Locale } from '../i18n'
import { scriptedUploads, type ScriptedUploads } from './testing/scriptedUploads'

// Compiled once here; each test evaluates it afresh over its own engine.
await import('./HeaderBar.vue')

let engine: LoadedEngine
let uploads: ScriptedUploads
let wrapper: VueWrapper | undefined

beforeEach(async () => {
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  engine = await loadEngine()
  engine.native.kitRunning = true
  uploads = scriptedUploads()
  ;(await import('./uploads')).configureUploads(uploads)
  engine.sync.configureEngine({
    uploads: {
      isTaskCancelled: () => false,
      cancelUpload: async () => {},
      abortPausedSession: () => {},
      unregisterDownload: () => {},
      setUploading: () => {},
      updateProgress: () => {},
    },
  })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  engine.sync.stopSyncTrigger()
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

async function header(locale: Locale = 'en') {
  const { default: HeaderBar } = await import('./HeaderBar.vue')
  wrapper = mount(HeaderBar, {
    props: { showInitialLoading: false, handleManualSync: () => {} },
    global: { plugins: [createAppI18n(locale)] },
  })
  await flush()
  const shown = wrapper
  return () => ({
    title: shown.get('[data-testid="header-title"]').text(),
    lines: shown.findAll('[data-testid^="header-subtitle"]').map((line) => line.text()),
  })
}

async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await settle()
}

async function synced(): Promise<void> {
  const store = await engine.sync.loadSyncStore()
  store.setApiSyncInProgress()
  store.setSynced()
}

const action = (type: string, nodeId: string, extra: Record<string, unknown> = {}) =>
  ({ type, nodeId, taskId: `t-${nodeId}-${type}`, onError: async () => {}, onSuccess: async () => {}, createdAt: 0, ...extra }) as unknown as SyncAction

/** A failure as the reconciliation throws it: its cause is the request's own. */
function passFailure(cause: unknown): Error {
  return new engine.sync.SyncError('1 of 2 folder level(s) could not be synchronised', {
    cause: new Error('Failed to query content', { cause }),
  })
}

describe('a failed reconciliation', () => {
  it('keeps the last success time, shows why until a pass succeeds, then "up to date" again', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.UTC(2026, 0, 1, 12))
    await synced()
    const passes: Array<ReturnType<typeof deferred<void>>> = []
    engine.sync.setSyncPass(() => {
      passes.push(deferred<void>())
      return passes.at(-1)!.promise
    })
    const shown = await header()
    expect(shown()).toEqual({ title: 'Your files are up to date', lines: ['Last updated now'] })

    vi.setSystemTime(Date.UTC(2026, 0, 1, 12, 3))
    const failing = engine.sync.triggerImmediateSync()
    await flush()
    expect(shown().title).toBe('Syncing...')
    passes[0].reject(passFailure({ networkError: { name: 'ServerError', statusCode: 500 } }))
    await failing
    await flush()
    expect(shown()).toEqual({
      title: 'Sync error',
      lines: ['The server answered with an error', 'Last updated 3 minutes ago'],
    })

    // A pass that runs again does not hide the failure before it succeeds.
    const next = engine.sync.triggerImmediateSync()
    await flush()
    expect(shown().title).toBe('Sync error')
    passes[1].resolve()
    await next
    await flush()
    expect(shown()).toEqual({ title: 'Your files are up to date', lines: ['Last updated now'] })
  })

  it.each([
    ['no answer at all', { networkError: new TypeError('Connection refused') }, 'en', 'The server could not be reached'],
    ['the token refused', { statusCode: 401, name: 'NoAccessError' }, 'en', 'The server refused access'],
    ['a GraphQL refusal', { graphQLErrors: [{ message: 'domain.errors.detected: x' }], networkError: null }, 'en', 'The server answered with an error'],
    ['a database failure', new Error('SQLITE_IOERR'), 'en', 'Your files could not be compared with the server'],
    ['no answer, in German', { networkError: new TypeError('x') }, 'de', 'Der Server war nicht erreichbar'],
    ['a server error, in French', { networkError: { statusCode: 503 } }, 'fr', 'Le serveur a répondu par une erreur'],
  ] as const)('says what it met: %s', async (_, cause, locale, reason) => {
    await synced()
    engine.sync.setSyncPass(() => Promise.reject(passFailure(cause)))
    const shown = await header(locale)
    await engine.sync.triggerImmediateSync()
    await flush()
    expect(shown().lines[0]).toBe(reason)
    expect(shown().title).toBe({ en: 'Sync error', de: 'Synchronisationsfehler', fr: 'Erreur de synchronisation' }[locale])
  })
})

describe('what still waits', () => {
  it('counts the changes kept for a full disk until they are recorded', async () => {
    await synced()
    const shown = await header()
    const events = ['a', 'b'].map(
      (name) => ({ type: 'create_file', taskid: `${name}1`, path: `/Room/${name}.txt` }) as FileSystemEvent,
    )
    for (const event of events) engine.sync.holdChange(event, async () => {}, new Error('database or disk is full (code: 13)'))
    await flush()
    expect(shown()).toEqual({ title: '2 changes wait for disk space', lines: ['Sent once the disk has room again'] })
    engine.sync.changeRecorded(events[0])
    await flush()
    expect(shown().title).toBe('1 change waits for disk space')
    engine.sync.changeRecorded(events[1])
    await flush()
    expect(shown().title).toBe('Your files are up to date')
  })

  it('counts renames and deletions queued behind a held upload, beside the upload itself', async () => {
    await synced()
    const upload = deferred<void>()
    engine.sync.configureEngine({
      actionHandlers: { UPLOAD_FILE: () => upload.promise, RENAME_L2R: async () => {}, DELETE_L2R: async () => {} },
    })
    uploads.set([{ id: 'u1', status: 'uploading', fileSize: 4096, bytesUploaded: 1024 }])
    const shown = await header()
    const done = [
      engine.sync.enqueueSyncAction(action('UPLOAD_FILE', 'n1', { parentId: 'p' })),
      engine.sync.enqueueSyncAction(action('RENAME_L2R', 'n1')),
      engine.sync.enqueueSyncAction(action('RENAME_L2R', 'n1', { taskId: 'second' })),
      engine.sync.enqueueSyncAction(action('DELETE_L2R', 'n1')),
    ]
    await flush()
    expect(shown()).toEqual({
      title: '3 changes still to reach the server',
      lines: ['1 file is being uploaded', '3.00 KB remaining'],
    })
    upload.resolve()
    await Promise.all(done)
    uploads.set([{ id: 'u1', status: 'completed' }])
    await flush()
    expect(shown().title).toBe('Your files are up to date')
  })

  it("asks the kit every few seconds, never more, and tells its open changes and the items left off the server", async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    await synced()
    const asked = () => engine.native.calls.filter((call) => call.name === 'cmd_get_pending_state').length
    // One open task is the active upload's own: not counted twice.
    uploads.set([{ id: 'u1', status: 'uploading' }])
    engine.native.pendingState = { pendingTasks: 3, unsyncedItems: 0 }
    const shown = await header('de')
    expect(asked()).toBe(1)
    expect(shown().title).toBe('2 Änderungen werden noch an den Server gesendet')

    uploads.set([])
    engine.native.pendingState = { pendingTasks: 0, unsyncedItems: 1 }
    vi.advanceTimersByTime(engine.sync.KIT_POLL_INTERVAL_MS - 1)
    await flush()
    expect(asked()).toBe(1)
    vi.advanceTimersByTime(1)
    await flush()
    expect(asked()).toBe(2)
    expect(shown()).toEqual({
      title: '1 Element ist nicht auf dem Server',
      lines: ['Erneutes Senden bei der nächsten Aktualisierung'],
    })

    engine.native.pendingState = { pendingTasks: 0, unsyncedItems: 0 }
    vi.advanceTimersByTime(engine.sync.KIT_POLL_INTERVAL_MS)
    await flush()
    expect(shown().title).toBe('Ihre Dateien sind auf dem neuesten Stand')

    wrapper!.unmount()
    wrapper = undefined
    vi.advanceTimersByTime(engine.sync.KIT_POLL_INTERVAL_MS * 3)
    expect(asked()).toBe(3)
  })
})
