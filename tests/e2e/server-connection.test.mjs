// The page's server connection in the real program against the server stand-in:
// the theme and logo of the configuration profile, the connection monitor, the
// GraphQL client's retries, and the bearer token staying on the server's origin.
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, DEMO_FIXTURE, sleep, startProgram, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const LIST_DATAROOMS = 'query ListDatarooms { listDataroomsOnWhichIHaveAccess(page: {page: 0, size: 10}) { id } }'
const CREATE_FOLDER = 'mutation CreateFolder { createFolder(name: "n", parentId: "p") { id } }'

/** Console lines of the page from now on. */
function recordConsole(page) {
  const lines = []
  page.on('console', (message) => lines.push({ type: message.type(), text: message.text() }))
  return lines
}

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  const file = path.join(artifactsDir(), `${name}.png`)
  await page.screenshot({ path: file })
  return file
}

/** The theme variables as the page's root element resolves them, and the colour they paint. */
function themeOf(page) {
  return page.evaluate(() => {
    const style = getComputedStyle(document.documentElement)
    const probe = document.createElement('div')
    probe.style.backgroundColor = 'var(--color-theme)'
    document.body.append(probe)
    const painted = getComputedStyle(probe).backgroundColor
    probe.remove()
    return {
      theme: style.getPropertyValue('--color-theme').trim(),
      hover: style.getPropertyValue('--color-theme-hover').trim(),
      painted,
    }
  })
}

const logoState = (page) =>
  page.evaluate(() => {
    const frame = document.querySelector('[data-testid="customer-logo"]')
    const image = frame?.querySelector('img')
    return {
      frame: Boolean(frame),
      placeholder: Boolean(document.querySelector('[data-testid="customer-logo-placeholder"]')),
      loaded: Boolean(image && image.complete && image.naturalWidth > 0 && !image.classList.contains('hidden')),
      src: image?.getAttribute('src') ?? null,
    }
  })

const diagnostics = (page, method, ...args) =>
  page.evaluate((method, args) => window.__vaultbaysDiagnostics[method](...args), method, args)

const startedAt = (server, filter) => server.control.requests(filter).map((r) => r.startedAt)

