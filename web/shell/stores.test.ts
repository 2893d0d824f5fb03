import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, ref } from 'vue'
import { createPinia, defineStore, setActivePinia } from 'pinia'
import type { NativeBridge, PayloadKind } from './bridge'

type StoresModule = typeof import('./stores')

interface Call {
  name: string
  args: Record<string, unknown>
}

// The native side: a store facility holding its stores in memory.
class FakeFacility implements NativeBridge {
  stores: Record<string, Record<string, unknown>> = {}
  calls: Call[] = []
  failNext: string | null = null
  private answerSlots: Array<(callId: number, ok: boolean, json: string) => void> = []
  private eventSlots: Array<(name: string, payloadJson: string) => void> = []

  answered = { connect: (fn: (callId: number, ok: boolean, json: string) => void) => void this.answerSlots.push(fn) }
  nativeEvent = { connect: (fn: (name: string, payloadJson: string) => void) => void this.eventSlots.push(fn) }

  invoke(callId: number, name: string, _kind: PayloadKind, payload: string): void {
    const args = JSON.parse(payload) as Record<string, unknown>
    this.calls.push({ name, args })
    const answer = (ok: boolean, value: unknown) =>
      queueMicrotask(() => this.answerSlots.forEach((slot) => slot(callId, ok, JSON.stringify(value))))
    if (this.failNext) {
      const error = this.failNext
      this.failNext = null
      return answer(false, error)
    }
    const id = args.store as string
    const state = (this.stores[id] ??= {})
    if (name === 'store.load') return answer(true, state)
    if (name === 'store.patch') {
      Object.assign(state, args.state)
      this.change(id, args.client as string)
      return answer(true, null)
    }
    answer(true, null)
  }

  /** A change as native code (source null) or another page makes it. */
  change(id: string, source: string | null = null): void {
    const payload = JSON.stringify({ store: id, state: this.stores[id], source })
    this.eventSlots.forEach((slot) => slot('store://change', payload))
  }

  patches(id: string): unknown[] {
    return this.calls.filter((c) => c.name === 'store.patch' && c.args.store === id).map((c) => c.args.state)
  }
}

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

let stores: StoresModule
let fake: FakeFacility

