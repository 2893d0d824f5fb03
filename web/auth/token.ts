// The token record as the store `auth` keeps it (the native uploads read
// `accessToken` there too).

export interface OAuth2Token {
  accessToken: string
  /** Milliseconds since the epoch, or null when the server gave no lifetime. */
  expiresAt: number | null
  refreshToken: string | null
  idToken?: string
  scope?: string[]
  extraParams?: Record<string, unknown>
}

/** The fields of a token endpoint answer. */
export interface TokenAnswer {
  access_token: string
  token_type?: string
  expires_in?: number
  refresh_token?: string
  id_token?: string
  scope?: string
  [key: string]: unknown
}

const KNOWN = new Set(['access_token', 'token_type', 'expires_in', 'refresh_token', 'id_token', 'scope'])

/** The record for an answer received at `now`; a renewal without a new refresh token keeps `previous`'s. */
export function tokenFromAnswer(answer: TokenAnswer, now: number, previous?: OAuth2Token | null): OAuth2Token {
  if (typeof answer.access_token !== 'string' || !answer.access_token) {
    throw new Error('The token endpoint answered without an access_token')
  }
  const token: OAuth2Token = {
    accessToken: answer.access_token,
    expiresAt: typeof answer.expires_in === 'number' ? now + answer.expires_in * 1000 : null,
    refreshToken: answer.refresh_token ?? previous?.refreshToken ?? null,
  }
  if (answer.id_token) token.idToken = answer.id_token
  if (typeof answer.scope === 'string') token.scope = answer.scope.split(' ').filter(Boolean)
  const extra = Object.fromEntries(Object.entries(answer).filter(([key]) => !KNOWN.has(key)))
  if (Object.keys(extra).length > 0) token.extraParams = extra
  return token
}
