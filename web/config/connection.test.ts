import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useConnectionStore, type ConnectionStatus } from './connection'

beforeEach(() => setActivePinia(createPinia()))

type Step = 'ok' | 'fail'

describe('the store connection', () => {
  it.each([
    [[], 'unknown', 0],
    [['fail'], 'disconnected', 1],
    [['ok'], 'connected', 0],
    [['ok', 'fail'], 'connected', 1],
    [['ok', 'fail', 'fail'], 'disconnected', 2],
    [['ok', 'fail', 'ok'], 'connected', 0],
    [['ok', 'fail', 'ok', 'fail'], 'connected', 1],
    [['ok', 'fail', 'fail', 'ok'], 'connected', 0],
    [['fail', 'fail', 'fail'], 'disconnected', 3],
  ] as [Step[], ConnectionStatus, number][])('after %j: %s with %i failures', (steps, status, failures) => {
    const store = useConnectionStore()
    for (const step of steps) {
      if (step === 'ok') store.reportCheckSuccess()
      else store.reportCheckFailure()
    }
    expect(store.status).toBe(status)
    expect(store.consecutiveFailures).toBe(failures)
    expect(store.isConnected).toBe(status === 'connected')
    expect(store.isDisconnected).toBe(status === 'disconnected')
  })

  it('stamps every check and the last success, and resets to the start', () => {
    const store = useConnectionStore()
    store.reportCheckSuccess()
    const connectedAt = store.lastConnectedAt
    expect(connectedAt).toBeInstanceOf(Date)
    expect(store.lastCheckedAt).toEqual(connectedAt)
    store.reportCheckFailure()
    expect(store.lastConnectedAt).toBe(connectedAt)
    expect(store.lastCheckedAt).not.toBe(connectedAt)
    store.reset()
    expect(store.$state).toEqual({ status: 'unknown', lastCheckedAt: null, lastConnectedAt: null, consecutiveFailures: 0 })
  })
})
