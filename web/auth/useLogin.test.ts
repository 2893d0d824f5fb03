// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, effectScope, type EffectScope } from 'vue'
import { getActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

vi.mock('../shell/http', () => ({ fetch: vi.fn() }))
vi.mock('../telemetry', async (original) => ({
  ...(await original<typeof import('../telemetry')>()),
  captureError: vi.fn(),
  getApplicationInfo: vi.fn(() => ({ name: 'Vaultbays Drive', version: '1.2.3' })),
  getPipClient: vi.fn(() => pip),
}))

import { fetch as shellFetch } from '../shell/http'
import { captureError } from '../telemetry'
import { getHttpClient } from '../api'
import { useAuthStore } from './authStore'
import { useUserStore } from './userStore'
import { handleCallback, resetSignIn, useLogin, DEEP_LINK_EVENT } from './useLogin'
import { MissingRoleError, NoTokenError, ReloginError, SignInAbandonedError } from './errors'
import { SIGN_IN_TIMEOUT_MS } from './settings'
import { oauthService } from './oauthService'
import { resetAccountDeps, configureAccount } from './accountDeps'
import { USER, captureConsole, json, settle, setUpStand, type Stand } from './testing'

const pip = { identify: vi.fn(), loggedOut: vi.fn() }
const facility = vi.mocked(shellFetch)
let stand: Stand
let router: Router
let userAnswer: () => Response
let scope: EffectScope | null = null

// As the login screen uses it: in a scope that ends with the test.
function start() {
  const app = createApp({})
  app.use(getActivePinia()!)
  app.use(router)
  scope = effectScope()
  return scope.run(() => app.runWithContext(() => useLogin()))!
}

beforeEach(async () => {
  stand = await setUpStand()
  vi.clearAllMocks()
  resetSignIn()
  resetAccountDeps()
  configureAccount({ teardownSync: vi.fn(async () => {}), removeNativeListeners: vi.fn(async () => {}), resetSyncStore: vi.fn() })
  oauthService.clear()
  router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: {} }] })
  await router.push('/main')
  userAnswer = () => json({ user: USER })
  facility.mockImplementation(async (url) => (String(url).endsWith('/api/2/user') ? userAnswer() : new Response('{}')))
  await useAuthStore().$start()
})
afterEach(async () => {
  scope?.stop()
  scope = null
  // A save still waiting for its delay would land in the next test's native stores.
  await useAuthStore().$save().catch(() => {})
  await settle()
  vi.useRealTimers()
  resetSignIn()
  oauthService.clear()
})

const lastOpened = () => new URL(stand.opened.at(-1)!)
const stateOf = (url: URL) => url.searchParams.get('state')!
const deliver = async (links: string[] | null) => {
  stand.native.emit(DEEP_LINK_EVENT, links)
  await settle()
}
const untilOpened = (count: number) => vi.waitFor(() => expect(stand.opened).toHaveLength(count))
// The user request answers these first, then the user record.
const answersInTurn = (...first: Array<Response | Error>) => () => {
  const next = first.shift()
  if (next instanceof Error) throw next
  return next ?? json({ user: USER })
}
const reports = () => vi.mocked(captureError).mock.calls.map(([, options]) => options?.operation)

