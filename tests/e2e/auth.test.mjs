// Sign-in on the login screen against the server stand-in: "Sign in" opens the
// authorization request (PKCE S256, a fresh state) in the test browser, whose
// callback link reaches the page through a second start; the token lands in the
// shared store `auth`, is renewed before it runs out, and a revoked refresh
// token leads back to the login screen. Refusals show their messages; every
// state of the screen is kept as a screenshot, in English and German.
import assert from 'node:assert/strict'
import { readFile, mkdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { APP_URL, artifactsDir, DEMO_FIXTURE, requestWindowClose, startProgram, waitFor, windowsNamed } from './harness.mjs'

const SIGN_IN = '[data-testid="sign-in-button"]'
const ERROR = '[data-testid="login-error"]'

async function fixture() {
  const demo = JSON.parse(await readFile(DEMO_FIXTURE, 'utf8'))
  demo.users.push({ username: 'outsider', password: 'outsider-demo', email: 'outsider@example.com', roleNames: ['ROLE_USER'] })
  return demo
}

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  // The customer logo comes from the server; the picture waits for it and for the fonts.
  await page
    .waitForFunction(() => !document.querySelector('[data-testid="customer-logo-placeholder"]'), { timeout: 5_000 })
    .catch(() => {})
  await page.evaluate(() => document.fonts.ready)
  await page.screenshot({ path: path.join(artifactsDir(), `${name}.png`) })
}

const stored = async (program, store, key) => {
  const answer = await program.invoke('store.get', { store, key })
  return answer.ok ? answer.value : null
}

async function openLogin(program, query = '') {
  await program.page.goto(`${APP_URL}login${query}`)
  await program.page.waitForFunction(() => Boolean(window.__vaultbaysBridge), { timeout: 20_000 })
  await program.page.waitForSelector(SIGN_IN, { timeout: 20_000 })
}

async function shownError(page) {
  const el = await page.waitForSelector(ERROR, { timeout: 30_000 })
  return el.evaluate((node) => ({ code: node.dataset.error, text: node.innerText }))
}

/** The authorization requests the server received, newest last. */
const authorizeRequests = (server) => server.control.requests({ method: 'GET', path: '/oauth2/authorize' })

describe('signing in on the login screen', () => {
  let program
  let server

  before(async () => {
    program = await startProgram({ name: 'auth-signin', server: { fixture: await fixture() } })
    server = program.server
    // Short-lived tokens: renewed by timer a minute before they run out.
    server.control.settings({ accessTokenTtlSeconds: 125 })
    await openLogin(program)
  })
  after(async () => {
    const stopped = await program?.stop()
    assert.deepEqual(stopped?.mounted ?? [], [])
  })

  it('opens the request with PKCE S256 and a fresh state, and the callback signs the user in', async () => {
    await screenshot(program.page, 'auth-login-en')
    await program.page.click(SIGN_IN)
    const token = await waitFor(() => stored(program, 'auth', 'oAuthToken'), { timeoutMs: 60_000, what: 'the token in the store auth' })
    assert.ok(token.accessToken && token.refreshToken, JSON.stringify(Object.keys(token)))
    assert.ok(token.expiresAt > Date.now() + 60_000)
    const user = await waitFor(() => stored(program, 'user', 'user'), { what: 'the user record' })
    assert.equal(user.username, 'demo')
    assert.ok(user.roleNames.includes('ROLE_VAULTBAYS_DRIVE'))

    const [request] = authorizeRequests(server)
    const query = new URLSearchParams(request.query)
    assert.equal(query.get('code_challenge_method'), 'S256')
    assert.match(query.get('code_challenge'), /^[A-Za-z0-9_-]{43}$/)
    assert.match(query.get('state'), /^[0-9a-f]{64}$/)
    assert.equal(query.get('client_id'), 'vaultbays-drive-client')
    // The server binds the code to the challenge: the exchange carried the verifier.
    const exchanges = server.control.requests({ method: 'POST', path: '/oauth2/token' })
    assert.deepEqual(exchanges.map((r) => r.status), [200])

    // Neither the code, the state nor a token reaches the program's log.
    const log = program.logs().text
    for (const secret of [query.get('state'), token.accessToken, token.refreshToken, 'vaultbays-demo']) {
      assert.ok(!log.includes(secret), 'the log holds a secret')
    }
    assert.ok(!/code=/.test(log), 'the log holds a callback link')
  })

  it('renews the token before it runs out', async () => {
    const first = await stored(program, 'auth', 'oAuthToken')
    const renewed = await waitFor(
      async () => {
        const token = await stored(program, 'auth', 'oAuthToken')
        return token && token.accessToken !== first.accessToken ? token : null
      },
      { timeoutMs: 120_000, intervalMs: 1000, what: 'the renewed token' },
    )
    assert.ok(Date.now() < first.expiresAt, 'renewed only after the old token ran out')
    assert.equal(renewed.refreshToken, first.refreshToken)
    const grants = server.control.requests({ method: 'POST', path: '/oauth2/token' })
    assert.deepEqual(grants.map((r) => r.status), [200, 200])
  })

  it('a revoked refresh token leads back to the login screen with the expired session', async () => {
    server.control.revokeTokens({ username: 'demo' })
    // Any request of the page finds its token refused and the renewal refused too.
    await program.page.evaluate(() => window.__vaultbaysDiagnostics?.query('{ __typename }'))
    await program.page.waitForFunction(() => location.pathname === '/login' && location.search === '?reason=sessionExpired', {
      timeout: 30_000,
    })
    assert.deepEqual(await shownError(program.page), {
      code: 'sessionExpired',
      text: 'Session expired\nYour session has expired. Please log in again with your account demo.',
    })
    assert.equal(await stored(program, 'auth', 'oAuthToken'), null)
    assert.equal((await stored(program, 'user', 'user')).username, 'demo')
    await screenshot(program.page, 'auth-session-expired-en')
  })
})

