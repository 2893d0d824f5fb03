// Page side of the native HTTP facility: a fetch-like function whose requests
// are sent by the native side and whose Response streams the body chunk by chunk.
// Headers go over as a plain record: the web engine drops Origin and User-Agent
// from a Request it builds itself.

import { fromBase64, toBase64 } from './base64'
import { invoke } from './bridge'

export interface ProxyOption {
  all?: string
  http?: string
  https?: string
}

export interface ClientOptions {
  /** Connect time-out in milliseconds. */
  connectTimeout?: number
  /** Fails the request once no byte moved for this many milliseconds (the native side has its own bound when absent). */
  idleTimeout?: number
  /** Fails the request, its body included, once it took this many milliseconds; none when absent. */
  timeout?: number
  /**
   * A request the server must not get twice. libcurl sends a request again by itself, on a
   * new connection, when a kept one dies before any answer, though the server may have
   * received it; for this one the native side refuses that, and the request fails instead.
   */
  freshConnection?: boolean
  /**
   * The caller reads the whole body at once: one that arrives whole and small comes with the
   * head, and no read of it crosses the channel. Not for a body native code takes over.
   */
  wholeBody?: boolean
  /** The proxy the caller expects; the native side sends through the administrator's proxy only. */
  proxy?: string | ProxyOption
}

export type FetchInit = RequestInit & ClientOptions

interface NativeResponse {
  status: number
  statusText: string
  headers: [string, string][]
  url: string
  rid: number
  /** The whole body, when it came with the head: as text when it is UTF-8, else in base64. */
  text?: string
  body?: string
  done?: boolean
}

interface NativeChunk {
  data: string
  done: boolean
}

// A response dropped unread would keep its native transfer paused for good; once
// it is collected, the native side lets it go. The collector runs this whenever it
// likes, also after the bridge went away, so it never throws.
const unread = new FinalizationRegistry<{ rid: number; finished: () => boolean }>((held) => {
  if (held.finished()) return
  Promise.resolve()
    .then(() => invoke('http.fetch_cancel_body', { rid: held.rid }))
    .catch(() => {})
})

/** The native request behind a response whose body native code may take over instead of the page. */
export interface NativeBody {
  rid: number
  /** The native side is done with the body (it ended, failed or was cancelled there). */
  settled(): void
}

// Responses of `fetch` with a body, by their native request; a WeakMap keeps the Response as fetch gives it.
const nativeBodies = new WeakMap<Response, NativeBody>()

/**
 * The native request of a response of `fetch`, for a native command that reads
 * the body itself: its bytes then never cross the web channel. None for any
 * other response, or once the page has begun to read the body.
 */
export function nativeBodyOf(response: Response): NativeBody | undefined {
  return response.bodyUsed ? undefined : nativeBodies.get(response)
}

let lastKey = 0

// Responses with these statuses cannot carry a body.
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304])

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError')
}

function headerRecord(...sources: (HeadersInit | undefined)[]): Record<string, string> {
  // Later sources win, names compared without case, as Headers does.
  const byLower = new Map<string, [string, string]>()
  for (const source of sources) {
    if (!source) continue
    const entries: [string, string][] =
      source instanceof Headers
        ? [...source.entries()]
        : Array.isArray(source)
          ? source.map(([k, v]) => [k, v] as [string, string])
          : Object.entries(source)
    for (const [name, value] of entries) byLower.set(name.toLowerCase(), [name, String(value)])
  }
  return Object.fromEntries([...byLower.values()])
}

function hasHeader(headers: Record<string, string>, name: string): boolean {
  return Object.keys(headers).some((k) => k.toLowerCase() === name)
}

// The bytes of a body and the content type fetch would give it (form data gets its multipart boundary).
async function encodeBody(body: BodyInit): Promise<{ bytes: Uint8Array; type: string | null }> {
  if (typeof body === 'string') return { bytes: new TextEncoder().encode(body), type: 'text/plain;charset=UTF-8' }
  if (body instanceof Uint8Array) return { bytes: body, type: null }
  if (body instanceof ArrayBuffer) return { bytes: new Uint8Array(body), type: null }
  if (ArrayBuffer.isView(body)) return { bytes: new Uint8Array(body.buffer, body.byteOffset, body.byteLength), type: null }
  const probe = new Request('http://localhost/', { method: 'POST', body, duplex: 'half' } as RequestInit)
  return { bytes: new Uint8Array(await probe.arrayBuffer()), type: probe.headers.get('content-type') }
}

