// @vitest-environment node
// (the engine's own Request, FormData and Blob, as in the web view; jsdom's do not mix with them)
import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('./bridge', () => ({ invoke: vi.fn() }))

import { invoke } from './bridge'
import { fetch, nativeBodyOf } from './http'

const invokeMock = vi.mocked(invoke)

interface Served {
  status?: number
  statusText?: string
  headers?: [string, string][]
  chunks?: string[]
  sendError?: string
  // A read that never answers until the request is cancelled.
  stallAfter?: number
  // The whole body, sent with the head (in Base64, or as text).
  withHead?: string
  textWithHead?: string
  // A head that never comes until the request is cancelled.
  headStall?: boolean
}

const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)))
// The bytes of Base64 text, one character per byte.
const latin1 = (base64: string) => atob(base64)
const utf8 = (base64: string) => new TextDecoder().decode(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)))

// The native facility's side of one request at a time.
function serve(served: Served) {
  const calls: { name: string; args: Record<string, unknown> }[] = []
  let reads = 0
  let cancelled: (() => void) | null = null
  let gone = false
  invokeMock.mockImplementation(async (name: string, args?: unknown) => {
    const a = (args ?? {}) as Record<string, unknown>
    calls.push({ name, args: a })
    switch (name) {
      case 'http.fetch':
        // Sent at once: the call answers with the head.
        if (served.sendError) throw served.sendError
        if (served.headStall) {
          await new Promise<void>((resolve) => (cancelled = resolve))
          throw 'request cancelled'
        }
        return {
          status: served.status ?? 200,
          statusText: served.statusText ?? 'OK',
          headers: served.headers ?? [],
          url: 'https://final.example/x',
          rid: 7,
          ...(served.withHead !== undefined ? { body: b64(served.withHead), done: true } : {}),
          ...(served.textWithHead !== undefined ? { text: served.textWithHead, done: true } : {}),
        } as never
      case 'http.fetch_read_body': {
        if (gone) throw 'no request with id 7'
        if (served.stallAfter !== undefined && reads >= served.stallAfter) {
          await new Promise<void>((resolve) => (cancelled = resolve))
          throw 'request cancelled'
        }
        const chunk = served.chunks?.[reads++]
        return (chunk === undefined ? { data: '', done: true } : { data: b64(chunk), done: false }) as never
      }
      case 'http.fetch_cancel':
      case 'http.fetch_cancel_body':
        gone = true
        cancelled?.()
        return null as never
    }
    throw `unexpected ${name}`
  })
  return { calls, names: () => calls.map((c) => c.name) }
}

beforeEach(() => {
  invokeMock.mockReset()
})

describe('fetch', () => {
  it('sends method, URL, plain-record headers and a Base64 body, and answers a Response', async () => {
    const native = serve({ status: 201, statusText: 'Created', headers: [['X-A', '1']], chunks: ['he', 'llo'] })
    const response = await fetch('https://server.example/graphql', {
      method: 'POST',
      headers: { Origin: 'app://localhost', 'User-Agent': 'Vaultbays-Drive-App', 'Content-Type': 'application/json' },
      body: '{"q":1}',
      connectTimeout: 30000,
      idleTimeout: 20000,
      timeout: 60000,
      freshConnection: true,
      proxy: { all: 'http://proxy.example:3128' },
    })
    expect(native.calls[0]).toEqual({
      name: 'http.fetch',
      args: {
        method: 'POST',
        url: 'https://server.example/graphql',
        headers: { Origin: 'app://localhost', 'User-Agent': 'Vaultbays-Drive-App', 'Content-Type': 'application/json' },
        body: b64('{"q":1}'),
        connectTimeout: 30000,
        idleTimeout: 20000,
        timeout: 60000,
        freshConnection: true,
        proxy: 'http://proxy.example:3128',
        send: true,
        key: expect.any(String),
      },
    })
    expect(response.status).toBe(201)
    expect(response.statusText).toBe('Created')
    expect(response.ok).toBe(true)
    expect(response.url).toBe('https://final.example/x')
    expect(response.headers.get('x-a')).toBe('1')
    expect(await response.text()).toBe('hello')
    expect(native.names()).toEqual([
      'http.fetch',
      'http.fetch_read_body',
      'http.fetch_read_body',
      'http.fetch_read_body',
    ])
  })

  it('answers error statuses as responses and reads the body as JSON', async () => {
    serve({ status: 401, statusText: 'Unauthorized', chunks: ['{"error":', '"denied"}'] })
    const response = await fetch('https://server.example/api/2/user')
    expect(response.ok).toBe(false)
    expect(await response.json()).toEqual({ error: 'denied' })
  })

  it.each([
    ['text', 'a=1', {}, 'text/plain;charset=UTF-8', 'a=1'],
    ['text with its own type', 'a=1', { 'content-type': 'application/x-www-form-urlencoded' }, 'application/x-www-form-urlencoded', 'a=1'],
    ['bytes', new Uint8Array([0, 255, 7]), {}, undefined, '\u0000\u00ff\u0007'],
    ['search parameters', new URLSearchParams({ a: '1 2' }), {}, 'application/x-www-form-urlencoded;charset=UTF-8', 'a=1+2'],
  ] as const)('encodes a %s body with the content type fetch would give it', async (_what, body, headers, type, sent) => {
    const native = serve({})
    await fetch('https://s.example/', { method: 'POST', body: body as BodyInit, headers })
    const args = native.calls[0].args as { headers: Record<string, string>; body: string }
    const typeHeader = Object.entries(args.headers).find(([k]) => k.toLowerCase() === 'content-type')?.[1]
    expect(typeHeader).toBe(type)
    expect(latin1(args.body)).toBe(sent)
  })

  it('sends form data as multipart with its boundary and no JSON type', async () => {
    const native = serve({})
    const form = new FormData()
    form.append('file', new Blob(['content'], { type: 'text/plain' }), 'a.txt')
    await fetch('https://s.example/upload', { method: 'POST', body: form })
    const args = native.calls[0].args as { headers: Record<string, string>; body: string }
    const boundary = /^multipart\/form-data; boundary=(.+)$/.exec(args.headers['Content-Type'])?.[1]
    expect(boundary).toBeTruthy()
    const text = utf8(args.body)
    expect(text).toContain(`--${boundary}`)
    expect(text).toContain('filename="a.txt"')
    expect(text).toContain('content')
  })

  it('takes method, URL and headers from a Request, overridden by init', async () => {
    const native = serve({})
    await fetch(new Request('https://s.example/r', { headers: { Accept: 'text/html', 'X-B': '2' } }), {
      headers: { accept: 'application/json' },
    })
    expect(native.calls[0].args).toEqual({
      method: 'GET',
      url: 'https://s.example/r',
      headers: { accept: 'application/json', 'x-b': '2' },
      send: true,
      key: expect.any(String),
    })
  })

  it('rejects with the facility error when the request cannot be sent', async () => {
    serve({ sendError: 'url not allowed on the configured scope: http://s.example/' })
    await expect(fetch('http://s.example/')).rejects.toThrow(
      new TypeError('url not allowed on the configured scope: http://s.example/'),
    )
  })

  it.each([
    ['in Base64', { withHead: '{"data":{"name":"Größe"}}' }],
    ['as text', { textWithHead: '{"data":{"name":"Größe"}}' }],
  ])('asks for a small whole body with the head, and reads none when it came there %s', async (_, served) => {
    const native = serve({ status: 200, headers: [['Content-Type', 'application/json']], ...served })
    const response = await fetch('https://s.example/graphql', { method: 'POST', body: '{}', wholeBody: true })
    expect(native.calls[0].args).toMatchObject({ send: true, bodyWithHead: true })
    expect(response.url).toBe('https://final.example/x')
    expect(nativeBodyOf(response)).toBeUndefined()
    expect(await response.json()).toEqual({ data: { name: 'Größe' } })
    expect(native.names()).toEqual(['http.fetch'])
  })

  it('gives statuses without a body a null body and lets the native side drop it', async () => {
    const native = serve({ status: 204, statusText: 'No Content' })
    const response = await fetch('https://s.example/')
    expect(response.body).toBeNull()
    await vi.waitFor(() => expect(native.names()).toContain('http.fetch_cancel_body'))
  })
})

