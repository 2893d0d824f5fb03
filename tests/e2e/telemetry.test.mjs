// The page's error reports and analytics in the real program: reports reach
// the endpoint the native reporter uses, tagged and without paths or names,
// a download's span continues the native transaction, and analytics follow
// the server's switch (off: not one request).
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { DEMO_FIXTURE, artifactsDir, sleep, startProgram, waitFor } from './harness.mjs'
import { startIngest } from './ingest.mjs'

const KEY = '5e1f0c3a9b7d4e2f8a6c0b1d3e5f7a9c'
const PROJECT = 42
const ANALYTICS_KEY = 'e2e-analytics-key'
const CUSTOMER = 'demo-customer'
const PAGE_SDK = 'sentry.javascript'
const NETWORK_ERROR = 0x21000015

const demo = JSON.parse(readFileSync(DEMO_FIXTURE, 'utf8'))

function fixture(ingest, pipEnabled) {
  return {
    ...demo,
    config: {
      ...demo.config,
      'tavex.pip.config.pip.enabled': pipEnabled,
      'tavex.pip.config.apikey': ANALYTICS_KEY,
      'tavex.pip.config.url': `${ingest.url}/2/httpapi`,
    },
  }
}

/** The fake server, the ingest sharing its authority, and the program pointed at both. */
async function startAll(name, pipEnabled) {
  const tlsDir = await mkdtemp(path.join(os.tmpdir(), 'vbd-ingest-tls-'))
  const ingest = await startIngest({ tlsDir })
  const { startFakeServer } = await import('../fake-server/dist/index.js')
  const server = await startFakeServer({ fixture: fixture(ingest, pipEnabled), tlsDir })
  const program = await startProgram({
    name,
    server,
    browser: false,
    env: { VAULTBAYS_DRIVE_SENTRY_DSN: ingest.dsn(KEY, PROJECT) },
  })
  // The page's set-up has loaded the server's configuration and applied it.
  await waitFor(() => server.control.requests({ path: '/api/2/config/profile' }).some((r) => r.status === 200), {
    timeoutMs: 20_000,
    what: 'the page to load the configuration profile',
  })
  await program.page.waitForFunction(() => Boolean(window.__vaultbaysTelemetry), { timeout: 20_000 })
  return {
    ingest,
    server,
    program,
    async stop() {
      await program.stop()
      await server.stop()
      await ingest.stop()
      await rm(tlsDir, { recursive: true, force: true })
    },
  }
}

/** Reloads the page and answers every address the web view itself asks for during the next `ms`. */
async function webViewRequestsAfterReload({ program, server }, ms) {
  const seen = []
  const record = (request) => seen.push(request.url())
  program.page.on('request', record)
  const loads = server.control.requests({ path: '/api/2/config/profile' }).length
  await program.page.reload()
  await program.page.waitForFunction(() => Boolean(window.__vaultbaysTelemetry), { timeout: 20_000 })
  await waitFor(() => server.control.requests({ path: '/api/2/config/profile' }).length > loads, {
    timeoutMs: 20_000,
    what: 'the reloaded page to load the configuration profile',
  })
  await sleep(ms)
  program.page.off('request', record)
  // The watch works: the page's own assets were seen loading.
  assert.ok(seen.some((u) => u.startsWith('app://localhost/')), JSON.stringify(seen))
  return seen
}

/** What the web view may reach on its own: the page's assets and the server. */
function foreign(urls, server) {
  return urls.filter((u) => !u.startsWith('app://localhost/') && !u.startsWith('data:') && !u.startsWith(`${server.url}/`))
}

const pageEvents = (ingest) => ingest.items({ sdk: PAGE_SDK }).filter((i) => i.header.type === 'event').map((i) => i.payload)
const pageTransactions = (ingest) =>
  ingest.items({ sdk: PAGE_SDK }).filter((i) => i.header.type === 'transaction').map((i) => i.payload)