function proxyOf(proxy: ClientOptions['proxy']): string | undefined {
  if (!proxy) return undefined
  if (typeof proxy === 'string') return proxy
  return proxy.all ?? proxy.https ?? proxy.http
}

function head(answer: NativeResponse): ResponseInit {
  return { status: answer.status, statusText: answer.statusText, headers: answer.headers }
}

function withUrl(response: Response, url: string): Response {
  Object.defineProperty(response, 'url', { value: url })
  return response
}

/**
 * Sends a request through the native HTTP facility. Resolves with the response
 * whatever its status; rejects when the request cannot be sent (refused by the
 * scope, no connection, aborted).
 */
export async function fetch(input: string | URL | Request, init: FetchInit = {}): Promise<Response> {
  const request = input instanceof Request ? input : null
  const signal = init.signal ?? request?.signal ?? undefined
  if (signal?.aborted) throw abortError(signal)

  const url = request ? request.url : input.toString()
  const method = init.method ?? request?.method ?? 'GET'
  const headers = headerRecord(request?.headers, init.headers)
  let body: Uint8Array | null = null
  if (init.body != null) {
    const encoded = await encodeBody(init.body)
    body = encoded.bytes
    if (encoded.type && !hasHeader(headers, 'content-type')) headers['Content-Type'] = encoded.type
  } else if (request && request.body) {
    body = new Uint8Array(await request.clone().arrayBuffer())
  }

  const args: Record<string, unknown> = { method, url, headers, send: true }
  if (body && body.length > 0) args.body = toBase64(body)
  if (init.connectTimeout !== undefined) args.connectTimeout = init.connectTimeout
  if (init.idleTimeout !== undefined) args.idleTimeout = init.idleTimeout
  if (init.timeout !== undefined) args.timeout = init.timeout
  if (init.freshConnection !== undefined) args.freshConnection = init.freshConnection
  if (init.wholeBody) args.bodyWithHead = true
  const proxy = proxyOf(init.proxy)
  if (proxy) args.proxy = proxy

  // Sent at once, the call answering with the head: until then the page knows the request by its key.
  const key = `r${++lastKey}`
  args.key = key
  let rid = 0
  let finished = false
  const onAbort = () => {
    if (!finished) void invoke('http.fetch_cancel', rid ? { rid } : { key }).catch(() => {})
  }
  signal?.addEventListener('abort', onAbort, { once: true })
  const stop = () => {
    finished = true
    signal?.removeEventListener('abort', onAbort)
  }

  let answer: NativeResponse
  try {
    answer = await invoke<NativeResponse>('http.fetch', args)
  } catch (error) {
    stop()
    if (signal?.aborted) throw abortError(signal)
    throw new TypeError(typeof error === 'string' ? error : String(error))
  }
  rid = answer.rid

  let stream: ReadableStream<Uint8Array> | null = null
  if (answer.done === true) {
    // The request is over on the native side.
    stop()
    const body = answer.text ?? (fromBase64(answer.body ?? '') as Uint8Array<ArrayBuffer>)
    return withUrl(new Response(NULL_BODY_STATUSES.has(answer.status) ? null : body, head(answer)), answer.url)
  }
  if (NULL_BODY_STATUSES.has(answer.status)) {
    stop()
    void invoke('http.fetch_cancel_body', { rid }).catch(() => {})
  } else {
    stream = new ReadableStream<Uint8Array>(
      {
        async pull(controller) {
          if (signal?.aborted) {
            stop()
            controller.error(abortError(signal))
            return
          }
          try {
            const chunk = await invoke<NativeChunk>('http.fetch_read_body', { rid })
            if (chunk.done) {
              stop()
              controller.close()
            } else {
              controller.enqueue(fromBase64(chunk.data))
            }
          } catch (error) {
            stop()
            controller.error(signal?.aborted ? abortError(signal) : new TypeError(String(error)))
          }
        },
        cancel() {
          stop()
          return invoke('http.fetch_cancel_body', { rid }).then(
            () => undefined,
            () => undefined,
          )
        },
      },
      // One native read at a time: the native side pauses the transfer while nobody reads.
      { highWaterMark: 0 },
    )
  }

  const response = withUrl(new Response(stream, head(answer)), answer.url)
  if (stream) {
    unread.register(response, { rid, finished: () => finished })
    nativeBodies.set(response, { rid, settled: stop })
  }
  return response
}
