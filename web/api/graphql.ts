// The GraphQL client: a retry link in front of an HTTP link whose transport is the
// page's HTTP client, so GraphQL requests carry the same headers, proxy, time-out
// and token as every other request to the server.

import { ApolloClient, ApolloLink, HttpLink, InMemoryCache, type NormalizedCacheObject, type Operation } from '@apollo/client/core'
import { RetryLink } from '@apollo/client/link/retry'
import { getOperationDefinition } from '@apollo/client/utilities'
import { formatApiError } from './errors'
import { failedBeforeSending, type HttpClient } from './http'

export const MAX_ATTEMPTS = 3
const RETRY_DELAY_UNIT_MS = 1000
const RETRY_DELAY_CAP_MS = 10_000
const LOG_TAG = '[ApolloClient]'

export type ApiClient = ApolloClient<NormalizedCacheObject>

let client: ApiClient | null = null

/** Delay before retry n (1 for the first retry): a random fraction of min(10 s, 1 s × 2^n). */
export function retryDelay(retry: number, random: () => number = Math.random): number {
  return random() * Math.min(RETRY_DELAY_CAP_MS, RETRY_DELAY_UNIT_MS * 2 ** retry)
}

function statusOf(error: unknown): number | undefined {
  if (typeof error !== 'object' || error === null) return undefined
  // A body that is not JSON counts as a broken transfer, whatever its status.
  if ((error as { name?: unknown }).name === 'ServerParseError') return undefined
  const status = (error as { statusCode?: unknown }).statusCode
  return typeof status === 'number' ? status : undefined
}

function isMutation(operation: Operation): boolean {
  return getOperationDefinition(operation.query)?.operation === 'mutation'
}

/**
 * After attempt `attempts` failed: whether to send the operation again. Network
 * failures and server errors are retried; a mutation only when it certainly
 * never reached the server, since the server may have carried it out already.
 */
export function shouldRetry(attempts: number, operation: Operation, error: unknown): boolean {
  if (attempts >= MAX_ATTEMPTS) return false
  const status = statusOf(error)
  if (isMutation(operation) && !failedBeforeSending(error)) return false
  const name = operation.operationName
  if (status === undefined) {
    const text = error === undefined || error === null ? 'Unknown error' : formatApiError(error)
    console.error(`${LOG_TAG} Retrying operation ${name} due to network error: ${text}`)
    return true
  }
  if (status >= 500 && status <= 599) {
    console.error(`${LOG_TAG} Retrying operation ${name} due to server error: ${status}`)
    return true
  }
  return false
}

interface LinkResponse {
  ok: boolean
  status: number
  statusText: string
  headers: Headers
  text(): Promise<string>
  json(): Promise<unknown>
  clone(): LinkResponse
}

function linkResponse(response: Response, text: string): LinkResponse {
  const record: LinkResponse = {
    ok: response.ok,
    status: response.status,
    statusText: response.statusText,
    headers: response.headers,
    text: () => Promise.resolve(text),
    json: () => {
      try {
        return Promise.resolve(JSON.parse(text) as unknown)
      } catch (err) {
        return Promise.reject(new Error(`Failed to parse response as JSON: ${String(err)}`))
      }
    },
    clone: () => linkResponse(response, text),
  }
  return record
}

/** The HTTP link's fetch: the page's HTTP client with its common headers, read anew each time. */
export function transportOver(http: HttpClient): typeof fetch {
  const transport = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<LinkResponse> => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
    const headers = { ...http.apiClient.defaults.headers.common }
    const method = (init.method ?? 'GET').toUpperCase()
    const signal = init.signal ?? undefined
    // Set by the link below for mutations only.
    const fresh = (init as { freshConnection?: unknown }).freshConnection === true
    let response: Response
    if (method === 'GET') {
      response = await http.get(url, { headers, signal })
    } else if (method === 'POST') {
      const body = typeof init.body === 'string' ? (JSON.parse(init.body) as unknown) : undefined
      response = await http.post(url, body, { headers, signal, freshConnection: fresh })
    } else {
      throw new Error(`Unsupported HTTP method: ${method}`)
    }
    return linkResponse(response, await response.text())
  }
  return transport as unknown as typeof fetch
}

// A mutation is marked as one the server must not get twice: on a kept connection that dies
// before the answer, libcurl would send it again by itself, and the server may have carried
// it out; the native side refuses that resend for a marked request.
const freshConnectionForMutations = new ApolloLink((operation, forward) => {
  if (isMutation(operation))
    operation.setContext(({ fetchOptions }: { fetchOptions?: Record<string, unknown> }) => ({
      fetchOptions: { ...fetchOptions, freshConnection: true },
    }))
  return forward(operation)
})

/** Makes the page's GraphQL client over the HTTP client, with an empty cache; replaces an earlier one. */
export function initApiClient(http: HttpClient): ApiClient {
  const retry = new RetryLink({
    attempts: (count, operation, error) => shouldRetry(count, operation, error),
    delay: (count) => retryDelay(count),
  })
  const transport = new HttpLink({ uri: '/graphql', fetch: transportOver(http) })
  client = new ApolloClient({
    link: ApolloLink.from([retry, freshConnectionForMutations, transport]),
    cache: new InMemoryCache({ possibleTypes: { DataroomContent: ['DataroomContentItem'] } }),
    defaultOptions: {
      // The engine must see the server as it is now; results still land in the cache.
      query: { fetchPolicy: 'network-only', errorPolicy: 'none' },
      watchQuery: { fetchPolicy: 'network-only', errorPolicy: 'none' },
      mutate: { errorPolicy: 'none' },
    },
  })
  return client
}

export function getApiClient(): ApiClient {
  if (!client) throw new Error('API client not initialized. Call initApiClient first.')
  return client
}