describe('signing in through the browser', () => {
  it('opens the request, takes the callback, stores the token and the user, and logs no secret', async () => {
    const logs = captureConsole()
    const { login, isLoadingOAuth, validSession } = start()
    const done = login()
    await untilOpened(1)
    expect(isLoadingOAuth.value).toBe(true)
    const state = stateOf(lastOpened())
    await deliver([`vaultbays-drive://callback?code=code-123&state=${state}`])
    await done
    logs.restore()
    expect(isLoadingOAuth.value).toBe(false)
    expect(validSession.value).toBe(true)
    expect(useAuthStore().oAuthToken).toMatchObject({ accessToken: 'at-1', refreshToken: 'rt-1' })
    expect(useUserStore().user).toEqual(USER)
    expect(stand.native.stores.user).toEqual({ user: USER })
    expect(facility.mock.calls[0][1]?.headers).toMatchObject({ Authorization: 'Bearer at-1' })
    expect(pip.identify).toHaveBeenCalledWith('pip-1', { vaultbays_drive_version: '1.2.3' })
    expect(stand.native.callsOf('cmd_update_app_icon')).toEqual([{ variant: 'normal' }])
    // The token reaches the shared store for the native uploads (after its save delay).
    await useAuthStore().$save()
    expect(stand.native.stores.auth.oAuthToken).toMatchObject({ accessToken: 'at-1' })
    expect(logs.lines.join('\n')).not.toMatch(new RegExp(`code-123|${state}|at-1|rt-1`))
  })

  it.each([
    ['a link of another host', (s: string) => `vaultbays-drive://callbacks?code=c&state=${s}`],
    ['a web address', (s: string) => `https://drive.example/callback?code=c&state=${s}`],
    ['a callback of another state', () => `vaultbays-drive://callback?code=c&state=${'0'.repeat(64)}`],
    ['an error callback of another state', () => 'vaultbays-drive://callback?error=access_denied&state=other'],
  ])('ignores %s and keeps waiting for its own callback', async (_what, link) => {
    const logs = captureConsole()
    const { login } = start()
    const done = login()
    await untilOpened(1)
    const state = stateOf(lastOpened())
    await deliver([link(state)])
    expect(stand.tokens.requests).toEqual([])
    await deliver([`vaultbays-drive://callback?code=good&state=${state}`])
    await done
    logs.restore()
    expect(useAuthStore().oAuthToken?.accessToken).toBe('at-1')
    expect(logs.lines.join('\n')).not.toMatch(/code=|state=|good/)
  })

  it('reports a callback of another state as rejected, without its code or state', async () => {
    const logs = captureConsole()
    const { login } = start()
    const done = login().catch((e: unknown) => e)
    await untilOpened(1)
    await deliver(['vaultbays-drive://callback?code=stolen&state=forged'])
    logs.restore()
    expect(reports()).toEqual(['auth.callbackRejected'])
    expect(logs.lines).toContain(
      'Error while receiving OAuth Token: OAuthStateError: OAuth2 callback state does not match the pending authorization request',
    )
    expect(logs.lines.join('\n')).not.toMatch(/stolen|forged/)
    await deliver([`vaultbays-drive://callback?code=c&state=${stateOf(lastOpened())}`])
    expect(await done).toBeUndefined()
  })

  it.each([
    ['no code (the server refused)', (s: string) => [`vaultbays-drive://callback?error=access_denied&state=${s}`], 'No Authorization code found'],
    ['no link at all', () => [], 'No Redirect Authorization URL found'],
  ])('ends the sign-in on a callback with %s', async (_what, links, text) => {
    const logs = captureConsole()
    const { login, isLoadingOAuth } = start()
    const done = login().catch((e: unknown) => e)
    await untilOpened(1)
    await deliver(links(stateOf(lastOpened())))
    logs.restore()
    expect(((await done) as Error).message).toBe(text)
    expect(logs.lines).toContain(text)
    expect(isLoadingOAuth.value).toBe(false)
  })

  it('fails the sign-in when the code is not accepted, reported as the exchange', async () => {
    const logs = captureConsole()
    stand.tokens.answers.push(json({ error: 'invalid_grant', error_description: 'code_verifier does not match' }, 400))
    const { login } = start()
    const done = login().catch((e: unknown) => e)
    await untilOpened(1)
    await deliver([`vaultbays-drive://callback?code=c&state=${stateOf(lastOpened())}`])
    logs.restore()
    expect(String(await done)).toBe('TokenEndpointError: OAuth2 error invalid_grant. code_verifier does not match')
    expect(reports()).toEqual(['auth.tokenExchange'])
  })

  it('gives up a round trip that never comes back, and can be started again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const logs = captureConsole()
    const { login, isLoadingOAuth } = start()
    const first = login().catch((e: unknown) => e)
    await untilOpened(1)
    await vi.advanceTimersByTimeAsync(SIGN_IN_TIMEOUT_MS)
    expect(await first).toBeInstanceOf(SignInAbandonedError)
    expect(isLoadingOAuth.value).toBe(false)
    // Its callback arriving late buys no token.
    await deliver([`vaultbays-drive://callback?code=c&state=${stateOf(lastOpened())}`])
    expect(stand.tokens.requests).toEqual([])
    const second = login()
    await untilOpened(2)
    await deliver([`vaultbays-drive://callback?code=c&state=${stateOf(lastOpened())}`])
    await second
    logs.restore()
    expect(useAuthStore().oAuthToken?.accessToken).toBe('at-1')
  })

  it('opens a fresh request when pressed again while waiting; only the newest callback completes it', async () => {
    const logs = captureConsole()
    const { login } = start()
    const done = login()
    await untilOpened(1)
    const older = stateOf(lastOpened())
    const again = login()
    await untilOpened(2)
    expect(again).toBe(done)
    const newer = stateOf(lastOpened())
    expect(newer).not.toBe(older)
    await deliver([`vaultbays-drive://callback?code=c&state=${older}`])
    expect(stand.tokens.requests).toEqual([])
    await deliver([`vaultbays-drive://callback?code=c&state=${newer}`])
    await done
    logs.restore()
    expect(stand.tokens.requests).toHaveLength(1)
  })
})

