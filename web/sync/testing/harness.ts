// Loads the engine afresh for one test: new module instances (queue, ledger,
// listeners, store) wired to the real modules around it as the page wires them,
// the page's real bridge over a FakeNative, and a Pinia with the store
// persistence of the shell.

import { vi } from 'vitest'
import { createApp } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './fakeNative'

export type SyncModule = typeof import('../index')

export interface LoadedEngine {
  native: FakeNative
  sync: SyncModule
}

/** `stores` carries persisted stores over from an earlier load, as a restart of the program would. */
export async function loadEngine(stores?: FakeNative['stores']): Promise<LoadedEngine> {
  vi.resetModules()
  const bridge = await import('../../shell/bridge')
  const shellStores = await import('../../shell/stores')
  const native = new FakeNative()
  if (stores) native.stores = stores
  await bridge.initBridge(native)
  const pinia = createPinia()
  pinia.use(shellStores.storePersistence)
  createApp({}).use(pinia)
  setActivePinia(pinia)
  // The program makes its message catalogue before the engine starts; notifications need it.
  await (await import('../../i18n')).createI18nInstance()
  const sync = await import('../index')
  // The page's own wiring of the modules around the core; tests replace parts with `configureEngine`.
  ;(await import('../../main/wiring')).wireEngine()
  return { native, sync }
}

/** Lets the bridge's answers and the handlers' promise chains run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

/** A promise with its resolve and reject at hand. */
export function deferred<T = void>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
