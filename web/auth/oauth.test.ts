// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createHash } from 'node:crypto'
import { oauthService } from './oauthService'
import { basicCredentials, buildOAuthConfig } from './settings'
import { tokenFromAnswer } from './token'
import { OAuthStateError, TokenEndpointError } from './errors'
import { BASE_URL, captureConsole, json, setUpStand, type Stand } from './testing'

let stand: Stand
const callbacks = { getToken: vi.fn(), saveToken: vi.fn(), tokenInvalid: vi.fn() }

beforeEach(async () => {
  stand = await setUpStand()
  vi.clearAllMocks()
  oauthService.clear()
  oauthService.initialize(callbacks)
})
afterEach(() => oauthService.clear())

const s256 = (verifier: string) => createHash('sha256').update(verifier).digest('base64url')

describe('the authorization request', () => {
  it('asks for the code with a fresh 64-digit state and an S256 challenge, at the server root', async () => {
    const first = new URL(await oauthService.getAuthorizationUrl())
    const second = new URL(await oauthService.getAuthorizationUrl())
    expect(`${first.origin}${first.pathname}`).toBe('https://drive.example/oauth2/authorize')
    expect([...first.searchParams.keys()]).toEqual([
      'client_id', 'response_type', 'redirect_uri', 'state', 'scope', 'code_challenge', 'code_challenge_method',
    ])
    expect(Object.fromEntries(first.searchParams)).toMatchObject({
      client_id: 'vaultbays-drive-client',
      response_type: 'code',
      redirect_uri: 'vaultbays-drive://callback',
      scope: 'openid UI_USER VAULTBAYS_USER VAULTBAYS_SHARER VAULTBAYS_CREATOR',
      code_challenge_method: 'S256',
    })
    for (const url of [first, second]) expect(url.searchParams.get('state')).toMatch(/^[0-9a-f]{64}$/)
    expect(first.searchParams.get('state')).not.toBe(second.searchParams.get('state'))
    expect(first.searchParams.get('code_challenge')).not.toBe(second.searchParams.get('code_challenge'))
  })

  it('fails before it is initialised, and without a base URL', async () => {
    vi.resetModules()
    const fresh = (await import('./oauthService')).oauthService
    await expect(fresh.getAuthorizationUrl()).rejects.toThrow('OAuth service not initialized')
    await expect(fresh.exchangeCallbackForToken('vaultbays-drive://callback?code=c')).rejects.toThrow('OAuth service not initialized')
    stand.native.stores.baseUrl = { value: '' }
    const { useBaseUrlStore } = await import('../api/stores')
    useBaseUrlStore().value = ''
    expect(() => oauthService.initialize(callbacks)).toThrow('Base URL not configured')
  })
})

describe('the code exchange', () => {
  async function pending(): Promise<{ state: string; challenge: string }> {
    const url = new URL(await oauthService.getAuthorizationUrl())
    return { state: url.searchParams.get('state')!, challenge: url.searchParams.get('code_challenge')! }
  }

  it('posts the code with the verifier of the challenge and HTTP Basic, and keeps the whole answer', async () => {
    const { state, challenge } = await pending()
    stand.tokens.answers.push(
      json({ access_token: 'at', token_type: 'Bearer', expires_in: 60, refresh_token: 'rt', id_token: 'a.b.c', scope: 'openid UI_USER', session: 's' }),
    )
    const before = Date.now()
    const token = await oauthService.exchangeCallbackForToken(`vaultbays-drive://callback?code=the-code&state=${state}`)
    const [request] = stand.tokens.requests
    expect(request.url).toBe('https://drive.example/oauth2/token')
    expect(request.headers.authorization).toBe(basicCredentials('vaultbays-drive-client', buildOAuthConfig(BASE_URL).clientSecret))
    expect(request.headers.accept).toBe('application/json')
    expect(request.headers['content-type']).toMatch(/^application\/x-www-form-urlencoded/)
    expect(Object.fromEntries(request.form)).toEqual({
      grant_type: 'authorization_code',
      code: 'the-code',
      redirect_uri: 'vaultbays-drive://callback',
      code_verifier: expect.any(String),
    })
    expect(s256(request.form.get('code_verifier')!)).toBe(challenge)
    expect(token).toMatchObject({ accessToken: 'at', refreshToken: 'rt', idToken: 'a.b.c', scope: ['openid', 'UI_USER'], extraParams: { session: 's' } })
    expect(token.expiresAt! - before).toBeGreaterThanOrEqual(60_000)
    // The state is used up: the same link again has no request to answer.
    await expect(oauthService.exchangeCallbackForToken(`vaultbays-drive://callback?code=the-code&state=${state}`)).rejects.toThrow(
      'Received an OAuth2 callback without a pending authorization request',
    )
  })

  it('refuses a callback of an earlier request and one without any request', async () => {
    await expect(oauthService.exchangeCallbackForToken('vaultbays-drive://callback?code=c&state=x')).rejects.toBeInstanceOf(OAuthStateError)
    const { state: old } = await pending()
    await pending()
    await expect(oauthService.exchangeCallbackForToken(`vaultbays-drive://callback?code=c&state=${old}`)).rejects.toThrow(
      'OAuth2 callback state does not match the pending authorization request',
    )
    expect(stand.tokens.requests).toEqual([])
  })

  it.each([
    ['an OAuth2 refusal', () => json({ error: 'invalid_grant', error_description: 'Invalid authorization code' }, 400), 'OAuth2 error invalid_grant. Invalid authorization code', 'invalid_grant'],
    ['a refusal without description', () => json({ error: 'invalid_client' }, 401, { 'www-authenticate': 'Basic realm="oauth2"' }), 'OAuth2 error invalid_client.', 'invalid_client'],
    ['a server failure', () => new Response('<h1>down</h1>', { status: 503, statusText: 'Service Unavailable' }), 'HTTP Error 503 Service Unavailable', undefined],
  ])('turns %s into its text, with neither code nor state in it', async (_what, answer, text, code) => {
    const { state } = await pending()
    stand.tokens.answers.push(answer())
    const error = await oauthService.exchangeCallbackForToken(`vaultbays-drive://callback?code=secret-code&state=${state}`).catch((e: unknown) => e)
    expect(error).toBeInstanceOf(TokenEndpointError)
    expect((error as TokenEndpointError).message).toBe(text)
    expect((error as TokenEndpointError).code).toBe(code)
    expect(JSON.stringify(error) + String(error)).not.toMatch(/secret-code|[0-9a-f]{64}/)
  })

  it('gives up a token request that never answers', async () => {
    const { state } = await pending()
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    stand.tokens.answers.push('hang')
    const exchange = oauthService.exchangeCallbackForToken(`vaultbays-drive://callback?code=c&state=${state}`).catch((e: unknown) => e)
    await vi.advanceTimersByTimeAsync(30_000)
    vi.useRealTimers()
    expect(String(await exchange)).toBe('Error: The token request timed out')
  })

  it('rejects an answer without an access token', async () => {
    const { state } = await pending()
    stand.tokens.answers.push(json({ token_type: 'Bearer', refresh_token: 'rt' }))
    await expect(oauthService.exchangeCallbackForToken(`vaultbays-drive://callback?code=c&state=${state}`)).rejects.toThrow(/access_token/)
  })
})