describe('completing the sign-in', () => {
  async function signIn(login: () => Promise<void>): Promise<unknown> {
    const done = login().catch((e: unknown) => e)
    await untilOpened(stand.opened.length + 1)
    await deliver([`vaultbays-drive://callback?code=c&state=${stateOf(lastOpened())}`])
    return done
  }

  it('refuses a user without the role and drops the token it got', async () => {
    userAnswer = () => json({ user: { ...USER, roleNames: ['ROLE_USER'] } })
    const logs = captureConsole()
    const { login } = start()
    const error = await signIn(login)
    logs.restore()
    expect(error).toBeInstanceOf(MissingRoleError)
    expect((error as Error).message).toBe('User does not have the VAULTBAYS_DRIVE role')
    expect(logs.lines).toContain('User does not have the VAULTBAYS_DRIVE role')
    expect(reports()).toEqual(['auth.validateUserHasVaultbaysDriveRole'])
    expect(useAuthStore().oAuthToken).toBeNull()
    expect(stand.native.stores.auth?.oAuthToken ?? null).toBeNull()
    expect(oauthService.getOAuthFetch()).toBeNull()
  })

  it('checks a re-login against the remembered user; a declined switch drops the other token', async () => {
    await useUserStore().$start()
    useUserStore().setUser({ ...USER, uuid: 'someone-else' })
    const logs = captureConsole()
    const { login, handleUserSwitch } = start()
    expect(await signIn(login)).toBeInstanceOf(ReloginError)
    stand.dialogAnswers.push('Cancel')
    expect(await handleUserSwitch()).toBe(false)
    logs.restore()
    expect(useAuthStore().oAuthToken).toBeNull()
    expect(useUserStore().user?.uuid).toBe('someone-else')
    expect(stand.questions[0]).toMatchObject({ kind: 'warning', buttons: 'OkCancel', title: 'Confirm Unlink Account' })
  })

  it('holds the token of the new account back until the switch is answered, and puts it to work after the teardown', async () => {
    await useUserStore().$start()
    useUserStore().setUser({ ...USER, uuid: 'someone-else' })
    let attachedAtTeardown: unknown = 'not torn down'
    configureAccount({
      teardownSync: vi.fn(async () => void (attachedAtTeardown = oauthService.getOAuthFetch())),
      removeNativeListeners: vi.fn(async () => {}),
      resetSyncStore: vi.fn(),
    })
    const logs = captureConsole()
    const { login, handleUserSwitch } = start()
    expect(await signIn(login)).toBeInstanceOf(ReloginError)
    // The question is open: the engine's requests go without the new token, and nothing stored it.
    await getHttpClient().get('/api/2/datarooms')
    await useAuthStore().$save()
    expect(facility.mock.calls.map(([url, init]) => [String(url).replace(/^.*\/api/, '/api'), (init?.headers as Record<string, string> | undefined)?.Authorization])).toEqual([
      ['/api/2/user', 'Bearer at-1'],
      ['/api/2/datarooms', undefined],
    ])
    expect(useAuthStore().oAuthToken).toBeNull()
    expect(stand.native.stores.auth?.oAuthToken ?? null).toBeNull()
    stand.dialogAnswers.push('Ok')
    expect(await handleUserSwitch()).toBe(true)
    logs.restore()
    expect(attachedAtTeardown).toBeNull()
    expect(useAuthStore().oAuthToken?.accessToken).toBe('at-1')
    expect(facility.mock.calls.at(-1)?.[1]?.headers).toMatchObject({ Authorization: 'Bearer at-1' })
  })

  it('switches to the new account when the user agrees', async () => {
    await useUserStore().$start()
    useUserStore().setUser({ ...USER, uuid: 'someone-else' })
    const logs = captureConsole()
    const { login, handleUserSwitch } = start()
    await signIn(login)
    stand.dialogAnswers.push('Ok')
    expect(await handleUserSwitch()).toBe(true)
    logs.restore()
    expect(useUserStore().user?.uuid).toBe('u-1')
    expect(useAuthStore().oAuthToken?.accessToken).toBe('at-1')
  })

  it.each([
    ['a 500 answer', () => new Response('', { status: 500 }), 'Failed to fetch user data, status code: 500'],
    ['a record without roleNames', () => json({ user: { ...USER, roleNames: undefined } }), 'Failed to validate user data'],
  ])('fails on %s of the user record', async (_what, answer, text) => {
    userAnswer = answer
    const logs = captureConsole()
    const { login } = start()
    expect((await signIn(login)) as Error).toHaveProperty('message', text)
    logs.restore()
  })
})

