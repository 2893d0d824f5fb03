// The token endpoint's two grants over oauth4webapi. They go through the web
// view's own networking (not the page's HTTP client): the proxy store and the
// connect time-out do not apply to them.

import * as oauth from 'oauth4webapi'
import { basicCredentials, type OAuthConfig } from './settings'
import { TokenEndpointError } from './errors'
import { tokenFromAnswer, type OAuth2Token, type TokenAnswer } from './token'

export type FetchLike = (url: string, init: RequestInit) => Promise<Response>

function authorizationServer(config: OAuthConfig): oauth.AuthorizationServer {
  return {
    issuer: config.server,
    authorization_endpoint: config.authorizationEndpoint,
    token_endpoint: config.tokenEndpoint,
  }
}

const client = (config: OAuthConfig): oauth.Client => ({ client_id: config.clientId })

function clientAuth(config: OAuthConfig): oauth.ClientAuth {
  return (_as, _client, _body, headers) => {
    headers.set('authorization', basicCredentials(config.clientId, config.clientSecret))
  }
}

async function refusal(response: Response): Promise<TokenEndpointError> {
  let body: unknown = null
  try {
    body = await response.json()
  } catch {
    // Not JSON: an HTTP error without an OAuth2 body.
  }
  const error = body && typeof body === 'object' ? (body as Record<string, unknown>).error : undefined
  if (typeof error === 'string' && error) {
    const description = (body as Record<string, unknown>).error_description
    const text = `OAuth2 error ${error}.` + (typeof description === 'string' && description ? ` ${description}` : '')
    return new TokenEndpointError(text, response.status, error)
  }
  return new TokenEndpointError(`HTTP Error ${response.status} ${response.statusText}`.trim(), response.status)
}

// The library checks the answer's shape; the ID token is kept as it came, not
// validated (nothing here reads its claims, and no signing keys are configured).
async function answerOf(response: Response, check: (response: Response) => Promise<unknown>): Promise<TokenAnswer> {
  if (response.status !== 200) throw await refusal(response)
  const answer = (await response.json()) as TokenAnswer
  const { id_token: idToken, ...rest } = answer
  await check(new Response(JSON.stringify(rest), { status: 200, headers: { 'content-type': 'application/json' } }))
  return idToken === undefined ? answer : { ...answer, id_token: idToken }
}

// The library's errors carry the request's parameters (code, state) as their
// cause; what goes on to logs and reports keeps only the name and the message.
function plain(error: unknown): Error {
  if (error instanceof TokenEndpointError) return error
  const clean = new Error(error instanceof Error ? error.message : String(error))
  if (error instanceof Error) clean.name = error.name
  return clean
}

async function guarded<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work()
  } catch (error) {
    throw plain(error)
  }
}

/** A token request that hangs would hold every request waiting for the renewal. */
export const TOKEN_REQUEST_TIMEOUT_MS = 30_000

// AbortSignal.timeout is newer than the web view's engine.
function timeoutSignal(): AbortSignal {
  const controller = new AbortController()
  setTimeout(() => controller.abort(new Error('The token request timed out')), TOKEN_REQUEST_TIMEOUT_MS)
  return controller.signal
}

export interface TokenEndpoint {
  /** Exchanges the code of an accepted callback, proving the request with its PKCE verifier. */
  exchangeCode(callback: URL, state: string, codeVerifier: string): Promise<OAuth2Token>
  /** Renews with the token's refresh token; a new refresh token replaces it, none keeps it. */
  refresh(token: OAuth2Token): Promise<OAuth2Token>
}

export function tokenEndpoint(config: OAuthConfig, fetchImpl?: FetchLike): TokenEndpoint {
  const as = authorizationServer(config)
  const meta = client(config)
  const auth = clientAuth(config)
  const options = (): oauth.TokenEndpointRequestOptions => ({
    signal: timeoutSignal,
    ...(fetchImpl ? { [oauth.customFetch]: (url: string, init: RequestInit) => fetchImpl(url, init) } : {}),
  })

  return {
    exchangeCode: (callback, state, codeVerifier) => guarded(async () => {
      // One server is configured, so an issuer parameter adds nothing to check.
      const params = new URLSearchParams(callback.searchParams)
      params.delete('iss')
      const accepted = oauth.validateAuthResponse(as, meta, params, state)
      const response = await oauth.authorizationCodeGrantRequest(as, meta, auth, accepted, config.redirectUri, codeVerifier, options())
      const answer = await answerOf(response, (r) => oauth.processAuthorizationCodeResponse(as, meta, r))
      return tokenFromAnswer(answer, Date.now())
    }),
    refresh: (token) => guarded(async () => {
      if (!token.refreshToken) throw new Error('No refresh token')
      const response = await oauth.refreshTokenGrantRequest(as, meta, auth, token.refreshToken, options())
      const answer = await answerOf(response, (r) => oauth.processRefreshTokenResponse(as, meta, r))
      return tokenFromAnswer(answer, Date.now(), token)
    }),
  }
}
