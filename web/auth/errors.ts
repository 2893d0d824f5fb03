// The sign-in's errors. Their texts never hold a code, a state or a token.

export class OAuthStateError extends Error {
  override name = 'OAuthStateError'
}

export class NoTokenError extends Error {
  override name = 'NoTokenError'
  constructor(message = 'No OAuth token found') {
    super(message)
  }
}

export class MissingRoleError extends Error {
  override name = 'MissingRoleError'
  constructor(message = 'User does not have the VAULTBAYS_DRIVE role') {
    super(message)
  }
}

export class ReloginError extends Error {
  override name = 'ReloginError'
  constructor(message = 'User mismatch') {
    super(message)
  }
}

/** The user request got no answer, or the server failed to give one (5xx): a later try may succeed. */
export class ServerUnavailableError extends Error {
  override name = 'ServerUnavailableError'
}

/** The browser round trip did not come back in time, or a newer one replaced it. */
export class SignInAbandonedError extends Error {
  override name = 'SignInAbandonedError'
}

/** An answer of the token endpoint other than a token. */
export class TokenEndpointError extends Error {
  override name = 'TokenEndpointError'
  constructor(
    message: string,
    readonly status: number,
    /** The OAuth2 error code of the body, when the answer had one. */
    readonly code?: string,
  ) {
    super(message)
  }
}

/** Refusals that end the session: the refresh token or the client itself is no longer accepted. */
export function isRefreshRefusal(error: unknown): boolean {
  return error instanceof TokenEndpointError && (error.code === 'invalid_grant' || error.code === 'invalid_client')
}