beforeEach(async () => {
  vi.resetModules()
  const bridge = await import('./bridge')
  stores = await import('./stores')
  fake = new FakeFacility()
  await bridge.initBridge(fake)
  const pinia = createPinia()
  pinia.use(stores.storePersistence)
  createApp({}).use(pinia)
  setActivePinia(pinia)
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

const useSelection = () =>
  defineStore('dataroomSelection', {
    state: () => ({ dataroomSelectionCompleted: false, deselectedDatarooms: [] as string[], scratch: 0 }),
    persist: { pick: ['dataroomSelectionCompleted', 'deselectedDatarooms'] },
  })()

describe('a store that opts in', () => {
  it('starts with the stored state and sends its persisted changes back at once', async () => {
    fake.stores.dataroomSelection = { deselectedDatarooms: ['a'], unrelated: 1 }
    const s = useSelection()
    await s.$start()
    expect(s.deselectedDatarooms).toEqual(['a'])
    expect(s.dataroomSelectionCompleted).toBe(false) // not stored: its initial value
    expect(fake.patches('dataroomSelection')).toEqual([]) // loading writes nothing back

    s.dataroomSelectionCompleted = true
    s.scratch = 5 // not picked
    s.deselectedDatarooms = ['a', 'b']
    await settle()
    expect(fake.patches('dataroomSelection')).toEqual([{ dataroomSelectionCompleted: true }, { deselectedDatarooms: ['a', 'b'] }])
    const patch = fake.calls.find((c) => c.name === 'store.patch')
    expect(patch?.args.client).toBe(stores.storeClientId)
    expect(fake.stores.dataroomSelection).toEqual({ dataroomSelectionCompleted: true, deselectedDatarooms: ['a', 'b'], unrelated: 1 })
  })

  it('a setup store is persisted under its own id or a given one', async () => {
    fake.stores.baseUrl = { value: 'https://server.example' }
    const useBaseUrl = defineStore(
      'baseUrlPage',
      () => ({ value: ref('') }),
      { persist: { store: 'baseUrl', autoStart: false } },
    )
    const s = useBaseUrl()
    await settle()
    expect(s.value).toBe('')
    expect(fake.calls).toEqual([])
    await s.$start()
    expect(s.value).toBe('https://server.example')
    expect(fake.calls.map((c) => c.args.store)).toEqual(['baseUrl'])
  })

  it('without autoStart nothing is loaded or sent until $start, and changes before it give way to the stored state', async () => {
    fake.stores.auth = { oAuthToken: { accessToken: 'stored' } }
    const useAuth = defineStore('auth', {
      state: () => ({ oAuthToken: null as null | { accessToken: string } }),
      persist: { autoStart: false },
    })
    const s = useAuth()
    s.oAuthToken = { accessToken: 'early' }
    await s.$save()
    await settle()
    expect(fake.calls).toEqual([])

    await Promise.all([s.$start(), s.$start()])
    expect(fake.calls.filter((c) => c.name === 'store.load')).toHaveLength(1)
    expect(s.oAuthToken).toEqual({ accessToken: 'stored' })
  })

  it('waits saveDelay after the last change, and $save sends at once', async () => {
    vi.useFakeTimers()
    const useAuth = defineStore('auth', {
      state: () => ({ oAuthToken: null as null | { accessToken: string } }),
      persist: { autoStart: false, saveDelay: 1000 },
    })
    const s = useAuth()
    await s.$start()
    s.oAuthToken = { accessToken: 'one' }
    await vi.advanceTimersByTimeAsync(600)
    s.oAuthToken = { accessToken: 'two' }
    await vi.advanceTimersByTimeAsync(999)
    expect(fake.patches('auth')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(fake.patches('auth')).toEqual([{ oAuthToken: { accessToken: 'two' } }])

    s.oAuthToken = null
    await s.$save()
    expect(fake.patches('auth')).toEqual([{ oAuthToken: { accessToken: 'two' } }, { oAuthToken: null }])
    await vi.advanceTimersByTimeAsync(5000)
    expect(fake.patches('auth')).toHaveLength(2) // the timer was cancelled
  })
})

describe('changes made elsewhere', () => {
  it('native changes reach the store without being sent back; its own echoes and other stores are ignored', async () => {
    const s = useSelection()
    await s.$start()

    fake.stores.dataroomSelection = { dataroomSelectionCompleted: true, deselectedDatarooms: ['x'] }
    fake.change('dataroomSelection')
    expect(s.dataroomSelectionCompleted).toBe(true)
    expect(s.deselectedDatarooms).toEqual(['x'])

    fake.stores.dataroomSelection = {} // a key the store lost takes its initial value
    fake.change('dataroomSelection', 'another-page')
    expect(s.dataroomSelectionCompleted).toBe(false)
    expect(s.deselectedDatarooms).toEqual([])

    fake.stores.dataroomSelection = { dataroomSelectionCompleted: true }
    fake.change('dataroomSelection', stores.storeClientId)
    fake.stores.other = { dataroomSelectionCompleted: true }
    fake.change('other')
    expect(s.dataroomSelectionCompleted).toBe(false)

    await settle()
    expect(fake.patches('dataroomSelection')).toEqual([])
  })

  it('a native change of one key keeps a local change of another key that is still waiting', async () => {
    vi.useFakeTimers()
    const useTwo = defineStore('two', { state: () => ({ a: 0, b: 0 }), persist: { saveDelay: 1000 } })
    const s = useTwo()
    await s.$start()
    s.a = 1
    fake.stores.two = { a: 0, b: 7 }
    fake.change('two')
    expect(s.$state).toEqual({ a: 1, b: 7 })
    await vi.advanceTimersByTimeAsync(1000)
    expect(fake.patches('two')).toEqual([{ a: 1 }])
  })
})

describe('failures', () => {
  it('a failed save is logged without the value and sent again with the next change', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const useAuth = defineStore('auth', { state: () => ({ oAuthToken: null as null | string }), persist: {} })
    const s = useAuth()
    await s.$start()
    fake.failNext = 'failed to save store auth: No space left on device'
    s.oAuthToken = 'tok-SECRET'
    await expect(s.$save()).resolves.toBeUndefined() // already sent by the change itself
    await settle()
    expect(errors).toHaveBeenCalledWith('Failed to save store auth: failed to save store auth: No space left on device')
    expect(errors.mock.calls.flat().join(' ')).not.toContain('tok-SECRET')

    await s.$save()
    expect(fake.patches('auth').at(-1)).toEqual({ oAuthToken: 'tok-SECRET' })
    expect(fake.stores.auth).toEqual({ oAuthToken: 'tok-SECRET' })
  })

  it('$save rejects with the facility error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const useAuth = defineStore('auth', { state: () => ({ t: 0 }), persist: { saveDelay: 1000 } })
    const s = useAuth()
    await s.$start()
    s.t = 1
    fake.failNext = 'disk full'
    await expect(s.$save()).rejects.toBe('disk full')
  })

  it('a failed start rejects, is logged for an automatic start, and can be tried again', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    fake.failNext = 'failed to load store user: Permission denied'
    fake.stores.user = { user: { uuid: 'u' } }
    const useUser = defineStore('user', { state: () => ({ user: null as null | { uuid: string } }), persist: {} })
    const s = useUser()
    await settle()
    expect(errors).toHaveBeenCalledWith('Failed to start store user: failed to load store user: Permission denied')
    expect(s.user).toBeNull()
    s.user = { uuid: 'local' }
    await settle()
    expect(fake.patches('user')).toEqual([]) // not started: nothing is written over the stored state

    await s.$start()
    expect(s.user).toEqual({ uuid: 'u' })
  })
})

