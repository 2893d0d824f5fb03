// The OAuth2 client as this program registers it with the server. The client
// secret is a build setting (VITE_OAUTH_CLIENT_SECRET, see README.md).

export const CLIENT_ID = 'vaultbays-drive-client'
export const REDIRECT_URI = 'vaultbays-drive://callback'
export const AUTHORIZATION_ENDPOINT = '/oauth2/authorize'
export const TOKEN_ENDPOINT = '/oauth2/token'
export const SCOPES = ['openid', 'UI_USER', 'VAULTBAYS_USER', 'VAULTBAYS_SHARER', 'VAULTBAYS_CREATOR'] as const

/** A browser round trip that has not come back by then is given up, so the user can start again. */
export const SIGN_IN_TIMEOUT_MS = 5 * 60_000

export interface OAuthConfig {
  server: string
  clientId: string
  clientSecret: string
  redirectUri: string
  authorizationEndpoint: string
  tokenEndpoint: string
  scopes: readonly string[]
}

export function clientSecret(): string {
  return import.meta.env.VITE_OAUTH_CLIENT_SECRET ?? ''
}

export function buildOAuthConfig(baseUrl: string): OAuthConfig {
  return {
    server: baseUrl,
    clientId: CLIENT_ID,
    clientSecret: clientSecret(),
    redirectUri: REDIRECT_URI,
    // Absolute paths: they replace any path the base URL has.
    authorizationEndpoint: new URL(AUTHORIZATION_ENDPOINT, baseUrl).href,
    tokenEndpoint: new URL(TOKEN_ENDPOINT, baseUrl).href,
    scopes: SCOPES,
  }
}

/** "Basic " + Base64 of id ":" secret, with every ":" inside either written "%3A". */
export function basicCredentials(id: string, secret: string): string {
  const escape = (text: string) => text.replaceAll(':', '%3A')
  return `Basic ${btoa(`${escape(id)}:${escape(secret)}`)}`
}
