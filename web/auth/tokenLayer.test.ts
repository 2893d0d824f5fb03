// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { HttpRequest } from '../api'
import { OAuth2TokenLayer, type TokenLayerOptions } from './tokenLayer'
import type { OAuth2Token } from './token'

const NOW = 1_700_000_000_000
const token = (access: string, expiresIn: number | null = 3_600_000, refresh: string | null = 'rt'): OAuth2Token => ({
  accessToken: access,
  expiresAt: expiresIn === null ? null : Date.now() + expiresIn,
  refreshToken: refresh,
})
const request: HttpRequest = { url: 'https://drive.example/api/2/user', method: 'GET', headers: { Accept: 'application/json' } }

function layerWith(first: OAuth2Token, overrides: Partial<TokenLayerOptions> = {}) {
  let n = 0
  const options = {
    token: first,
    refresh: vi.fn(async () => token(`renewed-${++n}`)),
    getNewToken: vi.fn(async () => null),
    onToken: vi.fn(),
    onError: vi.fn(),
    ...overrides,
  }
  return { layer: new OAuth2TokenLayer(options), options }
}

type Next = (request: HttpRequest) => Promise<Response>
const sender = (status = 200) => vi.fn<Next>(async () => new Response(status === 200 ? '{}' : '', { status }))
const bearerOf = (next: ReturnType<typeof sender>, call: number) => next.mock.calls[call][0].headers.Authorization

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(NOW)
})
afterEach(() => vi.useRealTimers())

describe('requests through the token layer', () => {
  it('carries the bearer token and stores the first token', async () => {
    const { layer, options } = layerWith(token('first'))
    await layer.start()
    const next = sender()
    await layer.send({ ...request, headers: { authorization: 'Bearer stale' } }, next)
    expect(next.mock.calls[0][0].headers).toEqual({ Authorization: 'Bearer first' })
    expect(options.onToken).toHaveBeenCalledWith(options.token)
  })

  it('renews after a 401 and sends the request once more, and only once', async () => {
    const { layer, options } = layerWith(token('first'))
    await layer.start()
    const next = sender(401)
    const response = await layer.send(request, next)
    expect(response.status).toBe(401)
    expect(next).toHaveBeenCalledTimes(2)
    expect([bearerOf(next, 0), bearerOf(next, 1)]).toEqual(['Bearer first', 'Bearer renewed-1'])
    expect(options.onToken).toHaveBeenLastCalledWith(expect.objectContaining({ accessToken: 'renewed-1' }))
  })

  it('renews a token that has run out before using it', async () => {
    const { layer } = layerWith(token('old', -1))
    const next = sender()
    await layer.send(request, next)
    expect(bearerOf(next, 0)).toBe('Bearer renewed-1')
  })

  it('lets concurrent requests share one renewal', async () => {
    let finish!: (t: OAuth2Token) => void
    const refresh = vi.fn(() => new Promise<OAuth2Token>((resolve) => (finish = resolve)))
    const { layer } = layerWith(token('old', -1), { refresh })
    const next = sender()
    const sent = [layer.send(request, next), layer.send(request, next), layer.send(request, next)]
    await vi.advanceTimersByTimeAsync(0)
    finish(token('shared'))
    await Promise.all(sent)
    expect(refresh).toHaveBeenCalledTimes(1)
    expect(next.mock.calls.map((c) => c[0].headers.Authorization)).toEqual(Array(3).fill('Bearer shared'))
  })

  it('asks the program when the refresh fails, and fails with the re-authentication text when it has nothing', async () => {
    const refresh = vi.fn(async () => {
      throw new Error('offline')
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { layer, options } = layerWith(token('old', -1), { refresh })
    await expect(layer.send(request, vi.fn())).rejects.toThrow('Unable to obtain OAuth2 tokens, a full reauth may be needed')
    expect(options.getNewToken).toHaveBeenCalledTimes(1)
    expect(options.onError).toHaveBeenCalledWith(expect.objectContaining({ message: 'Unable to obtain OAuth2 tokens, a full reauth may be needed' }))
    expect(warn).toHaveBeenCalledWith("[oauth2] refresh token not accepted, we'll try reauthenticating")
    warn.mockRestore()
  })

  it('without a refresh token goes to the program straight away', async () => {
    const { layer, options } = layerWith(token('old', -1, null), { getNewToken: vi.fn(async () => token('from-program')) })
    const next = sender()
    await layer.send(request, next)
    expect(options.refresh).not.toHaveBeenCalled()
    expect(bearerOf(next, 0)).toBe('Bearer from-program')
  })

  it('stores nothing from a renewal that ends after it was detached', async () => {
    let finish!: (t: OAuth2Token) => void
    const { layer, options } = layerWith(token('old', -1), { refresh: () => new Promise((resolve) => (finish = resolve)) })
    const sent = layer.send(request, sender()).catch(() => {})
    await vi.advanceTimersByTimeAsync(0)
    layer.dispose()
    finish(token('late'))
    await sent
    expect(options.onToken).not.toHaveBeenCalled()
  })
})

describe('renewal by timer', () => {
  it.each([
    ['10 minutes left: renewed 9 minutes later', 600_000, 'rt', 540_000],
    ['90 seconds left: no timer', 90_000, 'rt', null],
    ['exactly 2 minutes left: renewed after one', 120_000, 'rt', 60_000],
    ['no lifetime: no timer', null, 'rt', null],
    ['no refresh token: no timer', 600_000, null, null],
    ['60 days left, beyond one timer: renewed a minute before the end', 60 * 86_400_000, 'rt', 60 * 86_400_000 - 60_000],
  ])('%s', async (_what, left, refreshToken, renewsAfter) => {
    const { layer, options } = layerWith(token('first', left, refreshToken))
    await layer.start()
    if (renewsAfter === null) {
      await vi.advanceTimersByTimeAsync(3_600_000)
      expect(options.refresh).not.toHaveBeenCalled()
      return
    }
    await vi.advanceTimersByTimeAsync(renewsAfter - 1)
    expect(options.refresh).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(options.refresh).toHaveBeenCalledTimes(1)
    expect(layer.currentToken.accessToken).toBe('renewed-1')
  })

  it('keeps renewing each new token, logs a failed timed renewal, and stops when detached', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    let calls = 0
    const refresh = vi.fn(async () => {
      if (++calls === 2) throw new Error('offline')
      return token(`renewed-${calls}`, 600_000)
    })
    const { layer } = layerWith(token('first', 600_000), { refresh })
    await layer.start()
    await vi.advanceTimersByTimeAsync(540_000)
    expect(layer.currentToken.accessToken).toBe('renewed-1')
    await vi.advanceTimersByTimeAsync(540_000)
    expect(refresh).toHaveBeenCalledTimes(2)
    expect(error).toHaveBeenCalledWith(expect.stringMatching(/^\[oauth2\] Scheduled token renewal failed: /))
    layer.dispose()
    await vi.advanceTimersByTimeAsync(3_600_000)
    expect(refresh).toHaveBeenCalledTimes(2)
    error.mockRestore()
    warn.mockRestore()
  })
})