describe('automatic sign-in', () => {
  it('without a stored token fails with NoTokenError, clears nothing and reports nothing', async () => {
    const { autoLogin } = start()
    await expect(autoLogin()).rejects.toBeInstanceOf(NoTokenError)
    expect(captureError).not.toHaveBeenCalled()
    expect(stand.native.callsOf('store.patch')).toEqual([])
  })

  it('signs in with the stored token', async () => {
    useAuthStore().setToken({ accessToken: 'stored', expiresAt: Date.now() + 3_600_000, refreshToken: 'rt' })
    const { autoLogin } = start()
    await autoLogin()
    expect(useUserStore().user).toEqual(USER)
    expect(facility.mock.calls[0][1]?.headers).toMatchObject({ Authorization: 'Bearer stored' })
  })

  it('clears the token and reports when it fails otherwise', async () => {
    userAnswer = () => new Response('', { status: 404 })
    useAuthStore().setToken({ accessToken: 'stored', expiresAt: null, refreshToken: null })
    const logs = captureConsole()
    const { autoLogin } = start()
    await expect(autoLogin()).rejects.toThrow('Failed to fetch user data, status code: 404')
    logs.restore()
    expect(reports()).toEqual(['auth.queryUser', 'auth.autoLogin'])
    expect(logs.lines).toContain('Auto-login failed: Error: Failed to fetch user data, status code: 404')
    expect(useAuthStore().oAuthToken).toBeNull()
  })

  it.each([
    ['a 503 answer to the user request', 'stored', () => void (userAnswer = answersInTurn(new Response('', { status: 503 })))],
    ['no answer to the user request', 'stored', () => void (userAnswer = answersInTurn(new TypeError('Failed to fetch')))],
    ['an unreachable token endpoint for the renewal', 'at-1', () => void stand.tokens.answers.push(new TypeError('x'), new TypeError('x'))],
  ])('keeps the stored token after %s and tries again', async (_what, usedToken, failOnce) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    failOnce()
    const expired = usedToken !== 'stored'
    useAuthStore().setToken({ accessToken: 'stored', expiresAt: expired ? Date.now() - 1 : null, refreshToken: 'rt' })
    const logs = captureConsole()
    const { autoLogin } = start()
    let done = false
    const signedIn = autoLogin().then(() => (done = true))
    await vi.waitFor(() => expect(logs.lines.join('\n')).toMatch(/Auto-login could not reach the server, trying again in 2000 ms/))
    expect(useAuthStore().oAuthToken).not.toBeNull()
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(2_000)
    await signedIn
    logs.restore()
    expect(useUserStore().user).toEqual(USER)
    expect(facility.mock.calls.at(-1)?.[1]?.headers).toMatchObject({ Authorization: `Bearer ${usedToken}` })
    expect(reports()).not.toContain('auth.autoLogin')
    expect(router.currentRoute.value.path).toBe('/main')
  })
})

