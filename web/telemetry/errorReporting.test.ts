import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { envelopeItems, nativeFake } from './nativeFake.test-support'

const native = nativeFake()
vi.mock('../shell/bridge', () => ({ invoke: (name: string, args?: unknown) => native.invoke(name, args) }))

import * as Sentry from '@sentry/vue'
import {
  addFileOperationBreadcrumb,
  addSyncBreadcrumb,
  captureError,
  FILE_DOWNLOAD_SPAN,
  finishSpan,
  getApplicationInfo,
  initErrorReporting,
  INITIAL_SYNC_SPAN,
  releaseName,
  scrubEvent,
  setErrorReportTag,
  setErrorReportUser,
  setSpanAttributes,
  spanStartTime,
  startSpan,
  startSpanFromNativeTrace,
} from './errorReporting'
import { forgetKnownValues, redactName, redactPath } from './redact'

const KEY = '0123456789abcdef0123456789abcdef'
const DSN = `https://${KEY}@127.0.0.1:8443/42`
const TRACE = '4bf92f3577b34da6a3ce929d0e0e4736'
const NATIVE_SPAN = '00f067aa0ba902b7'

/** Everything sent since the last call, by item type. */
async function sent() {
  await Sentry.flush(2000)
  const items = native.requests.flatMap((r) => envelopeItems(r.body))
  native.requests.length = 0
  return {
    events: items.filter(([h]) => h.type === 'event').map(([, p]) => p),
    transactions: items.filter(([h]) => h.type === 'transaction').map(([, p]) => p),
  }
}

describe('release name', () => {
  it.each([
    ['Vaultbays Drive', '1.2.0', 'VaultbaysDrive@1.2.0'],
    [' Vaultbays\tDrive \n', '2.0.0-rc.1', 'VaultbaysDrive@2.0.0-rc.1'],
    ['Vaultbays\u00a0Drive', '1', 'VaultbaysDrive@1'],
  ])('%j %j → %j', (name, version, release) => {
    expect(releaseName(name, version)).toBe(release)
  })
})

describe('start-up', () => {
  afterEach(async () => {
    await Sentry.close()
    native.settings = { dsn: '', app_name: 'Vaultbays Drive', app_version: '1.2.0' }
  })

  it('stays off without an endpoint, and every function still returns', async () => {
    await initErrorReporting()
    expect(Sentry.getClient()).toBeUndefined()
    captureError(new Error('x'), { operation: 'sync.start', level: 'fatal' })
    addSyncBreadcrumb('nothing')
    finishSpan(startSpan({ name: INITIAL_SYNC_SPAN, op: 'synchronization', forceTransaction: true }))
    expect(native.requests).toEqual([])
  })

  it('logs a settings failure and goes on without reporting', async () => {
    native.settings = new Error('Command cmd_get_error_reporting_settings not found')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await initErrorReporting()
    expect(error).toHaveBeenCalledWith('Failed to initialize Sentry: Command cmd_get_error_reporting_settings not found')
    expect(Sentry.getClient()).toBeUndefined()
    error.mockRestore()
  })
})

describe('reports', () => {
  beforeAll(async () => {
    native.settings = { dsn: DSN, app_name: 'Vaultbays Drive', app_version: '1.2.0' }
    await initErrorReporting()
  })
  beforeEach(async () => {
    forgetKnownValues()
    Sentry.getCurrentScope().clearBreadcrumbs()
    await sent()
  })

  it('go to the native endpoint through the HTTP facility, with release and environment', async () => {
    captureError(new Error('boom'))
    const { events } = await sent()
    expect(events).toHaveLength(1)
    expect(events[0]).toMatchObject({ release: 'VaultbaysDrive@1.2.0', environment: 'production', level: 'error' })
    captureError(new Error('again'))
    await Sentry.flush(2000)
    expect(native.requests[0]).toMatchObject({ method: 'POST' })
    expect(native.requests[0]!.url).toMatch(new RegExp(`^https://127\\.0\\.0\\.1:8443/api/42/envelope/\\?.*sentry_key=${KEY}`))
    expect(getApplicationInfo()).toEqual({ name: 'Vaultbays Drive', version: '1.2.0' })
  })

  it.each([
    {
      what: 'only an error: no operation tags, level error',
      options: undefined,
      tags: {},
      details: undefined,
      level: 'error',
    },
    {
      what: 'every option',
      options: { operation: 'file.upload', backendErrorCode: 'file.version.error', details: { attempt: 2 }, level: 'warning' as const },
      tags: { operation: 'file.upload', backend_error_code: 'file.version.error' },
      details: { attempt: 2 },
      level: 'warning',
    },
    {
      what: 'empty values are not set',
      options: { operation: '', backendErrorCode: '', details: {}, level: 'fatal' as const },
      tags: {},
      details: undefined,
      level: 'fatal',
    },
  ])('captureError with $what', async ({ what, options, tags, details, level }) => {
    // One message per case: identical reports in a row are deduplicated by the client.
    captureError(new Error(`failed: ${what}`), options)
    const [event] = (await sent()).events
    expect(event.tags ?? {}).toEqual(tags)
    expect(event.contexts?.error_details).toEqual(details)
    expect(event.level).toBe(level)
  })

  it('keep the tags of one report out of the next', async () => {
    captureError(new Error('first'), { operation: 'sync.start', backendErrorCode: 'x' })
    captureError(new Error('second'))
    const { events } = await sent()
    expect(events.map((e) => e.tags?.operation)).toEqual(['sync.start', undefined])
  })

  it('carry the user id alone and the tags set for the page', async () => {
    setErrorReportUser('user-7')
    setErrorReportTag('customer_id', 'cust-1')
    captureError(new Error('x'))
    setErrorReportUser(undefined)
    captureError(new Error('y'))
    const { events } = await sent()
    expect(events[0]!.user).toEqual({ id: 'user-7' })
    expect(events[0]!.tags).toMatchObject({ customer_id: 'cust-1' })
    expect(events[1]!.user ?? {}).toEqual({})
  })

  it('never carry a path or a name: messages, details and breadcrumbs become tokens', async () => {
    const path = '\\Project Aurora\\Drawings\\Sketch notes.txt'
    console.log(`console line about ${path}`)
    document.body.innerHTML = '<button title="Sketch notes.txt">Sketch notes.txt</button>'
    document.querySelector('button')!.click()
    addFileOperationBreadcrumb('Downloading file', { path, name: 'Sketch notes.txt', fileId: 'f-1', size: 12 })
    addSyncBreadcrumb(`Listing /home/u/Vaultbays Drive/Project Aurora/Drawings`)
    captureError(new Error(`Failed to download ${path.replace(/\\/g, '/')}: HTTP 503 at https://srv.example/datarooms/downloadfile?fileId=f-1`), {
      operation: 'file.download',
      details: { path, newName: 'Renamed.txt', taskId: '17' },
    })
    const [event] = (await sent()).events
    const text = JSON.stringify(event)
    for (const secret of ['Sketch', 'Aurora', 'Drawings', 'Renamed', '/home/u']) expect(text).not.toContain(secret)

    const crumbs = event.breadcrumbs.filter((b: { category: string }) => b.category !== 'sentry.event')
    expect(crumbs.map((b: { category: string }) => b.category)).toEqual(['file.operation', 'sync'])
    expect(crumbs[0]).toMatchObject({
      level: 'info',
      message: 'Downloading file',
      data: { path: redactPath(path), name: redactName('Sketch notes.txt'), fileId: 'f-1', size: 12 },
    })
    expect(event.contexts.error_details).toEqual({ path: redactPath(path), newName: redactName('Renamed.txt'), taskId: '17' })
    expect(event.exception.values[0].value).toBe(
      `Failed to download ${redactPath(path)}: HTTP 503 at https://srv.example/datarooms/downloadfile?fileId=f-1`,
    )
  })
})