describe('the token record', () => {
  it.each([
    ['no lifetime', { access_token: 'a', refresh_token: 'r' }, null, { accessToken: 'a', expiresAt: null, refreshToken: 'r' }],
    ['a renewal without a new refresh token', { access_token: 'b', expires_in: 10 }, 'old', { accessToken: 'b', expiresAt: 1_010_000, refreshToken: 'old' }],
    ['no refresh token at all', { access_token: 'c', token_type: 'Bearer' }, null, { accessToken: 'c', expiresAt: null, refreshToken: null }],
  ])('%s', (_what, answer, previous, expected) => {
    const token = tokenFromAnswer(answer, 1_000_000, previous ? { accessToken: 'x', expiresAt: null, refreshToken: previous } : null)
    expect(token).toEqual(expected)
  })

  it('writes ":" inside the client id or secret as %3A in the Basic credentials', () => {
    expect(atob(basicCredentials('id:1', 's:e:c').slice('Basic '.length))).toBe('id%3A1:s%3Ae%3Ac')
  })
})

describe('renewal of the stored token when the first refresh failed', () => {
  const stored = { accessToken: 'at-0', expiresAt: Date.now() - 1, refreshToken: 'rt-0' }

  async function renewThroughLayer(): Promise<unknown> {
    await oauthService.initializeOAuthFetch(stored)
    return oauthService.getOAuthFetch()!.renew().catch((e: unknown) => e)
  }

  it.each([
    ['invalid_grant', [json({ error: 'invalid_grant' }, 400), json({ error: 'invalid_grant' }, 400)], true],
    ['invalid_client', [json({ error: 'invalid_client' }, 401), json({ error: 'invalid_client' }, 401)], true],
    ['a 5xx answer', [new Response('', { status: 502 }), new Response('', { status: 503 })], false],
    ['another OAuth2 error', [json({ error: 'temporarily_unavailable' }, 400), json({ error: 'temporarily_unavailable' }, 400)], false],
    ['a network failure', [new TypeError('Failed to fetch'), new TypeError('Failed to fetch')], false],
  ])('%s: signs out only on a refusal of the refresh token', async (_what, answers, signsOut) => {
    callbacks.getToken.mockReturnValue(stored)
    stand.tokens.answers.push(...answers)
    const logs = captureConsole()
    const result = await renewThroughLayer()
    logs.restore()
    expect(result).toBeInstanceOf(Error)
    expect((result as Error).message).toBe('Unable to obtain OAuth2 tokens, a full reauth may be needed')
    expect(callbacks.tokenInvalid).toHaveBeenCalledTimes(signsOut ? 1 : 0)
    expect(stand.tokens.requests.map((r) => r.form.get('grant_type'))).toEqual(['refresh_token', 'refresh_token'])
    expect(logs.lines).toContain('OAuth2Fetch error: Unable to obtain OAuth2 tokens, a full reauth may be needed')
    expect(logs.lines.join('\n')).not.toMatch(/rt-0|at-0/)
  })

  it('takes the token of the retry when the server answers it', async () => {
    callbacks.getToken.mockReturnValue(stored)
    stand.tokens.answers.push(new TypeError('Failed to fetch'))
    const logs = captureConsole()
    const token = await renewThroughLayer()
    logs.restore()
    expect(token).toMatchObject({ accessToken: 'at-1', refreshToken: 'rt-1' })
    expect(callbacks.saveToken).toHaveBeenLastCalledWith(token)
    expect(logs.lines).toContain('[oauth2] OauthToken still valid and refreshed')
  })
})
