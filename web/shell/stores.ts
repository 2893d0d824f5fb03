// The page's side of the native store facility: named key-value stores of JSON
// values that native code shares, persisted by the native side.
//
// `storeFacility` calls the facility's operations directly. `storePersistence`
// is the Pinia plugin that keeps a Pinia store in step with a native store:
//
//   const pinia = createPinia()
//   pinia.use(storePersistence)
//
//   // an options store, started by hand (e.g. during start-up), saved 1 s after a change
//   defineStore('auth', {
//     state: () => ({ oAuthToken: null as OAuth2Token | null }),
//     persist: { autoStart: false, saveDelay: 1000 },
//   })
//   await useAuthStore().$start()       // loads the stored state
//   await useAuthStore().$save()        // sends pending changes now
//
//   // a setup store writing only two of its keys, at once, started when first used
//   defineStore('dataroomSelection', () => { ... }, {
//     persist: { pick: ['dataroomSelectionCompleted', 'deselectedDatarooms'] },
//   })
//
// A started store loads the native store's state (keys the native store lacks
// keep their initial value), sends each change of its persisted keys back as
// "store.patch", and takes in changes that native code (or another page) makes
// while it runs. Changes made before `$start` are replaced by the stored state.
// Stores without `persist` are left alone; their `$start` and `$save` do nothing.

import type { PiniaPluginContext, StateTree } from 'pinia'
import { invoke, listen } from './bridge'

/** Native event of every store change; payload `StoreChange`. */
export const STORE_CHANGE_EVENT = 'store://change'

export type StoreState = Record<string, unknown>

export interface StoreChange {
  store: string
  /** Every key of the store after the change. */
  state: StoreState
  /** The `client` that made the change, or null for native code. */
  source: string | null
}

/** Names this page's changes, so that it can tell their events from others'. */
export const storeClientId = `page-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`

/** The facility's operations. Changes resolve once they are on disk. */
export const storeFacility = {
  load: (store: string) => invoke<StoreState>('store.load', { store }),
  get: <T>(store: string, key: string) => invoke<T>('store.get', { store, key }),
  has: (store: string, key: string) => invoke<boolean>('store.has', { store, key }),
  keys: (store: string) => invoke<string[]>('store.keys', { store }),
  set: (store: string, key: string, value: unknown) =>
    invoke<null>('store.set', { store, key, value: value ?? null, client: storeClientId }),
  /** Resolves with whether the key was there. */
  delete: (store: string, key: string) => invoke<boolean>('store.delete', { store, key, client: storeClientId }),
  clear: (store: string) => invoke<null>('store.clear', { store, client: storeClientId }),
  /** Sets the given keys; other keys stay. */
  patch: (store: string, state: StoreState) => invoke<null>('store.patch', { store, state, client: storeClientId }),
  /** Empties the store and removes its file. */
  destroy: (store: string) => invoke<null>('store.destroy', { store, client: storeClientId }),
  save: (store: string) => invoke<null>('store.save', { store }),
  saveAll: () => invoke<null>('store.save_all'),
  storeIds: () => invoke<string[]>('store.get_store_ids'),
  onChange: (handler: (change: StoreChange) => void) =>
    listen<StoreChange>(STORE_CHANGE_EVENT, ({ payload }) => handler(payload)),
}

export interface PersistOptions<S extends StateTree = StateTree> {
  /** The native store's id; the Pinia store's id by default. */
  store?: string
  /** The state keys that are persisted; all of them by default. */
  pick?: Array<keyof S & string>
  /** Milliseconds a change waits before it is sent (later changes restart the wait); 0 sends at once. */
  saveDelay?: number
  /** Start when the store is first used; true by default. */
  autoStart?: boolean
}

declare module 'pinia' {
  export interface DefineStoreOptionsBase<S extends StateTree, Store> {
    /** Persist this store through the native store facility. */
    persist?: PersistOptions<S>
  }

