// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../shell/http', () => ({ fetch: vi.fn() }))

import { fetch as shellFetch, type FetchInit } from '../shell/http'
import { useBaseUrlStore, useProxyStore } from '../api/stores'
import { useConnectionStore } from './connection'
import { checkServerReachable, runConnectionCheck, startConnectionMonitor, stopConnectionMonitor } from './monitor'

const facility = vi.mocked(shellFetch)
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status })
let logs: { level: string; line: string }[]

beforeEach(() => {
  setActivePinia(createPinia())
  useBaseUrlStore().value = 'https://server.example'
  facility.mockReset()
  facility.mockImplementation(async () => json({ apiLevels: ['1', '2'] }))
  logs = []
  for (const level of ['info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((line: unknown) => void logs.push({ level, line: String(line) }))
  }
})
afterEach(() => {
  stopConnectionMonitor()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('checkServerReachable', () => {
  it.each([
    ['levels 1 and 2 as texts', json({ apiLevels: ['1', '2'] }), true],
    ['level 1 only', json({ apiLevels: ['1'] }), false],
    ['level 2 as a number', json({ apiLevels: [2] }), false],
    ['no apiLevels', json({ version: 2 }), false],
    ['apiLevels as the plain text "2"', json({ apiLevels: '2' }), false],
    ['status 503', json({ apiLevels: ['2'] }, 503), false],
  ])('%s', async (_what, response, reachable) => {
    facility.mockResolvedValue(response)
    expect(await checkServerReachable('https://server.example')).toBe(reachable)
  })

  it('fails on a body that is not JSON', async () => {
    facility.mockResolvedValue(new Response('<html>'))
    await expect(checkServerReachable('https://server.example')).rejects.toThrow()
  })

  it('asks /api directly, with only Accept, the 5 s connect time-out and an abort', async () => {
    await checkServerReachable('https://server.example')
    const [url, init] = facility.mock.calls[0] as [string, FetchInit]
    expect(url).toBe('https://server.example/api')
    expect(init.headers).toEqual({ Accept: 'application/json' })
    expect(init.connectTimeout).toBe(5000)
    expect(init.signal).toBeInstanceOf(AbortSignal)
    expect(init).not.toHaveProperty('proxy')
  })

  it('reads the proxy store at every check', async () => {
    await checkServerReachable('https://server.example')
    useProxyStore().url = 'http://proxy.example:3128'
    await checkServerReachable('https://server.example')
    expect(facility.mock.calls[0][1]).not.toHaveProperty('proxy')
    expect(facility.mock.calls[1][1]?.proxy).toEqual({ all: 'http://proxy.example:3128' })
  })

  it('gives up on a server that answers after 6 s', async () => {
    vi.useFakeTimers()
    facility.mockImplementation(
      (_url, init) =>
        new Promise((resolve, reject) => {
          const later = setTimeout(() => resolve(json({ apiLevels: ['2'] })), 6000)
          init?.signal?.addEventListener('abort', () => {
            clearTimeout(later)
            reject(new DOMException('The operation was aborted.', 'AbortError'))
          })
        }),
    )
    const check = runConnectionCheck()
    await vi.advanceTimersByTimeAsync(5000)
    await check
    expect(useConnectionStore().status).toBe('disconnected')
  })
})

describe('the monitor', () => {
  it('counts a failed check, an empty base URL and a thrown check alike, and logs only status changes', async () => {
    const store = useConnectionStore()
    await runConnectionCheck()
    expect(store.status).toBe('connected')
    facility.mockRejectedValue(new TypeError('Failed to connect'))
    await runConnectionCheck()
    expect(store.status).toBe('connected')
    expect(store.consecutiveFailures).toBe(1)
    useBaseUrlStore().value = ''
    await runConnectionCheck()
    expect(store.status).toBe('disconnected')
    expect(facility).toHaveBeenCalledTimes(2)
    expect(logs).toEqual([
      { level: 'info', line: '[ConnectionMonitor] Server connection status changed: unknown → connected' },
      { level: 'warn', line: '[ConnectionMonitor] Server connection status changed: connected → disconnected' },
    ])
  })

  it('finds the server down at once right after the start', async () => {
    facility.mockRejectedValue(new TypeError('Failed to connect'))
    await runConnectionCheck()
    expect(useConnectionStore().status).toBe('disconnected')
    expect(logs).toEqual([{ level: 'warn', line: '[ConnectionMonitor] Server connection status changed: unknown → disconnected' }])
  })

  it('skips a step while a check still runs', async () => {
    let answer!: (response: Response) => void
    facility.mockImplementation(() => new Promise((resolve) => (answer = resolve)))
    const first = runConnectionCheck()
    await runConnectionCheck()
    expect(facility).toHaveBeenCalledTimes(1)
    answer(json({ apiLevels: ['2'] }))
    await first
    expect(useConnectionStore().status).toBe('connected')
  })

  it('checks at once and every 30 s; a second start warns, checks at once and keeps one timer', async () => {
    vi.useFakeTimers()
    startConnectionMonitor()
    await vi.advanceTimersByTimeAsync(0)
    expect(facility).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(30000)
    expect(facility).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(10000)
    startConnectionMonitor()
    await vi.advanceTimersByTimeAsync(0)
    expect(facility).toHaveBeenCalledTimes(3)
    // The timer starts over from the second start: nothing at the old 60 s mark.
    await vi.advanceTimersByTimeAsync(20000)
    expect(facility).toHaveBeenCalledTimes(3)
    await vi.advanceTimersByTimeAsync(10000)
    expect(facility).toHaveBeenCalledTimes(4)
    await vi.advanceTimersByTimeAsync(30000)
    expect(facility).toHaveBeenCalledTimes(5)
    expect(logs.filter((l) => !l.line.includes('status changed'))).toEqual([
      { level: 'info', line: '[ConnectionMonitor] Starting connection monitoring with 30 second interval' },
      { level: 'warn', line: '[ConnectionMonitor] Connection monitor already active - reinitializing' },
    ])
  })
})