describe('an automatic sign-in while the server cannot be reached', () => {
  const OLD_USER = { ...USER, username: 'before' }

  // The last known record, the data-room selection and the first synchronisation as a user has them.
  async function remembered(firstSyncDone: boolean, record = true) {
    stand.native.stores.sync = { persistedHasFirstSync: firstSyncDone }
    if (record) stand.native.stores.user = { user: OLD_USER }
    configureAccount({ firstSelectionCompleted: () => true })
    useAuthStore().setToken({ accessToken: 'stored', expiresAt: null, refreshToken: 'rt' })
    userAnswer = () => {
      throw new TypeError('Failed to fetch')
    }
  }

  it('goes on at once with the last known record after a first synchronisation, and completes once the server answers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await remembered(true)
    const logs = captureConsole()
    const { autoLogin } = start()
    await autoLogin()
    expect(useUserStore().user).toEqual(OLD_USER)
    expect(useAuthStore().oAuthToken).not.toBeNull()
    expect(stand.native.callsOf('cmd_update_app_icon')).toEqual([{ variant: 'normal' }])
    userAnswer = () => json({ user: USER })
    await vi.advanceTimersByTimeAsync(2_000)
    await vi.waitFor(() => expect(useUserStore().user).toEqual(USER))
    logs.restore()
    expect(logs.lines).toContain('Going on with the last known user record until the server answers')
    expect(logs.lines).toContain('Auto-login completed now that the server answers')
    expect(router.currentRoute.value.path).toBe('/main')
  })

  it.each([
    ['before a first synchronisation', false, true],
    ['without a last known record', true, false],
  ])('waits for the server %s', async (_, firstSyncDone, record) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await remembered(firstSyncDone, record)
    const logs = captureConsole()
    const { autoLogin } = start()
    let done = false
    const signedIn = autoLogin().then(() => (done = true))
    await vi.advanceTimersByTimeAsync(7_000)
    expect(done).toBe(false)
    userAnswer = () => json({ user: USER })
    await vi.advanceTimersByTimeAsync(10_000)
    await signedIn
    logs.restore()
    expect(logs.lines).not.toContain('Going on with the last known user record until the server answers')
  })

  it('a refusal once the server answers ends the session it went on with', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await remembered(true)
    const logs = captureConsole()
    const { autoLogin } = start()
    await autoLogin()
    userAnswer = () => new Response('', { status: 403 })
    await vi.advanceTimersByTimeAsync(2_000)
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/login?reason=sessionExpired'))
    logs.restore()
    expect(useAuthStore().oAuthToken).toBeNull()
  })
})

describe('a session the server ends', () => {
  it('a refused refresh token clears the token, marks the icon and goes to the login screen', async () => {
    await useUserStore().$start()
    useUserStore().setUser(USER)
    useAuthStore().setToken({ accessToken: 'old', expiresAt: Date.now() - 1, refreshToken: 'revoked' })
    stand.tokens.answers.push(json({ error: 'invalid_grant' }, 400), json({ error: 'invalid_grant' }, 400))
    const logs = captureConsole()
    start()
    await oauthService.initializeOAuthFetch(useAuthStore().getToken())
    await expect(getHttpClient().get('/api/2/user')).rejects.toThrow('Unable to obtain OAuth2 tokens')
    await settle()
    logs.restore()
    expect(router.currentRoute.value.fullPath).toBe('/login?reason=sessionExpired')
    expect(useAuthStore().oAuthToken).toBeNull()
    expect(useUserStore().user).toEqual(USER)
    expect(stand.native.callsOf('cmd_update_app_icon')).toEqual([{ variant: 'info' }])
    expect(logs.lines).toContain('[oauth2] OauthToken invalid. invalidate token storage')
    expect(logs.lines.join('\n')).not.toMatch(/revoked/)
  })

  it('a server failure during renewal keeps the session; the next request tries again', async () => {
    useAuthStore().setToken({ accessToken: 'old', expiresAt: Date.now() - 1, refreshToken: 'rt' })
    stand.tokens.answers.push(new Response('', { status: 502 }), new TypeError('Failed to fetch'))
    const logs = captureConsole()
    start()
    await oauthService.initializeOAuthFetch(useAuthStore().getToken())
    await expect(getHttpClient().get('/api/2/user')).rejects.toThrow('Unable to obtain OAuth2 tokens')
    expect(useAuthStore().oAuthToken?.accessToken).toBe('old')
    expect(router.currentRoute.value.path).toBe('/main')
    const response = await getHttpClient().get('/api/2/user')
    logs.restore()
    expect(response.status).toBe(200)
    expect(useAuthStore().oAuthToken?.accessToken).toBe('at-1')
  })
})

it('a callback with no sign-in under way is only logged and reported', async () => {
  start()
  const logs = captureConsole()
  await handleCallback(['vaultbays-drive://callback?code=c&state=s'])
  logs.restore()
  expect(reports()).toEqual(['auth.callbackRejected'])
  expect(stand.tokens.requests).toEqual([])
})
