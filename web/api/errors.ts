// Texts for GraphQL and HTTP failures. `formatApiError` is what goes into logs and
// error reports: a server message survives only as a known machine-readable code,
// since free text may name the user's files.

export const REDACTED = '<text redacted>'
const ACCEPTED_PREFIXES = ['domain.errors.detected', 'validation.errors.detected']
const CODE_PATTERN = /^[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)+$/
const COPIED_EXTENSIONS = ['code', 'errorType', 'errorDetail'] as const

export interface GraphqlErrorLike {
  message?: unknown
  extensions?: Record<string, unknown> | null
  path?: readonly (string | number)[] | null
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

/** The GraphQL errors of an operation's failed answer, or null when the value is no such answer. */
function graphqlErrorsOf(error: unknown): readonly GraphqlErrorLike[] | null {
  if (Array.isArray(error)) return error as GraphqlErrorLike[]
  if (!isObject(error) || !Array.isArray(error.graphQLErrors)) return null
  // A client error that wraps a transport failure is about that failure.
  if (error.networkError) return null
  return error.graphQLErrors as GraphqlErrorLike[]
}

function messageCode(message: unknown): string {
  if (typeof message !== 'string') return REDACTED
  const colon = message.indexOf(':')
  if (colon < 0) return REDACTED
  const prefix = message.slice(0, colon).trim()
  const code = message.slice(colon + 1).trim()
  return ACCEPTED_PREFIXES.includes(prefix) && CODE_PATTERN.test(code) ? code : REDACTED
}

/** One GraphQL error: its code (or the placeholder), its text extensions, its path. */
export function formatGraphqlError(error: GraphqlErrorLike): string {
  const parts = [messageCode(error?.message)]
  const extensions = isObject(error?.extensions) ? error.extensions : {}
  for (const key of COPIED_EXTENSIONS) {
    const value = extensions[key]
    if (typeof value === 'string') parts.push(`${key}=${value}`)
  }
  const path = error?.path
  if (Array.isArray(path) && path.length > 0) parts.push(`at ${path.join('.')}`)
  return parts.join(' ')
}

function plainText(error: unknown): string {
  if (error instanceof Error) return error.message || error.name
  try {
    return String(error)
  } catch {
    return 'Unknown error'
  }
}

/** A log-safe text for any error of a GraphQL or HTTP call; never fails. */
export function formatApiError(error: unknown): string {
  try {
    const errors = graphqlErrorsOf(error)
    if (errors) {
      const entries = errors.map((e) => formatGraphqlError(e))
      return `GraphQL error(s): ${entries.length > 0 ? entries.join('; ') : REDACTED}`
    }
    if (isObject(error) && error.networkError) return formatApiError(error.networkError)
    if (isObject(error) && typeof error.statusCode === 'number') {
      const name = typeof error.name === 'string' && error.name ? error.name : 'Error'
      return `${name} (HTTP ${error.statusCode})`
    }
    return plainText(error)
  } catch {
    return 'Unknown error'
  }
}

export const GraphqlErrorAction = {
  RENAME: 'rename',
  CREATE_FOLDER: 'create_folder',
  MOVE: 'move',
} as const
export type GraphqlErrorAction = (typeof GraphqlErrorAction)[keyof typeof GraphqlErrorAction]

const ERROR_MESSAGES: Record<GraphqlErrorAction, Record<string, string>> = {
  rename: {
    'folder.does.not.exists': 'The folder you are trying to rename no longer exists.',
    'user.is.not.authorized.to.rename.folder': 'User is not authorized to rename this folder.',
    'folder.name.already.exists': 'A folder with that name already exists in this location.',
    'folder.name.is.not.valid': 'The new folder name is invalid.',
    'user.is.not.authorized.to.rename.file': 'User is not authorized to rename this file.',
    'file.does.not.exist': 'The file you are trying to rename no longer exists.',
    'file.name.already.exists': 'A file with that name already exists in this location.',
    'file.name.is.not.valid': 'The new file name is invalid.',
  },
  create_folder: {
    'folder.name.already.exists': 'A folder with that name already exists in this location.',
    'parent.folder.does.not.exist': 'The parent folder you are trying to create the folder in does not exist.',
    'user.is.not.authorized.to.create.folder': 'User is not authorized to create a folder in this location.',
    'too.many.nested.folders': 'Too many nested folders. A folder can only be nested up to 100 levels deep.',
  },
  move: {
    'parent.folder.does.not.exist': 'The parent folder you are trying to move the item into does not exist.',
    'parent.is.not.valid': 'The specified parent folder is not valid.',
    'user.is.not.authorized.to.move.folder': 'User is not authorized to move this folder.',
    'can.not.move.folder.into.subfolder': 'Cannot move a folder into one of its subfolders.',
    'move.into.another.dataroom': 'Cannot move item into another dataroom.',
    'more.than.one.parent.found': 'More than one parent found for the item being moved.',
    'file.name.already.exists': 'A file with that name already exists in this location.',
    'file.not.found': 'The file you are trying to move does not exist.',
    'folder.not.found': 'The folder you are trying to move does not exist.',
  },
}

export const UNKNOWN_GRAPHQL_ERROR = 'An unknown graphql error occurred while performing action'

/** The user-facing text for a failed action, from the code in the answer's first error. */
export function getGraphqlErrorMessage(action: GraphqlErrorAction, error: unknown): string {
  const errors = isObject(error) && Array.isArray(error.graphQLErrors) ? (error.graphQLErrors as GraphqlErrorLike[]) : []
  const message = errors.length > 0 ? errors[0]?.message : isObject(error) ? error.message : undefined
  if (typeof message !== 'string') return UNKNOWN_GRAPHQL_ERROR
  const code = message.replace(/^domain\.errors\.detected:\s*/i, '').trim()
  return Object.prototype.hasOwnProperty.call(ERROR_MESSAGES[action], code)
    ? ERROR_MESSAGES[action][code]
    : UNKNOWN_GRAPHQL_ERROR
}

function statusCodeOf(value: unknown): number | undefined {
  const status = (value as { statusCode?: unknown } | null)?.statusCode
  return typeof status === 'number' ? status : undefined
}

/**
 * Whether the failure says nothing about the change itself: the server failed (5xx),
 * asked for time (408, 429), or gave no answer at all (the connection failed or was
 * dropped). Such a change is kept and sent again; only the server's own refusal (a
 * GraphQL error, any other 4xx) or what a fresh read shows may put it back. The
 * causes are read down through the errors that wrap them.
 */
export function isServerUnavailable(error: unknown): boolean {
  for (let cause: unknown = error, depth = 0; cause && typeof cause === 'object' && depth < 8; depth++) {
    const e = cause as { graphQLErrors?: unknown; networkError?: unknown; original?: unknown; cause?: unknown }
    const network = e.networkError
    const status = statusCodeOf(network) ?? statusCodeOf(cause)
    if (status !== undefined) return status >= 500 || status === 408 || status === 429
    if (network) return true
    if (Array.isArray(e.graphQLErrors) && e.graphQLErrors.length > 0) return false
    cause = e.original ?? e.cause
  }
  return false
}
