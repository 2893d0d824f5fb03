// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { execute, gql } from '@apollo/client/core'
import { formatApiError } from './errors'
import { initApiClient, retryDelay } from './graphql'
import type { HttpClient } from './http'

const QUERY = gql`
  query ListDatarooms {
    listDataroomsOnWhichIHaveAccess {
      id
    }
  }
`
const MUTATION = gql`
  mutation CreateFolder($name: String!) {
    createFolder(name: $name, parentId: "p") {
      id
    }
  }
`

type Answer = number | { status?: number; body?: unknown } | Error | string

const COMMON = { 'User-Agent': 'Vaultbays-Drive-App', Accept: 'application/json', Origin: 'app://localhost' }

/** An HTTP client facade that answers each request with the next of `answers` (the last one repeats). */
function fakeHttp(answers: Answer[]) {
  const requests: { method: string; url: string; body?: unknown; headers?: Record<string, string>; freshConnection?: boolean }[] = []
  const common = { ...COMMON }
  const reply = async (): Promise<Response> => {
    const next = answers[Math.min(requests.length - 1, answers.length - 1)]
    if (next instanceof Error || typeof next === 'string') throw next
    const ok = { data: { listDataroomsOnWhichIHaveAccess: [] } }
    const { status = 200, body = ok } = typeof next === 'number' ? { status: next, body: next === 200 ? ok : { message: 'unavailable' } } : next
    return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
  }
  const http: HttpClient = {
    apiClient: { defaults: { baseURL: 'https://server.example', headers: { common } } },
    get: (url, options) => {
      requests.push({ method: 'GET', url, headers: options?.headers })
      return reply()
    },
    post: (url, body, options) => {
      requests.push({ method: 'POST', url, body, headers: options?.headers, freshConnection: options?.freshConnection })
      return reply()
    },
  }
  return { http, requests, common }
}

let errors: string[]

beforeEach(() => {
  // No waiting between attempts: the delay is a random fraction, here zero.
  vi.spyOn(Math, 'random').mockReturnValue(0)
  errors = []
  vi.spyOn(console, 'error').mockImplementation((line: unknown) => void errors.push(String(line)))
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.useRealTimers()
})

describe('retry delays', () => {
  it.each([
    [1, 1, 2000],
    [2, 1, 4000],
    [2, 0.25, 1000],
    [4, 1, 10000],
    [1, 0, 0],
  ])('retry %i with random %f waits %i ms', (retry, random, ms) => {
    expect(retryDelay(retry, () => random)).toBe(ms)
  })
})

