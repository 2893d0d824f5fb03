// The page's one HTTP client for the server: base URL, fixed headers, time-outs
// and the administrator's proxy over the shell's HTTP facility, and the
// hook through which the sign-in's token layer adds the bearer token.

import { fetch as shellFetch, type FetchInit } from '../shell/http'
import { useProxyStore } from './stores'

/** The page's origin as the shell serves it. */
export const APP_ORIGIN = 'app://localhost'
export const USER_AGENT = 'Vaultbays-Drive-App'
export const CONNECT_TIMEOUT_MS = 30_000
/** A request fails once no byte moved for this long: a half-open connection, a server that never answers. */
export const IDLE_TIMEOUT_MS = 30_000
/** The whole of a request that is not streamed, its body included. */
export const REQUEST_TIMEOUT_MS = 60_000

export interface HttpDefaults {
  baseURL: string
  headers: { common: Record<string, string> }
}

export interface HttpRequest {
  url: string
  method: 'GET' | 'POST'
  headers: Record<string, string>
  body?: BodyInit
  signal?: AbortSignal
  /** See `ClientOptions.freshConnection`: for a request the server must not get twice. */
  freshConnection?: boolean
  /** A body read as it arrives, for as long as it takes (a download): only the idle bound applies. */
  streamed?: boolean
}

export type SendRequest = (request: HttpRequest) => Promise<Response>

/**
 * The sign-in's token layer: sets `Authorization`, renews the token where it
 * must, and sends through `next` (once, or again after a 401). It only ever sees
 * requests to the server's own origin.
 */
export interface TokenLayer {
  send(request: HttpRequest, next: SendRequest): Promise<Response>
}

export interface GetOptions {
  headers?: Record<string, string>
  signal?: AbortSignal
  /** See `HttpRequest.streamed`. */
  streamed?: boolean
}

export interface PostOptions {
  headers?: Record<string, string>
  signal?: AbortSignal
  freshConnection?: boolean
}

export interface HttpClient {
  readonly apiClient: { defaults: HttpDefaults }
  get(path: string, options?: GetOptions): Promise<Response>
  post(path: string, body?: unknown, options?: PostOptions): Promise<Response>
}

interface ClientState {
  baseUrl: string
  proxyUrl: string
  defaults: HttpDefaults
}

let state: ClientState = { baseUrl: '', proxyUrl: '', defaults: { baseURL: '', headers: { common: {} } } }
let tokenLayer: TokenLayer | null = null

/** Creates the client for the base URL, reading the proxy store now; replaces an earlier client. */
export function initHttpClient(baseUrl: string): HttpDefaults {
  const defaults: HttpDefaults = {
    baseURL: baseUrl,
    headers: {
      common: {
        'User-Agent': USER_AGENT,
        'Content-Type': 'application/json',
        Accept: 'application/json',
        Origin: APP_ORIGIN,
      },
    },
  }
  state = { baseUrl, proxyUrl: useProxyStore().url ?? '', defaults }
  return defaults
}

/** Attaches the token layer (null detaches it: requests go without a token). */
export function setTokenLayer(layer: TokenLayer | null): void {
  tokenLayer = layer
}

export function getTokenLayer(): TokenLayer | null {
  return tokenLayer
}

function originOf(url: string): string | null {
  try {
    return new URL(url).origin
  } catch {
    return null
  }
}

/** Whether the URL lies on the server's own origin (scheme, host and port of the base URL). */
export function isServerOrigin(url: string, baseUrl = state.baseUrl): boolean {
  const server = originOf(baseUrl)
  return server !== null && server !== 'null' && originOf(url) === server
}

export function resolveUrl(path: string): string {
  return path.startsWith('http') ? path : state.baseUrl + path
}

function withoutHeader(headers: Record<string, string>, name: string): Record<string, string> {
  return Object.fromEntries(Object.entries(headers).filter(([key]) => key.toLowerCase() !== name))
}