describe('the before-send hook', () => {
  it('removes the server name and the IP address', () => {
    const event = scrubEvent({
      type: undefined,
      server_name: 'workstation-17',
      user: { id: 'u', ip_address: '10.1.2.3' },
    } as Parameters<typeof scrubEvent>[0])
    expect(event.server_name).toBeUndefined()
    expect(event.user).toEqual({ id: 'u' })
  })
})

describe('spans', () => {
  beforeAll(async () => {
    if (!Sentry.getClient()) {
      native.settings = { dsn: DSN, app_name: 'Vaultbays Drive', app_version: '1.2.0' }
      await initErrorReporting()
    }
  })
  beforeEach(async () => {
    await sent()
  })

  it('continue the native transaction that a sentryTrace header names', async () => {
    const span = startSpanFromNativeTrace(`${TRACE}-${NATIVE_SPAN}-1`, FILE_DOWNLOAD_SPAN, 'file_download.download_content')
    expect(span).toBeDefined()
    expect(span!.spanContext().traceId).toBe(TRACE)
    setSpanAttributes(span, { 'file_download.file_size': 2048, 'file_download.speed_mbps': 1.5 })
    expect(spanStartTime(span!)).toBeCloseTo(Date.now() / 1000, 0)
    finishSpan(span)
    const [transaction] = (await sent()).transactions
    expect(transaction.transaction).toBe('File Download')
    expect(transaction.contexts.trace).toMatchObject({
      trace_id: TRACE,
      parent_span_id: NATIVE_SPAN,
      op: 'file_download.download_content',
      data: expect.objectContaining({ 'file_download.file_size': 2048, 'file_download.speed_mbps': 1.5 }),
    })
  })

  it.each([undefined, null, '', 'not-a-trace', `${TRACE}`, `${TRACE}-${NATIVE_SPAN}-2`])(
    'give no span for the header %j',
    (header) => {
      expect(startSpanFromNativeTrace(header, FILE_DOWNLOAD_SPAN, 'file_download.download_content')).toBeUndefined()
    },
  )

  it('a native header whose trace was not sampled sends nothing', async () => {
    finishSpan(startSpanFromNativeTrace(`${TRACE}-${NATIVE_SPAN}-0`, 'File Upload', 'file_registration'))
    expect((await sent()).transactions).toEqual([])
  })

  it('start as a transaction of their own or as a child, and are not current', async () => {
    const root = startSpan({ name: INITIAL_SYNC_SPAN, op: 'synchronization', forceTransaction: true })
    expect(Sentry.getActiveSpan()).toBeUndefined()
    const child = startSpan({ name: 'File Upload', op: 'file_registration', parentSpan: root })
    expect(child.spanContext().traceId).toBe(root.spanContext().traceId)
    setSpanAttributes(root, { 'initial_sync.items_count': 3 })
    finishSpan(child)
    finishSpan(root)
    const [transaction] = (await sent()).transactions
    expect(transaction.transaction).toBe(INITIAL_SYNC_SPAN)
    expect(transaction.contexts.trace.data).toMatchObject({ 'initial_sync.items_count': 3 })
    expect(transaction.spans.map((s: { op: string }) => s.op)).toEqual(['file_registration'])
  })

  it('finishSpan ignores no span and logs a span that cannot end', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    finishSpan(undefined)
    finishSpan({ end: () => { throw new Error('gone') } } as never)
    expect(error).toHaveBeenCalledWith('Failed to finish span: Error: gone')
    error.mockRestore()
  })
})