for (const { lang, LANG, texts, unlinkTitle } of [
  {
    lang: 'en',
    LANG: 'C.UTF-8',
    unlinkTitle: 'Confirm Unlink Account',
    texts: {
      default: 'Sign-in failed\nServer connection failed',
      missingRole: 'Account not authorised\nYour account does not have the required role to use Vaultbays Drive',
    },
  },
  { lang: 'de', LANG: 'de_DE.UTF-8', texts: null, unlinkTitle: 'Trennen des Kontos bestätigen' },
]) {
  describe(`the login screen's refusals (${lang})`, () => {
    let program
    let server

    before(async () => {
      program = await startProgram({ name: `auth-refusals-${lang}`, server: { fixture: await fixture() }, env: { LANG } })
      server = program.server
      await openLogin(program)
      await screenshot(program.page, `auth-login-${lang}`)
    })
    after(async () => {
      server?.control.authorize(null)
      await program?.stop()
    })

    it('a sign-in the server refuses shows the default error', async () => {
      server.control.authorize({ deny: 'access_denied' })
      await program.page.click(SIGN_IN)
      const shown = await shownError(program.page)
      assert.equal(shown.code, 'default')
      if (texts) assert.equal(shown.text, texts.default)
      assert.equal(await stored(program, 'auth', 'oAuthToken'), null)
      await screenshot(program.page, `auth-error-default-${lang}`)
    })

    it('a user without the role is refused with its message and keeps no token', async () => {
      server.control.authorize({ approve: 'outsider' })
      await program.page.click(SIGN_IN)
      await program.page.waitForSelector(`${ERROR}[data-error="missingRole"]`, { timeout: 60_000 })
      const shown = await shownError(program.page)
      if (texts) assert.equal(shown.text, texts.missingRole)
      const issued = server.control.requests({ method: 'POST', path: '/oauth2/token' })
      assert.deepEqual(issued.map((r) => r.status), [200])
      assert.equal(await stored(program, 'auth', 'oAuthToken'), null)
      await screenshot(program.page, `auth-error-missing-role-${lang}`)
      // Each press asked anew.
      const states = authorizeRequests(server).map((r) => new URLSearchParams(r.query).get('state'))
      assert.equal(states.length, 2)
      assert.notEqual(states[0], states[1])
    })

    it('another account than the remembered one warns and asks; declining keeps the link and drops its token', async () => {
      // The refused user above is the one this machine remembers.
      assert.equal((await stored(program, 'user', 'user')).username, 'outsider')
      await openLogin(program)
      server.control.authorize({ approve: 'demo' })
      await program.page.click(SIGN_IN)
      await program.page.waitForSelector('[data-testid="login-warning"][data-warning="userMismatch"]', { timeout: 60_000 })
      await waitFor(async () => (await windowsNamed(unlinkTitle)).some((w) => w.map_state === 'viewable'), {
        timeoutMs: 15_000,
        what: 'the unlink question',
      })
      await screenshot(program.page, `auth-warning-userMismatch-${lang}`)
      // Closing the question declines it.
      await requestWindowClose(unlinkTitle)
      assert.equal((await shownError(program.page)).code, 'sessionExpired')
      assert.equal(await program.page.$('[data-testid="login-warning"]'), null)
      await waitFor(async () => (await stored(program, 'auth', 'oAuthToken')) === null, { what: 'the other token to go' })
      assert.equal((await stored(program, 'user', 'user')).username, 'outsider')
      await screenshot(program.page, `auth-userMismatch-declined-${lang}`)
    })

    for (const reason of ['sessionExpired', 'queryDataroomsError']) {
      it(`shows ${reason} when sent back for it`, async () => {
        await openLogin(program, `?reason=${reason}`)
        assert.equal((await shownError(program.page)).code, reason)
        await screenshot(program.page, `auth-error-${reason}-${lang}`)
      })
    }
  })
}