describe('page telemetry with analytics off on the server', () => {
  let all
  before(async () => {
    all = await startAll('telemetry-pip-off', false)
  })
  after(async () => {
    await all?.stop()
  })

  it('reports errors to the native endpoint with the tags, and no path or name', async () => {
    const { program, ingest } = all
    const secretPath = '/home/e2e/Vaultbays Drive/Secret Room/Quarterly plan.txt'
    await program.page.evaluate((p) => {
      window.__vaultbaysTelemetry.report(`could not open ${p}`, {
        operation: 'file.download',
        details: { path: '\\Secret Room\\Quarterly plan.txt', name: 'Quarterly plan.txt', fileId: 'f-1' },
      })
      // An uncaught error takes the client's own path.
      setTimeout(() => {
        throw new Error(`uncaught while reading ${p}`)
      })
    }, secretPath)
    const events = await waitFor(() => (pageEvents(ingest).length >= 2 ? pageEvents(ingest) : null), {
      timeoutMs: 15_000,
      what: 'two page reports at the ingest',
    })
    for (const event of events) {
      assert.equal(event.environment, 'production')
      assert.equal(event.release, 'VaultbaysDrive@1.2.0')
      assert.equal(event.tags?.customer_id, CUSTOMER)
      assert.equal(event.server_name, undefined)
      assert.equal(event.user?.ip_address, undefined)
      const text = JSON.stringify(event)
      for (const secret of ['Secret', 'Quarterly', '/home/e2e']) assert.ok(!text.includes(secret), `${secret} in ${text}`)
    }
    const reported = events.find((e) => e.tags?.operation === 'file.download')
    assert.ok(reported, JSON.stringify(events))
    assert.equal(reported.level, 'error')
    assert.match(reported.exception.values[0].value, /^could not open (path#[0-9a-f]{16}\(depth=\d+\))+$/)
    assert.match(reported.contexts.error_details.path, /^path#[0-9a-f]{16}\(depth=2\)$/)
    assert.match(reported.contexts.error_details.name, /^name#[0-9a-f]{16}$/)
    assert.equal(reported.contexts.error_details.fileId, 'f-1')
    // Every report went through the native HTTP facility to the configured endpoint.
    const posts = ingest.requests.filter((r) => r.kind === 'envelope' && r.query.sentry_key === KEY)
    assert.ok(posts.every((r) => r.path === `/api/${PROJECT}/envelope/`))
  })

  it('continues the native download transaction in the page', async () => {
    const { program, ingest } = all
    const { page, syncFolder } = program
    assert.deepEqual(await program.invoke('cmd_install_and_start_sync', {}), { ok: true, value: null })
    await page.evaluate(async () => {
      window.__fsEvents = []
      await window.__vaultbaysBridge.listen('file_system_events', (e) => window.__fsEvents.push(e.payload))
    })
    const seen = new Set()
    const nextEvent = (type) =>
      waitFor(
        async () => {
          const found = (await page.evaluate(() => window.__fsEvents)).find((e) => e.type === type && !seen.has(e.taskid))
          if (found) seen.add(found.taskid)
          return found
        },
        { timeoutMs: 15_000, what: `a ${type} event` },
      )
    const run = (cmd, args) => {
      const child = spawn(cmd, args, { stdio: 'ignore' })
      return new Promise((resolve) => child.once('exit', (code) => resolve(code)))
    }
    const now = Date.now()

    const listedRoot = run('ls', [syncFolder])
    const rooms = await nextEvent('get_datarooms')
    await program.invoke('cmd_list_dataroom', { taskId: rooms.taskid, name: 'Room', createdAt: now, isPublic: false })
    assert.deepEqual(await program.invoke('cmd_finalize_task', { taskId: rooms.taskid }), { ok: true, value: null })
    assert.equal(await listedRoot, 0)

    const listedRoom = run('ls', [path.join(syncFolder, 'Room')])
    const content = await nextEvent('get_parent_content')
    await program.invoke('cmd_list_file', { taskId: content.taskid, name: 'plan.txt', size: 4, createdAt: now, lastModifiedDate: now })
    await program.invoke('cmd_finalize_task', { taskId: content.taskid })
    assert.equal(await listedRoom, 0)

    const read = run('cat', [path.join(syncFolder, 'Room', 'plan.txt')])
    const download = await nextEvent('get_file_content')
    assert.match(download.sentryTrace ?? '', /^[0-9a-f]{32}-[0-9a-f]{16}-1$/, JSON.stringify(download))
    const [traceId, nativeSpanId] = download.sentryTrace.split('-')
    const span = await page.evaluate(
      (header) =>
        window.__vaultbaysTelemetry.continueNativeTrace(header, 'File Download', 'file_download.download_content', {
          'file_download.file_size': 4,
        }),
      download.sentryTrace,
    )
    assert.equal(span.traceId, traceId)
    await program.invoke('cmd_finalize_task', { taskId: download.taskid, errorCode: NETWORK_ERROR })
    assert.notEqual(await read, 0)

    const pageSpan = await waitFor(
      () => pageTransactions(ingest).find((t) => t.contexts?.trace?.trace_id === traceId),
      { timeoutMs: 15_000, what: 'the page span at the ingest' },
    )
    assert.equal(pageSpan.transaction, 'File Download')
    assert.equal(pageSpan.contexts.trace.parent_span_id, nativeSpanId)
    assert.equal(pageSpan.contexts.trace.op, 'file_download.download_content')
    assert.equal(pageSpan.environment, 'production')
  })

  it('makes no analytics request at all', async () => {
    const { program, ingest, server } = all
    // A fresh start of the page, watched from its first request, for longer than
    // the analytics client's flush interval.
    ingest.clear()
    const direct = await webViewRequestsAfterReload(all, 3000)
    assert.deepEqual(foreign(direct, server), [])
    assert.equal(await program.page.evaluate(() => window.__vaultbaysTelemetry.trackFileDownloaded({ dataroom_id: 'r', file_id: 'f', file_size: 1, file_type: 'txt' })), true)
    await sleep(1500)
    assert.deepEqual(ingest.batches(), [])
    assert.deepEqual(ingest.requests.filter((r) => r.kind !== 'envelope'), [])
  })
})

describe('page telemetry with analytics on on the server', () => {
  let all
  before(async () => {
    all = await startAll('telemetry-pip-on', true)
  })
  after(async () => {
    await all?.stop()
  })

  it('sends the customer identity at set-up and the tracking plan events', async () => {
    const { program, ingest } = all
    const events = () => ingest.batches().flatMap((b) => b.events)
    await waitFor(() => events().some((e) => e.event_type === '$identify' && e.groups?.customer_id === CUSTOMER), {
      timeoutMs: 15_000,
      what: 'the customer group at the ingest',
    })
    assert.ok(ingest.batches().every((b) => b.api_key === ANALYTICS_KEY))
    assert.equal(
      await program.page.evaluate(() =>
        window.__vaultbaysTelemetry.trackFileDownloaded({ dataroom_id: 'r', file_id: 'f-9', file_size: 2048, file_type: 'pdf' }),
      ),
      true,
    )
    const downloaded = await waitFor(() => events().find((e) => e.event_type === 'File Downloaded'), {
      timeoutMs: 15_000,
      what: 'File Downloaded at the ingest',
    })
    assert.deepEqual(downloaded.event_properties, { dataroom_id: 'r', file_id: 'f-9', file_size: 2048, file_type: 'pdf' })
    assert.equal(downloaded.platform, 'VaultbaysDrive')
    assert.equal(downloaded.plan.version, '171')
    assert.equal(downloaded.plan.source, 'vaultbays_drive')
    // Batches went through the native side: the web view itself never reached the ingest.
    const direct = await webViewRequestsAfterReload(all, 1500)
    assert.deepEqual(foreign(direct, all.server), [])
    await mkdir(artifactsDir(), { recursive: true })
    await program.page.screenshot({ path: path.join(artifactsDir(), 'telemetry-pip-on.png') })
  })
})
