// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../shell/http', () => ({ fetch: vi.fn() }))

import { fetch as shellFetch, type FetchInit } from '../shell/http'
import { failedBeforeSending, getHttpClient, initHttpClient, setTokenLayer, type TokenLayer } from './http'
import { useProxyStore } from './stores'

const facility = vi.mocked(shellFetch)
const BASE = 'https://server.example/app'

function sent(index = 0): { url: string; init: FetchInit } {
  const [url, init] = facility.mock.calls[index]
  return { url: String(url), init: init ?? {} }
}

beforeEach(() => {
  setActivePinia(createPinia())
  facility.mockReset()
  facility.mockImplementation(async () => new Response('{}', { status: 200 }))
  setTokenLayer(null)
  initHttpClient(BASE)
})

describe('building requests', () => {
  it('puts the base URL directly before a path and leaves absolute URLs alone', async () => {
    await getHttpClient().get('/api/2/user')
    await getHttpClient().get('https://elsewhere.example/file?id=1')
    expect(sent(0).url).toBe('https://server.example/app/api/2/user')
    expect(sent(1).url).toBe('https://elsewhere.example/file?id=1')
  })

  it('bounds every request by an idle time, and the whole of one that is not streamed', async () => {
    await getHttpClient().get('/api/2/user')
    await getHttpClient().post('/graphql', { query: '{ q }' })
    await getHttpClient().get('/datarooms/downloadfile?fileId=1', { streamed: true })
    for (const index of [0, 1]) {
      expect(sent(index).init.idleTimeout).toBe(30000)
      expect(sent(index).init.timeout).toBe(60000)
    }
    expect(sent(2).init.idleTimeout).toBe(30000)
    expect(sent(2).init).not.toHaveProperty('timeout')
  })

  it('sends the four fixed headers, the connect time-out and no proxy by default', async () => {
    const defaults = initHttpClient(BASE)
    expect(defaults).toEqual({
      baseURL: BASE,
      headers: {
        common: {
          'User-Agent': 'Vaultbays-Drive-App',
          'Content-Type': 'application/json',
          Accept: 'application/json',
          Origin: 'app://localhost',
        },
      },
    })
    expect(getHttpClient().apiClient.defaults).toBe(defaults)
    await getHttpClient().get('/api')
    const { init } = sent()
    expect(init.method).toBe('GET')
    expect(init.headers).toEqual(defaults.headers.common)
    expect(init.connectTimeout).toBe(30000)
    expect(init).not.toHaveProperty('proxy')
    expect(init).not.toHaveProperty('freshConnection')
  })

  it('asks for a fresh connection only for a post that wants one, through the token layer too', async () => {
    setTokenLayer({ send: (request, next) => next({ ...request, headers: { ...request.headers, Authorization: 'Bearer t' } }) })
    await getHttpClient().post('/graphql', { query: 'mutation M { m }' }, { freshConnection: true })
    await getHttpClient().post('/graphql', { query: '{ q }' }, { freshConnection: false })
    await getHttpClient().post('https://elsewhere.example/x', {}, { freshConnection: true })
    expect(sent(0).init.freshConnection).toBe(true)
    expect(sent(1).init).not.toHaveProperty('freshConnection')
    expect(sent(2).init.freshConnection).toBe(true)
  })

  it('lets a call header replace a default one, whatever its letter case', async () => {
    await getHttpClient().get('/datarooms/downloadfile?fileId=1', { headers: { accept: 'application/octet-stream' } })
    const headers = sent().init.headers as Record<string, string>
    expect(headers.accept).toBe('application/octet-stream')
    expect(headers).not.toHaveProperty('Accept')
  })

  it('reads the proxy store when the client is made, not afterwards', async () => {
    useProxyStore().url = 'http://proxy.example:3128'
    initHttpClient(BASE)
    await getHttpClient().get('/api')
    useProxyStore().url = 'http://other-proxy.example:8080'
    await getHttpClient().post('/graphql', { query: '{a}' })
    expect(sent(0).init.proxy).toEqual({ all: 'http://proxy.example:3128' })
    expect(sent(1).init.proxy).toEqual({ all: 'http://proxy.example:3128' })
    initHttpClient(BASE)
    await getHttpClient().get('/api')
    expect(sent(2).init.proxy).toEqual({ all: 'http://other-proxy.example:8080' })
  })

  it('sends a form as it is, without the JSON content type, and anything else as JSON text', async () => {
    const form = new FormData()
    form.append('file', new Blob(['abc']), 'a.txt')
    await getHttpClient().post('/datarooms/upload/file?fileId=1', form)
    await getHttpClient().post('/graphql', { operationName: 'Q', variables: { a: 1 }, query: '{a}' })
    await getHttpClient().post('/empty')
    expect(sent(0).init.body).toBe(form)
    expect(Object.keys(sent(0).init.headers as object).map((k) => k.toLowerCase())).not.toContain('content-type')
    expect(sent(1).init.body).toBe('{"operationName":"Q","variables":{"a":1},"query":"{a}"}')
    expect((sent(1).init.headers as Record<string, string>)['Content-Type']).toBe('application/json')
    expect(sent(2).init.body).toBeUndefined()
  })

  it('answers error statuses as responses and rejects only failures to send', async () => {
    facility.mockResolvedValueOnce(new Response('', { status: 401 })).mockResolvedValueOnce(new Response('', { status: 500 }))
    expect((await getHttpClient().get('/api/2/user')).status).toBe(401)
    expect((await getHttpClient().post('/graphql', {})).status).toBe(500)
    facility.mockRejectedValueOnce(new TypeError('error sending request for url (x): Failed to connect to x'))
    await expect(getHttpClient().get('/api')).rejects.toThrow('Failed to connect')
  })

  it('hands the abort signal to the facility, so aborting stops the transfer and fails the body', async () => {
    const abort = new AbortController()
    facility.mockImplementationOnce(async (_url, init) => {
      const stream = new ReadableStream<Uint8Array>({
        start(controller) {
          controller.enqueue(new Uint8Array([1, 2]))
          init?.signal?.addEventListener('abort', () => controller.error(init.signal?.reason))
        },
      })
      return new Response(stream)
    })
    const response = await getHttpClient().get('https://server.example/datarooms/downloadfile?fileId=1', {
      signal: abort.signal,
    })
    expect(sent().init.signal).toBe(abort.signal)
    const reader = response.body!.getReader()
    expect((await reader.read()).value).toEqual(new Uint8Array([1, 2]))
    abort.abort()
    await expect(reader.read()).rejects.toThrow()
  })
})

