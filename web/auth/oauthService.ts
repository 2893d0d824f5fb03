// One OAuth2 client per page: the authorization request (PKCE S256 and a fresh
// state each time), the callback's code exchange, and the token layer on the
// page's HTTP client.

import * as oauth from 'oauth4webapi'
import { setTokenLayer, useBaseUrlStore } from '../api'
import { OAuthStateError, TokenEndpointError, isRefreshRefusal } from './errors'
import { buildOAuthConfig, type OAuthConfig } from './settings'
import type { OAuth2Token } from './token'
import { tokenEndpoint, type FetchLike, type TokenEndpoint } from './tokenEndpoint'
import { OAuth2TokenLayer } from './tokenLayer'

export interface OAuthCallbacks {
  /** The stored token; fails with NoTokenError when there is none. */
  getToken(): OAuth2Token
  saveToken(token: OAuth2Token): void
  /** The server refused the stored refresh token: the session is over. */
  tokenInvalid(): void | Promise<void>
}

interface Pending {
  state: string
  codeVerifier: string
}

interface Initialized {
  config: OAuthConfig
  endpoint: TokenEndpoint
  callbacks: OAuthCallbacks
}

let current: Initialized | null = null
let pending: Pending | null = null
let layer: OAuth2TokenLayer | null = null

/** 32 bytes of the system's secure random source as 64 lower-case hex digits. */
export function newState(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32))
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

function ready(): Initialized {
  if (!current) throw new Error('OAuth service not initialized')
  return current
}

// The program's last resort of the token layer: one more refresh with the stored token.
async function getNewToken({ endpoint, callbacks }: Initialized): Promise<OAuth2Token | null> {
  const stored = callbacks.getToken()
  if (!stored.refreshToken) return null
  console.info('[oauth2] Retry refresh oauthToken')
  try {
    const token = await endpoint.refresh(stored)
    console.info('[oauth2] OauthToken still valid and refreshed')
    return token
  } catch (error) {
    if (isRefreshRefusal(error)) {
      console.warn(`[oauth2] Server rejected refresh token: ${(error as Error).message}`)
      console.warn('[oauth2] OauthToken invalid. invalidate token storage')
      await callbacks.tokenInvalid()
    } else if (error instanceof TokenEndpointError) {
      // A server that cannot answer now has not ended the session.
      console.warn(`[oauth2] Token refresh retry failed, keeping the session: ${error.message}`)
    } else {
      console.warn('[oauth2] Network error during token refresh retry')
    }
    return null
  }
}

export const oauthService = {
  /** `fetch` replaces the web view's networking (tests). */
  initialize(callbacks: OAuthCallbacks, options: { fetch?: FetchLike } = {}): void {
    const baseUrl = useBaseUrlStore().value
    if (!baseUrl) throw new Error('Base URL not configured')
    const config = buildOAuthConfig(baseUrl)
    current = { config, endpoint: tokenEndpoint(config, options.fetch), callbacks }
  },

  /** A new authorization request; it replaces any earlier one still pending. */
  async getAuthorizationUrl(): Promise<string> {
    const { config } = ready()
    const state = newState()
    const codeVerifier = oauth.generateRandomCodeVerifier()
    const challenge = await oauth.calculatePKCECodeChallenge(codeVerifier)
    pending = { state, codeVerifier }
    const url = new URL(config.authorizationEndpoint)
    url.search = new URLSearchParams({
      client_id: config.clientId,
      response_type: 'code',
      redirect_uri: config.redirectUri,
      state,
      scope: config.scopes.join(' '),
      code_challenge: challenge,
      code_challenge_method: 'S256',
    }).toString()
    return url.href
  },

  /** Whether the callback answers the pending request (false without one). */
  matchesPendingRequest(callback: URL): boolean {
    return pending !== null && callback.searchParams.get('state') === pending.state
  },

  hasPendingRequest(): boolean {
    return pending !== null
  },

  /** A given-up round trip: its late callback finds no request to answer. */
  forgetPendingRequest(): void {
    pending = null
  },

  async exchangeCallbackForToken(callbackUrl: string | URL): Promise<OAuth2Token> {
    const { endpoint } = ready()
    const callback = new URL(callbackUrl)
    if (!pending) throw new OAuthStateError('Received an OAuth2 callback without a pending authorization request')
    if (callback.searchParams.get('state') !== pending.state) {
      throw new OAuthStateError('OAuth2 callback state does not match the pending authorization request')
    }
    const accepted = pending
    pending = null
    return endpoint.exchangeCode(callback, accepted.state, accepted.codeVerifier)
  },

  /** Attaches the token layer with this first token and resolves once it is stored. */
  async initializeOAuthFetch(token: OAuth2Token): Promise<void> {
    const init = ready()
    layer?.dispose()
    const created = new OAuth2TokenLayer({
      token,
      refresh: (t) => init.endpoint.refresh(t),
      getNewToken: () => getNewToken(init),
      onToken: (t) => init.callbacks.saveToken(t),
      onError: (error) => console.error(`OAuth2Fetch error: ${error.message}`),
    })
    layer = created
    setTokenLayer(created)
    await created.start()
  },

  getOAuthFetch(): OAuth2TokenLayer | null {
    return layer
  },

  /** Detaches the token layer and forgets a pending request. */
  clear(): void {
    layer?.dispose()
    layer = null
    setTokenLayer(null)
    pending = null
  },
}