describe('the GraphQL client', () => {
  it('sends a POST to /graphql with only the HTTP client\'s common headers, read at every request', async () => {
    const { http, requests, common } = fakeHttp([200])
    const client = initApiClient(http)
    await client.query({ query: QUERY })
    common.Origin = 'app://changed'
    await client.query({ query: QUERY })
    expect(requests[0]).toMatchObject({ method: 'POST', url: '/graphql', headers: COMMON })
    expect(requests[0].body).toMatchObject({ operationName: 'ListDatarooms', variables: {} })
    expect(String((requests[0].body as { query: string }).query)).toContain('listDataroomsOnWhichIHaveAccess')
    expect(requests[1].headers?.Origin).toBe('app://changed')
  })

  it.each([
    ['503 twice, then 200', [503, 503, 200], 3, 2, true],
    ['503 three times', [503], 3, 2, false],
    ['a network failure, then 200', [new TypeError('error sending request: Empty reply from server'), 200], 2, 1, true],
    ['no byte for the idle bound, then 200', [new TypeError('error sending request: Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds'), 200], 2, 1, true],
    ['a body that is not JSON, then 200', [{ body: 'not json' }, 200], 2, 1, true],
    ['404', [404], 1, 0, false],
    ['400', [400], 1, 0, false],
  ] as const)('a query answered %s', async (_what, answers, requestCount, logLines, succeeds) => {
    const { http, requests } = fakeHttp([...answers])
    const run = initApiClient(http).query({ query: QUERY })
    if (succeeds) await expect(run).resolves.toMatchObject({ data: { listDataroomsOnWhichIHaveAccess: [] } })
    else await expect(run).rejects.toBeTruthy()
    expect(requests).toHaveLength(requestCount)
    expect(errors).toHaveLength(logLines)
  })

  it('writes the retry lines with the operation, the redacted error or the status', async () => {
    const { http } = fakeHttp([new TypeError('Failed to connect to server.example port 443'), 503, 200])
    await initApiClient(http).query({ query: QUERY })
    expect(errors).toEqual([
      '[ApolloClient] Retrying operation ListDatarooms due to network error: Failed to connect to server.example port 443',
      '[ApolloClient] Retrying operation ListDatarooms due to server error: 503',
    ])
  })

  it('reports the last failure to the caller in a log-safe form', async () => {
    const { http } = fakeHttp([503])
    const failure = await initApiClient(http).query({ query: QUERY }).catch((e: unknown) => e)
    expect(formatApiError(failure)).toBe('ServerError (HTTP 503)')
  })

  it('treats an answer with GraphQL errors as a result, never retried', async () => {
    const body = { data: null, errors: [{ message: 'domain.errors.detected: user.has.no.access.to.dataroom', path: ['x'] }] }
    const { http, requests } = fakeHttp([{ body }])
    const failure = await initApiClient(http).query({ query: QUERY }).catch((e: unknown) => e)
    expect(requests).toHaveLength(1)
    expect(errors).toEqual([])
    expect(formatApiError(failure)).toBe('GraphQL error(s): user.has.no.access.to.dataroom at x')
  })

  it.each([
    ['a server error', [503, 200], 1],
    ['a connection dropped after sending', [new TypeError('error sending request: Empty reply from server'), 200], 1],
    ['a transfer time-out', [new TypeError('error sending request: Operation timed out after 30000 milliseconds'), 200], 1],
    ['no byte for the idle bound', [new TypeError('error sending request: Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds'), 200], 1],
    ['a refused connection', [new TypeError('error sending request: Failed to connect to s port 443: Connection refused'), 200], 2],
    ['an unresolvable host twice', [new TypeError('error sending request: Could not resolve host: s'), new TypeError('Could not resolve host: s'), 200], 3],
    ['a request the facility refused to start', ['url not allowed on the configured scope: http://s/', 200], 2],
  ] as const)('a mutation after %s', async (_what, answers, requestCount) => {
    const { http, requests } = fakeHttp([...answers])
    await initApiClient(http).mutate({ mutation: MUTATION, variables: { name: 'n' } }).catch(() => {})
    expect(requests).toHaveLength(requestCount)
  })

  it('sends a mutation on a fresh connection at every attempt, and a query on a reused one', async () => {
    const { http, requests } = fakeHttp([new TypeError('error sending request: Failed to connect to s port 443'), 200])
    const client = initApiClient(http)
    await client.mutate({ mutation: MUTATION, variables: { name: 'n' } })
    await client.query({ query: QUERY })
    expect(requests.map((r) => [(r.body as { operationName: string }).operationName, r.freshConnection])).toEqual([
      ['CreateFolder', true],
      ['CreateFolder', true],
      ['ListDatarooms', false],
    ])
  })

  it('cancels a pending retry when the operation is given up', async () => {
    vi.useFakeTimers()
    vi.mocked(Math.random).mockReturnValue(1)
    const { http, requests } = fakeHttp([503])
    const client = initApiClient(http)
    const subscription = execute(client.link, { query: QUERY }).subscribe({ error: () => {} })
    await vi.advanceTimersByTimeAsync(0)
    expect(requests).toHaveLength(1)
    subscription.unsubscribe()
    await vi.advanceTimersByTimeAsync(5000)
    expect(requests).toHaveLength(1)
  })

  it('waits the random, doubling delay between attempts', async () => {
    vi.useFakeTimers()
    vi.mocked(Math.random).mockReturnValue(1)
    const { http, requests } = fakeHttp([503, 503, 200])
    const done = initApiClient(http).query({ query: QUERY })
    await vi.advanceTimersByTimeAsync(1999)
    expect(requests).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(requests).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(3999)
    expect(requests).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    await done
    expect(requests).toHaveLength(3)
  })

  it('makes a new client with an empty cache at every set-up', async () => {
    const first = initApiClient(fakeHttp([200]).http)
    await first.query({ query: QUERY })
    const second = initApiClient(fakeHttp([200]).http)
    expect(second).not.toBe(first)
    expect(second.cache.extract()).toEqual({})
  })
})

describe('getApiClient', () => {
  it('fails before the first set-up', async () => {
    vi.resetModules()
    const fresh = await import('./graphql')
    expect(() => fresh.getApiClient()).toThrow('API client not initialized. Call initApiClient first.')
    const client = fresh.initApiClient(fakeHttp([200]).http)
    expect(fresh.getApiClient()).toBe(client)
  })
})