describe('the server connection of the page', () => {
  let server
  let program
  let consoleLines

  before(async () => {
    server = await startFakeServer({ fixture: DEMO_FIXTURE })
    server.control.settings({
      config: { 'tavex.layout.css.color.theme': '#0055aa', 'tavex.layout.css.color.themeHover': 'rgb(0, 51, 119)' },
    })
    program = await startProgram({ name: 'server-connection', server })
    consoleLines = recordConsole(program.page)
  })
  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  it('paints the profile\'s theme colour and shows the customer logo', async () => {
    const theme = await waitFor(async () => {
      const t = await themeOf(program.page)
      return t.theme === '#0055aa' ? t : null
    }, { what: 'the server\'s theme colour' })
    assert.deepEqual(theme, { theme: '#0055aa', hover: 'rgb(0, 51, 119)', painted: 'rgb(0, 85, 170)' })
    const logo = await waitFor(async () => {
      const l = await logoState(program.page)
      return l.loaded ? l : null
    }, { what: 'the customer logo' })
    assert.equal(logo.src, `${server.url}/webui/static/logo.png`)
    assert.equal(server.control.requests({ path: '/webui/static/logo.png' }).at(-1)?.status, 200)
    // The profile came through the HTTP client with its fixed headers.
    const profile = server.control.requests({ path: '/api/2/config/profile' })[0]
    assert.equal(profile.headers['user-agent'], 'Vaultbays-Drive-App')
    assert.equal(profile.headers.origin, 'app://localhost')
    await screenshot(program.page, 'server-connection-theme-and-logo')
  })

  it('retries a GraphQL query answered 503 twice, after random doubling delays, then reports it', async () => {
    const fault = server.control.fault({ route: 'POST /graphql', status: 503 })
    try {
      const gaps = []
      for (let run = 0; run < 4; run++) {
        server.control.clearRequests()
        const retryLines = consoleLines.length
        const answer = await diagnostics(program.page, 'query', LIST_DATAROOMS)
        assert.deepEqual(answer, { ok: false, error: 'ServerError (HTTP 503)' })
        const times = startedAt(server, { path: '/graphql' })
        assert.equal(times.length, 3, `attempts of run ${run}`)
        gaps.push([times[1] - times[0], times[2] - times[1]])
        const logged = consoleLines.slice(retryLines).filter((l) => l.text.includes('Retrying operation'))
        assert.deepEqual(
          logged.map((l) => [l.type, l.text]),
          [
            ['error', '[ApolloClient] Retrying operation ListDatarooms due to server error: 503'],
            ['error', '[ApolloClient] Retrying operation ListDatarooms due to server error: 503'],
          ],
        )
      }
      // Each wait is a random part of 2 s, then of 4 s (plus a little for the round trip).
      for (const [first, second] of gaps) {
        assert.ok(first <= 2000 + 250, `first wait ${first} ms`)
        assert.ok(second <= 4000 + 250, `second wait ${second} ms`)
      }
      assert.ok(gaps.flat().some((ms) => ms > 100), `the waits are not all immediate: ${JSON.stringify(gaps)}`)
      // Nothing more comes after the third attempt.
      await sleep(1000)
      assert.equal(startedAt(server, { path: '/graphql' }).length, 3)
    } finally {
      server.control.removeFault(fault.id)
    }
  })

  it('does not send a mutation again when its connection drops after it arrived, while a query is retried', async () => {
    const fault = server.control.fault({ route: 'POST /graphql', drop: { at: 'request' } })
    const retried = (operation, from) => consoleLines.slice(from).filter((l) => l.text.includes(`Retrying operation ${operation} `))
    try {
      let from = consoleLines.length
      const mutation = await diagnostics(program.page, 'mutate', CREATE_FOLDER)
      assert.equal(mutation.ok, false)
      // On a new connection libcurl reports the drop; on a kept one it would send it again, which is refused.
      assert.match(mutation.error, /Empty reply from server|Connection reset|the request is not sent again/)
      await sleep(5000)
      assert.deepEqual(retried('CreateFolder', from), [])

      from = consoleLines.length
      const query = await diagnostics(program.page, 'query', LIST_DATAROOMS)
      assert.equal(query.ok, false)
      assert.equal(retried('ListDatarooms', from).length, 2)
      assert.ok(retried('ListDatarooms', from).every((l) => l.type === 'error' && l.text.includes('due to network error: ')))
    } finally {
      server.control.removeFault(fault.id)
    }
  })

  it('a mutation whose connection drops reaches the server once', async () => {
    // An answered request first leaves a kept-alive connection that the mutation could reuse.
    assert.equal((await diagnostics(program.page, 'query', LIST_DATAROOMS)).error, 'ServerError (HTTP 401)')
    const fault = server.control.fault({ route: 'POST /graphql', drop: { at: 'request' } })
    try {
      server.control.clearRequests()
      const mutation = await diagnostics(program.page, 'mutate', CREATE_FOLDER)
      assert.equal(mutation.ok, false)
      await sleep(2000)
      assert.equal(server.control.requests({ path: '/graphql', operation: 'CreateFolder' }).length, 1)
    } finally {
      server.control.removeFault(fault.id)
    }
  })

  it('keeps the Authorization header on the server\'s origin when a redirect leads elsewhere', async () => {
    // The page's HTTP facility follows redirects itself; the header must not follow to another origin.
    const elsewhere = server.url.replace('127.0.0.1', 'localhost')
    const follow = (location) => {
      server.control.clearRequests()
      const fault = server.control.fault({ route: 'GET /api/2/user', status: 302, headers: { location }, times: 1 })
      return program.page
        .evaluate(async (url) => {
          const bridge = window.__vaultbaysBridge
          const rid = await bridge.invoke('http.fetch', { method: 'GET', url, headers: { Authorization: 'Bearer not-for-others' } })
          const head = await bridge.invoke('http.fetch_send', { rid })
          for (;;) if ((await bridge.invoke('http.fetch_read_body', { rid })).done) break
          return head
        }, `${server.url}/api/2/user`)
        .finally(() => server.control.removeFault(fault.id))
    }
    const away = await follow(`${elsewhere}/api`)
    assert.equal(away.url, `${elsewhere}/api`)
    const [first, second] = server.control.requests({})
    assert.equal(first.headers.authorization, 'Bearer not-for-others')
    assert.equal(second.path, '/api')
    assert.match(second.headers.host, /^localhost:/)
    assert.equal(second.headers.authorization, undefined)

    // The same redirect on the server's own origin keeps it: the check above can see a leak.
    await follow('/api')
    assert.equal(server.control.requests({ path: '/api' })[0].headers.authorization, 'Bearer not-for-others')
  })

  it('turns the connection to disconnected when the server goes away and back when it returns', async () => {
    const before = await diagnostics(program.page, 'connection')
    assert.equal(before.status, 'connected')
    // One failed check is tolerated, so the second one decides; the server goes away just
    // before a check (they come every 30 s), and that second check follows 30 s later.
    const stopAt = before.lastCheckedAt + 28_000
    await sleep(Math.max(0, stopAt - Date.now()))
    server.control.unreachable({ mode: 'refuse' })
    const stopped = Date.now()
    try {
      await waitFor(async () => (await diagnostics(program.page, 'connection')).status === 'disconnected', {
        timeoutMs: 35_000,
        intervalMs: 250,
        what: 'the store connection to turn disconnected',
      })
      const took = Date.now() - stopped
      assert.ok(took <= 35_000, `disconnected after ${took} ms`)
      await waitFor(() => program.page.$('[data-testid="server-connection-error"]'), { what: 'the connection banner' })
      await screenshot(program.page, 'server-connection-disconnected')
    } finally {
      server.control.restore()
    }
    const restarted = Date.now()
    await waitFor(async () => (await diagnostics(program.page, 'connection')).status === 'connected', {
      timeoutMs: 35_000,
      intervalMs: 250,
      what: 'the store connection to turn connected again',
    })
    assert.ok(Date.now() - restarted <= 35_000)
    await waitFor(async () => !(await program.page.$('[data-testid="server-connection-error"]')), { what: 'the banner to go' })
    const changes = consoleLines.filter((l) => l.text.startsWith('[ConnectionMonitor] Server connection status changed'))
    assert.deepEqual(
      changes.map((l) => [l.type, l.text]),
      [
        ['info', '[ConnectionMonitor] Server connection status changed: unknown → connected'],
        ['warn', '[ConnectionMonitor] Server connection status changed: connected → disconnected'],
        ['info', '[ConnectionMonitor] Server connection status changed: disconnected → connected'],
      ],
    )
  })
})

describe('a profile without a usable theme and a server without a logo', () => {
  let server
  let program

  before(async () => {
    server = await startFakeServer({ fixture: DEMO_FIXTURE })
    server.control.settings({ config: { 'tavex.layout.css.color.theme': 'url(https://evil.example/x)' }, logoBase64: null })
    program = await startProgram({ name: 'server-connection-defaults', server })
  })
  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  it('keeps the default colours and leaves the logo\'s place empty', async () => {
    await waitFor(() => server.control.requests({ path: '/webui/static/logo.png' }).some((r) => r.status === 404), {
      what: 'the logo request answered 404',
    })
    await waitFor(async () => {
      const l = await logoState(program.page)
      return !l.frame && !l.placeholder
    }, { what: 'the logo place to be empty' })
    assert.deepEqual(await themeOf(program.page), { theme: '#1c9045', hover: '#16770e', painted: 'rgb(28, 144, 69)' })
    assert.equal(await program.page.$('[data-testid="server-connection-error"]'), null)
    await screenshot(program.page, 'server-connection-defaults')
  })
})