  export interface PiniaCustomProperties {
    /** Loads the stored state and starts persisting; repeated calls share the first start. */
    $start(): Promise<void>
    /** Sends the changes not yet sent, now. */
    $save(): Promise<void>
  }
}

const nothing = () => Promise.resolve()

// JSON text as the facility would store it; undefined is stored as null.
function textOf(value: unknown): string {
  return JSON.stringify(value === undefined ? null : value)
}

export function storePersistence({ store, options }: PiniaPluginContext) {
  const persist = options.persist
  if (!persist) return { $start: nothing, $save: nothing }

  const id = persist.store ?? store.$id
  const keys: string[] = persist.pick ?? Object.keys(store.$state)
  const delay = persist.saveDelay ?? 0
  const state = store.$state as StoreState
  const initial = new Map(keys.map((key) => [key, textOf(state[key])]))
  // What the native store holds for each key, as far as this page knows.
  const synced = new Map<string, string>()

  let starting: Promise<void> | null = null
  let started = false
  let applying = false
  let timer: ReturnType<typeof setTimeout> | undefined
  let stopListening: (() => void) | undefined
  let unsubscribe: (() => void) | undefined

  // Takes in the keys whose stored value changed; a local change not yet sent
  // to another key is kept.
  function apply(stored: StoreState): void {
    const changes: StoreState = {}
    for (const key of keys) {
      const text = key in stored ? textOf(stored[key]) : (initial.get(key) as string)
      if (text === synced.get(key)) continue
      synced.set(key, text)
      if (text !== textOf(state[key])) changes[key] = JSON.parse(text)
    }
    if (Object.keys(changes).length === 0) return
    applying = true
    try {
      store.$patch((s: StoreState) => Object.assign(s, changes))
    } finally {
      applying = false
    }
  }

  async function save(): Promise<void> {
    clearTimeout(timer)
    timer = undefined
    if (!started) return
    const changes: StoreState = {}
    const sent = new Map<string, { text: string; before: string | undefined }>()
    for (const key of keys) {
      const text = textOf(state[key])
      if (text === synced.get(key)) continue
      changes[key] = JSON.parse(text)
      sent.set(key, { text, before: synced.get(key) })
      // Counted as stored at once, so a second save does not send it again.
      synced.set(key, text)
    }
    if (sent.size === 0) return
    try {
      await storeFacility.patch(id, changes)
    } catch (err) {
      // Sent again with the next change or save.
      for (const [key, { text, before }] of sent) {
        if (synced.get(key) !== text) continue
        if (before === undefined) synced.delete(key)
        else synced.set(key, before)
      }
      // The facility's errors name the store, never a value.
      console.error(`Failed to save store ${id}: ${String(err)}`)
      throw err
    }
  }

  function schedule(): void {
    if (applying || !started) return
    if (delay > 0) {
      clearTimeout(timer)
      timer = setTimeout(() => void save().catch(() => {}), delay)
    } else {
      void save().catch(() => {})
    }
  }

  function start(): Promise<void> {
    starting ??= (async () => {
      const unlisten = await storeFacility.onChange((change) => {
        if (change.store === id && change.source !== storeClientId) apply(change.state ?? {})
      })
      try {
        apply(await storeFacility.load(id))
      } catch (err) {
        unlisten()
        starting = null
        throw err
      }
      stopListening = unlisten
      started = true
      unsubscribe = store.$subscribe(schedule, { detached: true, flush: 'sync' })
    })()
    return starting
  }

  const dispose = store.$dispose.bind(store)
  store.$dispose = () => {
    if (timer !== undefined) void save().catch(() => {})
    unsubscribe?.()
    stopListening?.()
    started = false
    dispose()
  }

  if (persist.autoStart ?? true) {
    start().catch((err: unknown) => console.error(`Failed to start store ${id}: ${String(err)}`))
  }
  return { $start: start, $save: save }
}
