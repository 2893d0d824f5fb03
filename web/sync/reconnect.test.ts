import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { loadEngine, settle, type LoadedEngine } from './testing/harness'

let engine: LoadedEngine
let reconciled: number

beforeEach(async () => {
  engine = await loadEngine({ sync: { persistedHasFirstSync: true } })
  await engine.sync.loadSyncStore()
  vi.spyOn(console, 'info').mockImplementation(() => {})
  reconciled = 0
  engine.sync.configureEngine({ triggerImmediateSync: async () => void reconciled++ })
  engine.sync.startReconnectReconciliation()
}, 30_000)

async function checks(...outcomes: Array<'up' | 'down'>): Promise<void> {
  const { useConnectionStore } = await import('../config/connection')
  const connection = useConnectionStore()
  for (const outcome of outcomes) {
    if (outcome === 'up') connection.reportCheckSuccess()
    else connection.reportCheckFailure()
    await nextTick()
    await settle()
  }
}

describe('the server answering again', () => {
  it('runs one reconciliation when a running engine had lost the server, none for the first answer or while connected', async () => {
    const store = engine.sync.useSyncStore()
    store.setDbRestoreInProgress()
    store.setSynced()
    await checks('up', 'up', 'down', 'down')
    expect(reconciled).toBe(0)
    await checks('up', 'up')
    expect(reconciled).toBe(1)
    await checks('down', 'down', 'up')
    expect(reconciled).toBe(2)
  })

  it.each([
    ['not started', () => {}],
    ['in its first listing', () => engine.sync.useSyncStore().setDbRestoreInProgress()],
  ])('leaves an engine %s alone', async (_, state) => {
    state()
    await checks('down', 'up')
    expect(reconciled).toBe(0)
  })
})