// Call headers replace the defaults key by key, names compared without case.
function mergeHeaders(common: Record<string, string>, given: Record<string, string> = {}): Record<string, string> {
  let merged = { ...common }
  for (const [name, value] of Object.entries(given)) {
    merged = withoutHeader(merged, name.toLowerCase())
    merged[name] = value
  }
  return merged
}

type TransferOptions = Pick<FetchInit, 'connectTimeout' | 'idleTimeout' | 'timeout' | 'proxy'>

function transferOptions(streamed: boolean): TransferOptions {
  const options: TransferOptions = { connectTimeout: CONNECT_TIMEOUT_MS, idleTimeout: IDLE_TIMEOUT_MS }
  if (!streamed) options.timeout = REQUEST_TIMEOUT_MS
  if (state.proxyUrl) options.proxy = { all: state.proxyUrl }
  return options
}

function sendThroughFacility(request: HttpRequest): Promise<Response> {
  // A token meant for the server never goes to another origin, whoever set it.
  const headers = isServerOrigin(request.url) ? request.headers : withoutHeader(request.headers, 'authorization')
  return shellFetch(request.url, {
    method: request.method,
    headers,
    body: request.body,
    signal: request.signal,
    ...(request.freshConnection ? { freshConnection: true } : {}),
    // A streamed body is read as it comes, or taken over by native code.
    ...(request.streamed ? {} : { wholeBody: true }),
    ...transferOptions(request.streamed === true),
  })
}

function send(request: HttpRequest): Promise<Response> {
  // The facility follows redirects itself and drops Authorization when one leads
  // to another host, port or scheme; so only the first URL decides here.
  if (tokenLayer && isServerOrigin(request.url)) return tokenLayer.send(request, sendThroughFacility)
  return sendThroughFacility(request)
}

function isFormData(body: unknown): body is FormData {
  return typeof FormData !== 'undefined' && body instanceof FormData
}

function encodeBody(body: unknown, headers: Record<string, string>): { body?: BodyInit; headers: Record<string, string> } {
  if (isFormData(body)) return { body, headers: withoutHeader(headers, 'content-type') }
  if (body === undefined || body === null || body === '') return { headers }
  return { body: JSON.stringify(body), headers }
}

const facade: HttpClient = {
  get apiClient() {
    return { defaults: state.defaults }
  },
  get(path, options = {}) {
    return send({
      url: resolveUrl(path),
      method: 'GET',
      headers: mergeHeaders(state.defaults.headers.common, options.headers),
      signal: options.signal,
      ...(options.streamed ? { streamed: true } : {}),
    })
  },
  post(path, body, options = {}) {
    const encoded = encodeBody(body, mergeHeaders(state.defaults.headers.common, options.headers))
    return send({
      url: resolveUrl(path),
      method: 'POST',
      headers: encoded.headers,
      body: encoded.body,
      signal: options.signal,
      ...(options.freshConnection ? { freshConnection: true } : {}),
    })
  },
}

export function getHttpClient(): HttpClient {
  return facade
}

// libcurl's texts for failures while resolving, connecting, or shaking hands (with
// the server or the proxy): the request itself was not sent.
const NOT_SENT = [
  /\bCould not resolve (host|proxy)\b/i,
  /\bResolving timed out after\b/i,
  /\bFailed to connect to\b/i,
  /\bConnection timed out after\b/i,
  /\bConnection refused\b/i,
  /\bSSL_connect\b/i,
  /\bSSL certificate problem\b/i,
  /\bSSL: (no alternative certificate subject name|certificate subject name)\b/i,
  /\bSSL connect error\b/i,
  /\bSSL connection timeout\b/i,
  /\bCONNECT tunnel failed\b/i,
  /\bfrom proxy after CONNECT\b/i,
]

/**
 * Whether a failed request certainly never reached the server: the facility
 * refused it before any transfer began (a plain text rejection of the request's
 * creation), or the transfer failed while connecting. Anything else — a dropped
 * connection, a time-out while waiting, an abort — may have arrived.
 */
export function failedBeforeSending(error: unknown): boolean {
  if (typeof error === 'string') return true
  if (error instanceof TypeError) return NOT_SENT.some((pattern) => pattern.test(error.message))
  return false
}