describe('the token layer', () => {
  const layer: TokenLayer = {
    send: vi.fn((request, next) => next({ ...request, headers: { ...request.headers, Authorization: 'Bearer secret' } })),
  }

  beforeEach(() => {
    vi.mocked(layer.send).mockClear()
    initHttpClient('https://server.example')
  })

  it('is left out while no sign-in attached it', async () => {
    await getHttpClient().get('/api/2/user')
    expect(Object.keys(sent().init.headers as object)).not.toContain('Authorization')
  })

  it.each([
    ['a path on the server', '/api/2/user', true],
    ['the server by absolute URL', 'https://server.example/graphql', true],
    ['the server with its default port written out', 'https://server.example:443/graphql', true],
    ['another host', 'https://cdn.example/file', false],
    ['a host that only begins like the server', 'https://server.example.evil.example/x', false],
    ['the server name as user info', 'https://server.example@evil.example/x', false],
    ['another port', 'https://server.example:8443/x', false],
    ['another scheme', 'http://server.example/x', false],
  ])('adds the token for %s: %s', async (_what, url, attached) => {
    setTokenLayer(layer)
    await getHttpClient().get(url)
    expect(layer.send).toHaveBeenCalledTimes(attached ? 1 : 0)
    const headers = sent().init.headers as Record<string, string>
    expect(headers.Authorization).toBe(attached ? 'Bearer secret' : undefined)
  })

  it('never lets an Authorization header go to another origin, even one given by the caller', async () => {
    await getHttpClient().get('https://cdn.example/file', { headers: { authorization: 'Bearer secret' } })
    expect(Object.keys(sent().init.headers as object).map((k) => k.toLowerCase())).not.toContain('authorization')
  })

  it('is detached again by null', async () => {
    setTokenLayer(layer)
    setTokenLayer(null)
    await getHttpClient().get('/api/2/user')
    expect(layer.send).not.toHaveBeenCalled()
  })
})

describe('failedBeforeSending', () => {
  const sendError = (detail: string) => new TypeError(`error sending request for url (https://s.example/graphql): ${detail}`)
  it.each([
    ['a refusal of the request by the facility', 'url not allowed on the configured scope: http://s.example/', true],
    ['an unresolvable host', sendError('Could not resolve host: s.example'), true],
    ['a refused connection', sendError('Failed to connect to s.example port 443 after 0 ms: Couldn\'t connect to server'), true],
    ['a connect time-out', sendError('Connection timed out after 30001 milliseconds'), true],
    ['a failed TLS handshake', sendError('SSL certificate problem: unable to get local issuer certificate'), true],
    ['a refusing proxy', sendError('CONNECT tunnel failed, response 403'), true],
    ['a connection closed without answer', sendError('Empty reply from server'), false],
    ['a reset while waiting', sendError('Recv failure: Connection reset by peer'), false],
    ['a broken TLS stream after sending', sendError('OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while reading'), false],
    ['a transfer time-out', sendError('Operation timed out after 5000 milliseconds with 0 bytes received'), false],
    ['no byte for the idle bound', sendError('Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds'), false],
    ['no response at all', sendError('no response'), false],
    ['an abort', new DOMException('The operation was aborted.', 'AbortError'), false],
    ['an HTTP status', Object.assign(new Error('Response not successful'), { statusCode: 503 }), false],
  ])('%s', (_what, error, notSent) => {
    expect(failedBeforeSending(error)).toBe(notSent)
  })
})