describe('abort and cancel', () => {
  it('an aborted signal sends nothing', async () => {
    const native = serve({})
    const controller = new AbortController()
    controller.abort()
    await expect(fetch('https://s.example/', { signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' })
    expect(native.calls).toEqual([])
  })

  it('aborting before the head cancels the request by its key', async () => {
    const native = serve({ headStall: true })
    const controller = new AbortController()
    const pending = fetch('https://s.example/slow', { signal: controller.signal })
    await vi.waitFor(() => expect(native.names()).toEqual(['http.fetch']))
    controller.abort()
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' })
    const cancel = native.calls.find((c) => c.name === 'http.fetch_cancel')
    expect(cancel?.args).toEqual({ key: native.calls[0].args.key })
  })

  it('aborting during the body cancels the request and fails the stream', async () => {
    const native = serve({ chunks: ['abc'], stallAfter: 1 })
    const controller = new AbortController()
    const response = await fetch('https://s.example/file', { signal: controller.signal })
    const reader = response.body!.getReader()
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('abc')
    const next = reader.read()
    controller.abort()
    await expect(next).rejects.toMatchObject({ name: 'AbortError' })
    expect(native.names()).toContain('http.fetch_cancel')
  })

  it('cancelling the body stream cancels the native body', async () => {
    const native = serve({ chunks: ['abc', 'def'] })
    const response = await fetch('https://s.example/file')
    await response.body!.cancel()
    expect(native.names()).toEqual(['http.fetch', 'http.fetch_cancel_body'])
  })
})

describe('a body native code takes over', () => {
  it('is offered by its request id while unread; aborting still cancels it, and settling stops that', async () => {
    const native = serve({ chunks: ['abc'] })
    const controller = new AbortController()
    const response = await fetch('https://s.example/file', { signal: controller.signal })
    const body = nativeBodyOf(response)
    expect(body?.rid).toBe(7)
    // While the native side reads, the page's abort (the kit's cancellation) still ends the transfer.
    controller.abort()
    expect(native.names()).toContain('http.fetch_cancel')

    // Once the native side is done, an abort has nothing left to cancel.
    const later = new AbortController()
    const done = await fetch('https://s.example/file', { signal: later.signal })
    nativeBodyOf(done)!.settled()
    const before = native.names().length
    later.abort()
    expect(native.names().slice(before)).toEqual([])
  })

  it.each([
    ['a body the page began to read', async () => {
      const response = await fetch('https://s.example/file')
      await response.body!.getReader().read()
      return response
    }],
    ['a status without a body', () => (serve({ status: 204 }), fetch('https://s.example/'))],
    ['a response the page made itself', async () => new Response('abc')],
  ])('is not offered for %s', async (_, make) => {
    serve({ chunks: ['abc'] })
    expect(nativeBodyOf(await make())).toBeUndefined()
  })
})
