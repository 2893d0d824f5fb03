// Test stand: the native store facility in memory, for the selection screen and the settings.

import { vi } from 'vitest'

export interface NativeCall {
  name: string
  args: Record<string, unknown>
}

export class FakeStores {
  stores: Record<string, Record<string, unknown>> = {}
  calls: NativeCall[] = []
  failPatch = false

  invoke = async (name: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ name, args })
    const id = args.store as string
    if (name === 'store.load') return { ...(this.stores[id] ?? {}) }
    if (name === 'store.patch') {
      if (this.failPatch) throw 'Store error: disk full'
      this.stores[id] = { ...(this.stores[id] ?? {}), ...(args.state as object) }
      return null
    }
    return null
  }

  commands(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args)
  }
}

export function bridgeMock(fake: () => FakeStores) {
  return {
    invoke: (name: string, args?: Record<string, unknown>) => fake().invoke(name, args),
    listen: vi.fn(async () => () => {}),
  }
}

export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0))