describe('stores that do not opt in, and disposal', () => {
  it('a store without persist makes no calls', async () => {
    const usePlain = defineStore('connection', { state: () => ({ up: true }) })
    const s = usePlain()
    s.up = false
    await s.$start()
    await s.$save()
    await nextTick()
    expect(fake.calls).toEqual([])
  })

  it('a disposed store sends what was waiting and then stops', async () => {
    vi.useFakeTimers()
    const useTwo = defineStore('two', { state: () => ({ a: 0 }), persist: { saveDelay: 1000 } })
    const s = useTwo()
    await s.$start()
    s.a = 1
    s.$dispose()
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.patches('two')).toEqual([{ a: 1 }])
    s.a = 2
    fake.stores.two = { a: 9 }
    fake.change('two')
    await vi.advanceTimersByTimeAsync(5000)
    expect(s.a).toBe(2)
    expect(fake.patches('two')).toHaveLength(1)
  })
})

describe('storeFacility', () => {
  it('names each operation and its arguments', async () => {
    const f = stores.storeFacility
    const client = stores.storeClientId
    const cases: Array<[() => Promise<unknown>, Call]> = [
      [() => f.load('auth'), { name: 'store.load', args: { store: 'auth' } }],
      [() => f.get('auth', 'oAuthToken'), { name: 'store.get', args: { store: 'auth', key: 'oAuthToken' } }],
      [() => f.has('auth', 'k'), { name: 'store.has', args: { store: 'auth', key: 'k' } }],
      [() => f.keys('auth'), { name: 'store.keys', args: { store: 'auth' } }],
      [() => f.set('auth', 'k', undefined), { name: 'store.set', args: { store: 'auth', key: 'k', value: null, client } }],
      [() => f.delete('auth', 'k'), { name: 'store.delete', args: { store: 'auth', key: 'k', client } }],
      [() => f.clear('auth'), { name: 'store.clear', args: { store: 'auth', client } }],
      [() => f.patch('auth', { a: 1 }), { name: 'store.patch', args: { store: 'auth', state: { a: 1 }, client } }],
      [() => f.destroy('auth'), { name: 'store.destroy', args: { store: 'auth', client } }],
      [() => f.save('auth'), { name: 'store.save', args: { store: 'auth' } }],
      [() => f.saveAll(), { name: 'store.save_all', args: {} }],
      [() => f.storeIds(), { name: 'store.get_store_ids', args: {} }],
    ]
    for (const [run, expected] of cases) {
      fake.calls = []
      await run()
      expect(fake.calls).toEqual([expected])
    }
  })

  it('onChange hands over the payload', async () => {
    const seen: unknown[] = []
    const stop = await stores.storeFacility.onChange((change) => seen.push(change))
    fake.stores.proxy = { url: '' }
    fake.change('proxy')
    stop()
    fake.change('proxy')
    expect(seen).toEqual([{ store: 'proxy', state: { url: '' }, source: null }])
  })
})
