// The request wrapper attached to the page's HTTP client once signed in: the
// bearer token on every request, one renewal at a time, again after a 401, and
// a timer that renews shortly before the token runs out.

import type { HttpRequest, SendRequest, TokenLayer } from '../api'
import type { OAuth2Token } from './token'

export const RENEW_BEFORE_EXPIRY_MS = 60_000
/** A token with less left than this gets no timer; it is renewed when it is next needed. */
export const MIN_LIFETIME_FOR_TIMER_MS = 120_000
/** The longest delay a timer takes; a longer one fires at once (about 24.8 days). */
export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1
export const REAUTH_NEEDED = 'Unable to obtain OAuth2 tokens, a full reauth may be needed'

export interface TokenLayerOptions {
  /** The first token. */
  token: OAuth2Token
  /** A refresh-token grant for the token. */
  refresh(token: OAuth2Token): Promise<OAuth2Token>
  /** The program's last resort once the refresh failed or there is no refresh token; null: none to be had. */
  getNewToken(): Promise<OAuth2Token | null>
  /** Every new token, the first one included. */
  onToken(token: OAuth2Token): void | Promise<void>
  onError(error: Error): void
  now?: () => number
}

export class OAuth2TokenLayer implements TokenLayer {
  private token: OAuth2Token
  private renewing: Promise<OAuth2Token> | null = null
  private timer: ReturnType<typeof setTimeout> | undefined
  private disposed = false
  private readonly now: () => number

  constructor(private readonly options: TokenLayerOptions) {
    this.token = options.token
    this.now = options.now ?? Date.now
  }

  /** Stores the first token and schedules its renewal. */
  async start(): Promise<void> {
    await this.accept(this.token)
  }

  get currentToken(): OAuth2Token {
    return this.token
  }

  /** Detaches for good: no more timers, and a renewal still under way stores nothing. */
  dispose(): void {
    this.disposed = true
    clearTimeout(this.timer)
    this.timer = undefined
  }

  async send(request: HttpRequest, next: SendRequest): Promise<Response> {
    let token = this.token
    if (this.expired(token)) token = await this.renew()
    const response = await next(withBearer(request, token))
    if (response.status !== 401) return response
    await response.body?.cancel().catch(() => {})
    // Renewed by someone else meanwhile: that token is tried first.
    token = this.token.accessToken !== token.accessToken ? this.token : await this.renew()
    return next(withBearer(request, token))
  }

  /** Renews now; concurrent callers share one renewal. */
  renew(): Promise<OAuth2Token> {
    this.renewing ??= this.obtain().finally(() => {
      this.renewing = null
    })
    return this.renewing
  }

  private expired(token: OAuth2Token): boolean {
    return token.expiresAt !== null && token.expiresAt <= this.now()
  }

  private async obtain(): Promise<OAuth2Token> {
    let token: OAuth2Token | null = null
    if (this.token.refreshToken) {
      try {
        token = await this.options.refresh(this.token)
      } catch {
        console.warn("[oauth2] refresh token not accepted, we'll try reauthenticating")
      }
    }
    token ??= await this.options.getNewToken()
    if (!token) {
      const error = new Error(REAUTH_NEEDED)
      this.options.onError(error)
      throw error
    }
    await this.accept(token)
    return token
  }

  private async accept(token: OAuth2Token): Promise<void> {
    if (this.disposed) return
    this.token = token
    await this.options.onToken(token)
    this.schedule(token)
  }

  private schedule(token: OAuth2Token): void {
    clearTimeout(this.timer)
    this.timer = undefined
    if (token.expiresAt === null || !token.refreshToken) return
    const left = token.expiresAt - this.now()
    if (left < MIN_LIFETIME_FOR_TIMER_MS) return
    const delay = left - RENEW_BEFORE_EXPIRY_MS
    this.timer = setTimeout(() => {
      this.timer = undefined
      // A renewal further away than one timer can wait waits in steps.
      if (delay > MAX_TIMER_DELAY_MS) return this.schedule(token)
      this.renew().catch((error: unknown) => console.error(`[oauth2] Scheduled token renewal failed: ${String(error)}`))
    }, Math.min(delay, MAX_TIMER_DELAY_MS))
  }
}

function withBearer(request: HttpRequest, token: OAuth2Token): HttpRequest {
  const headers = Object.fromEntries(Object.entries(request.headers).filter(([name]) => name.toLowerCase() !== 'authorization'))
  return { ...request, headers: { ...headers, Authorization: `Bearer ${token.accessToken}` } }
}
