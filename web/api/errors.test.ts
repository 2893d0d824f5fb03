import { describe, expect, it } from 'vitest'
import { ApolloError } from '@apollo/client/core'
import { GraphQLError } from 'graphql'
import { formatApiError, getGraphqlErrorMessage, GraphqlErrorAction, isServerUnavailable, UNKNOWN_GRAPHQL_ERROR } from './errors'

const answer = (...errors: object[]) =>
  new ApolloError({ graphQLErrors: errors.map((e) => e as GraphQLError) })

describe('formatApiError', () => {
  it.each([
    ['an accepted prefix and a code', { message: 'domain.errors.detected: filename.not.compatible.with.system' }, 'filename.not.compatible.with.system'],
    ['the validation prefix with blanks around the code', { message: 'validation.errors.detected:   page.size.too.large  ' }, 'page.size.too.large'],
    ['free text after an accepted prefix', { message: 'domain.errors.detected: the file Secret plan.docx is locked' }, '<text redacted>'],
    ['no colon', { message: 'Cannot create "Salaries 2024"' }, '<text redacted>'],
    ['another prefix', { message: 'internal.error: folder.not.found' }, '<text redacted>'],
    ['a code of one part', { message: 'domain.errors.detected: forbidden' }, '<text redacted>'],
    ['a message that is no text', { message: 42 }, '<text redacted>'],
    [
      'text extensions copied, others left out, and the path',
      { message: 'Folder "Board" exists', extensions: { code: 'folder.name.already.exists', errorType: 7 }, path: ['createFolder'] },
      '<text redacted> code=folder.name.already.exists at createFolder',
    ],
    [
      'all three extensions in their order and a deep path',
      {
        message: 'domain.errors.detected: file.version.error',
        extensions: { errorDetail: 'd', errorType: 'DomainError', code: 'file.version.error', other: 'x' },
        path: ['registerFile', 0, 'id'],
      },
      'file.version.error code=file.version.error errorType=DomainError errorDetail=d at registerFile.0.id',
    ],
    ['an empty path', { message: 'x', path: [] }, '<text redacted>'],
  ])('one error: %s', (_what, error, text) => {
    expect(formatApiError(answer(error))).toBe(`GraphQL error(s): ${text}`)
  })

  it('joins several errors and writes an empty set as redacted', () => {
    expect(
      formatApiError(answer({ message: 'domain.errors.detected: a.b' }, { message: 'secret', path: ['moveContents'] })),
    ).toBe('GraphQL error(s): a.b; <text redacted> at moveContents')
    expect(formatApiError(answer())).toBe('GraphQL error(s): <text redacted>')
    expect(formatApiError([])).toBe('GraphQL error(s): <text redacted>')
  })

  it.each([
    ['a server error of the GraphQL client', Object.assign(new Error('Response not successful: 503'), { name: 'ServerError', statusCode: 503 }), 'ServerError (HTTP 503)'],
    ['a client error around a server error', new ApolloError({ networkError: Object.assign(new Error('x'), { name: 'ServerError', statusCode: 502 }) }), 'ServerError (HTTP 502)'],
    ['a client error around a transport failure', new ApolloError({ networkError: new TypeError('error sending request: Failed to connect') }), 'error sending request: Failed to connect'],
    ['an own error class with a status', Object.assign(new Error('no access'), { name: 'NoAccessError', statusCode: 403 }), 'NoAccessError (HTTP 403)'],
    ['a plain error', new Error('Failed to parse response as JSON: x'), 'Failed to parse response as JSON: x'],
    ['a text', 'url not allowed on the configured scope', 'url not allowed on the configured scope'],
    ['nothing', undefined, 'undefined'],
    ['an object without a text form', Object.create(null), 'Unknown error'],
  ])('%s', (_what, error, text) => {
    expect(formatApiError(error)).toBe(text)
  })
})

describe('getGraphqlErrorMessage', () => {
  it.each([
    [GraphqlErrorAction.RENAME, 'domain.errors.detected: folder.name.already.exists', 'A folder with that name already exists in this location.'],
    [GraphqlErrorAction.RENAME, 'DOMAIN.ERRORS.DETECTED:file.does.not.exist', 'The file you are trying to rename no longer exists.'],
    [GraphqlErrorAction.CREATE_FOLDER, 'domain.errors.detected: too.many.nested.folders', 'Too many nested folders. A folder can only be nested up to 100 levels deep.'],
    [GraphqlErrorAction.MOVE, 'domain.errors.detected: file.not.found', 'The file you are trying to move does not exist.'],
    [GraphqlErrorAction.MOVE, 'move.into.another.dataroom', 'Cannot move item into another dataroom.'],
    [GraphqlErrorAction.MOVE, 'domain.errors.detected: folder.name.is.not.valid', UNKNOWN_GRAPHQL_ERROR],
    [GraphqlErrorAction.CREATE_FOLDER, 'domain.errors.detected: toString', UNKNOWN_GRAPHQL_ERROR],
  ])('%s with "%s"', (action, message, text) => {
    expect(getGraphqlErrorMessage(action, answer({ message }, { message: 'domain.errors.detected: file.not.found' }))).toBe(text)
  })

  it('reads the answer\'s own message when it has no errors', () => {
    const error = { graphQLErrors: [], message: 'domain.errors.detected: parent.is.not.valid' }
    expect(getGraphqlErrorMessage(GraphqlErrorAction.MOVE, error)).toBe('The specified parent folder is not valid.')
    expect(getGraphqlErrorMessage(GraphqlErrorAction.MOVE, null)).toBe(UNKNOWN_GRAPHQL_ERROR)
  })
})

describe('isServerUnavailable', () => {
  const network = (networkError: object) => new ApolloError({ networkError: networkError as Error })
  it.each([
    { what: 'a 503 answer', error: network({ statusCode: 503 }), transient: true },
    { what: 'a 502 body that is no JSON', error: network({ name: 'ServerParseError', statusCode: 502 }), transient: true },
    { what: 'a 429 answer', error: network({ statusCode: 429 }), transient: true },
    { what: 'a dropped connection', error: network(new TypeError('Failed to fetch')), transient: true },
    { what: 'a 503 wrapped by a mutation error', error: { name: 'RemoteMoveError', original: network({ statusCode: 503 }) }, transient: true },
    { what: 'a 503 as the cause of a plain error', error: new Error('deleting', { cause: network({ statusCode: 503 }) }), transient: true },
    { what: 'a 400 answer', error: network({ statusCode: 400 }), transient: false },
    { what: 'a 404 answer', error: network({ statusCode: 404 }), transient: false },
    { what: 'a domain refusal', error: { graphQLErrors: [{ message: 'domain.errors.detected: x' }] }, transient: false },
    { what: 'a plain failure', error: new Error('invalid data'), transient: false },
  ])('$what: $transient', ({ error, transient }) => {
    expect(isServerUnavailable(error)).toBe(transient)
  })
})
