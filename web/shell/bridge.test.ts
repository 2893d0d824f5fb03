import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { NativeBridge, PayloadKind } from './bridge'

type BridgeModule = typeof import('./bridge')

interface SentCall {
  callId: number
  name: string
  kind: PayloadKind
  payload: string
  headersJson: string
}

class FakeBridge implements NativeBridge {
  sent: SentCall[] = []
  private answerSlots: Array<(callId: number, ok: boolean, json: string) => void> = []
  private eventSlots: Array<(name: string, payloadJson: string) => void> = []

  invoke(callId: number, name: string, kind: PayloadKind, payload: string, headersJson: string): void {
    this.sent.push({ callId, name, kind, payload, headersJson })
  }

  answered = { connect: (fn: (callId: number, ok: boolean, json: string) => void) => void this.answerSlots.push(fn) }
  nativeEvent = { connect: (fn: (name: string, payloadJson: string) => void) => void this.eventSlots.push(fn) }

  answer(callId: number, ok: boolean, json: string): void {
    for (const slot of this.answerSlots) slot(callId, ok, json)
  }

  emit(name: string, payloadJson: string): void {
    for (const slot of this.eventSlots) slot(name, payloadJson)
  }

  listened: Array<[string, boolean]> = []
  listening(name: string, on: boolean): void {
    this.listened.push([name, on])
  }

  lastCall(): SentCall {
    const call = this.sent.at(-1)
    if (!call) throw new Error('nothing was sent')
    return call
  }
}

// Lets awaited promise chains inside the bridge run before the test looks.
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

let bridge: BridgeModule
let fake: FakeBridge

beforeEach(async () => {
  vi.resetModules()
  bridge = await import('./bridge')
  fake = new FakeBridge()
})

afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  delete window.__vaultbaysBridge
})

describe('invoke', () => {
  beforeEach(() => bridge.initBridge(fake))

  it('sends increasing call ids with the JSON text of the arguments', async () => {
    void bridge.invoke('cmd_get_version')
    void bridge.invoke('store.load', { key: 'window', nested: { n: [1, 2] } })
    await settle()
    expect(fake.sent).toEqual([
      { callId: 1, name: 'cmd_get_version', kind: 'json', payload: '{}', headersJson: '{}' },
      { callId: 2, name: 'store.load', kind: 'json', payload: '{"key":"window","nested":{"n":[1,2]}}', headersJson: '{}' },
    ])
  })

  it('resolves each promise with its own answer, whatever the order of answers', async () => {
    const a = bridge.invoke<string>('a')
    const b = bridge.invoke<number>('b')
    const c = bridge.invoke<{ x: number[] }>('c')
    await settle()
    const [idA, idB, idC] = fake.sent.map((s) => s.callId)
    fake.answer(idC, true, '{"x":[3]}')
    fake.answer(idA, true, '"first"')
    await expect(c).resolves.toEqual({ x: [3] })
    await expect(a).resolves.toBe('first')
    fake.answer(idB, true, '2')
    await expect(b).resolves.toBe(2)
  })

  it.each([
    ['null', null],
    ['false', false],
    ['0', 0],
    ['""', ''],
    ['[1,"two",{"three":3}]', [1, 'two', { three: 3 }]],
  ])('resolves with the parsed value of %s', async (json, value) => {
    const result = bridge.invoke('x')
    await settle()
    fake.answer(fake.lastCall().callId, true, json)
    await expect(result).resolves.toEqual(value)
  })

  it.each([
    ['"Command cmd_Start_sync not found"', 'Command cmd_Start_sync not found'],
    ['"Command store.load not allowed by ACL"', 'Command store.load not allowed by ACL'],
    ['""', ''],
    ['{"code":404,"message":"gone"}', '{"code":404,"message":"gone"}'],
    ['null', 'null'],
    ['not json', 'not json'],
  ])('rejects an error answer %s with exactly %j', async (json, reason) => {
    const result = bridge.invoke('cmd_Start_sync')
    await settle()
    fake.answer(fake.lastCall().callId, false, json)
    await expect(result).rejects.toBe(reason)
  })

  it('rejects with an Error naming the command when a success answer is not JSON', async () => {
    const result = bridge.invoke('cmd_broken')
    await settle()
    fake.answer(fake.lastCall().callId, true, '{oops')
    await expect(result).rejects.toThrow(/cmd_broken/)
  })

  it.each([
    [[], ''],
    [[0], 'AA=='],
    [[0, 1, 2, 250, 255], 'AAEC+v8='],
    [[104, 105, 33], 'aGkh'],
  ])('sends bytes %j as Base64 %j', async (bytes, base64) => {
    void bridge.invoke('file.write', new Uint8Array(bytes))
    await settle()
    expect(fake.lastCall()).toMatchObject({ kind: 'bytes', payload: base64 })
  })

  it('sends the keys beside a bytes payload as its headers, and none with a JSON payload', async () => {
    void bridge.invoke('cmd_put_file_data', new Uint8Array([1, 2]), { taskId: '7', position: 0, count: 2 })
    await settle()
    expect(fake.lastCall()).toMatchObject({ kind: 'bytes', payload: 'AQI=' })
    expect(JSON.parse(fake.lastCall().headersJson)).toEqual({ taskId: '7', position: 0, count: 2 })
    void bridge.invoke('store.load', { store: 'auth' }, { ignored: true })
    await settle()
    expect(fake.lastCall().headersJson).toBe('{}')
  })

  it('encodes a large byte payload without loss', async () => {
    const bytes = new Uint8Array(300_000).map((_, i) => (i * 7919) % 256)
    void bridge.invoke('file.write', bytes)
    await settle()
    const binary = atob(fake.lastCall().payload)
    expect(binary.length).toBe(bytes.length)
    // One comparison, not 300k: a deep-equal diff of this size is needlessly slow.
    expect(bytes.every((b, i) => binary.charCodeAt(i) === b)).toBe(true)
  })

  it('ignores answers for unknown or already answered call ids', async () => {
    const result = bridge.invoke<string>('a')
    await settle()
    const id = fake.lastCall().callId
    expect(() => fake.answer(id + 100, true, '"stray"')).not.toThrow()
    expect(() => fake.answer(id + 100, false, '"stray"')).not.toThrow()
    fake.answer(id, true, '"mine"')
    fake.answer(id, false, '"late duplicate"')
    await expect(result).resolves.toBe('mine')
  })

  it('settles a call the bridge answers before invoke returns', async () => {
    fake.invoke = (callId) => fake.answer(callId, true, '"sync"')
    await expect(bridge.invoke('instant')).resolves.toBe('sync')
  })
})

describe('start-up', () => {
  it('holds calls made before initBridge until the bridge is connected', async () => {
    const early = bridge.invoke<number>('cmd_early', { n: 1 })
    await settle()
    expect(fake.sent).toEqual([])

    await bridge.initBridge(fake)
    await settle()
    expect(fake.sent).toEqual([{ callId: 1, name: 'cmd_early', kind: 'json', payload: '{"n":1}', headersJson: '{}' }])
    fake.answer(1, true, '42')
    await expect(early).resolves.toBe(42)
  })

  it('exposes invoke and listen on window only once connected', async () => {
    expect(window.__vaultbaysBridge).toBeUndefined()
    await bridge.initBridge(fake)
    expect(window.__vaultbaysBridge).toEqual({ invoke: bridge.invoke, listen: bridge.listen })
  })

  it('connects through QWebChannel with qt.webChannelTransport and uses its bridge object', async () => {
    const transport = { send: vi.fn(), onmessage: null }
    const seen: unknown[] = []
    vi.stubGlobal('qt', { webChannelTransport: transport })
    vi.stubGlobal(
      'QWebChannel',
      class {
        objects = { bridge: fake }
        constructor(t: unknown, ready: (channel: { objects: Record<string, unknown> }) => void) {
          seen.push(t)
          setTimeout(() => ready(this), 0)
        }
      },
    )
    const call = bridge.invoke<string>('cmd_ping')
    await bridge.initBridge()
    expect(seen).toEqual([transport])
    await settle()
    fake.answer(fake.lastCall().callId, true, '"pong"')
    await expect(call).resolves.toBe('pong')
  })

  it('fails without the qt global, and so do the calls waiting for it', async () => {
    const waiting = bridge.invoke('cmd_early')
    await expect(bridge.initBridge()).rejects.toThrow(/webChannelTransport/)
    await expect(waiting).rejects.toThrow(/webChannelTransport/)
    await expect(bridge.invoke('cmd_later')).rejects.toThrow(/webChannelTransport/)
    expect(window.__vaultbaysBridge).toBeUndefined()
  })

  it('fails when the channel publishes no bridge object', async () => {
    vi.stubGlobal('qt', { webChannelTransport: { send: vi.fn(), onmessage: null } })
    vi.stubGlobal(
      'QWebChannel',
      class {
        objects = {}
        constructor(_t: unknown, ready: (channel: { objects: Record<string, unknown> }) => void) {
          ready(this)
        }
      },
    )
    await expect(bridge.initBridge()).rejects.toThrow(/bridge/)
  })
})

describe('listen', () => {
  beforeEach(() => bridge.initBridge(fake))

  it('delivers parsed payloads of that event only, until unlistened', async () => {
    const progress = vi.fn()
    const other = vi.fn()
    const stop = await bridge.listen('sync.progress', progress)
    await bridge.listen('sync.done', other)

    fake.emit('sync.progress', '{"done":3,"total":10}')
    fake.emit('sync.progress', 'null')
    expect(progress.mock.calls).toEqual([
      [{ event: 'sync.progress', payload: { done: 3, total: 10 } }],
      [{ event: 'sync.progress', payload: null }],
    ])
    expect(other).not.toHaveBeenCalled()

    stop()
    fake.emit('sync.progress', '1')
    fake.emit('sync.done', '"ok"')
    expect(progress).toHaveBeenCalledTimes(2)
    expect(other).toHaveBeenCalledWith({ event: 'sync.done', payload: 'ok' })
  })

  it('tells the native side when the first handler of a name comes and the last one goes', async () => {
    const first = await bridge.listen('file_system_events', () => {})
    const second = await bridge.listen('file_system_events', () => {})
    await settle()
    expect(fake.listened).toEqual([['file_system_events', true]])
    first()
    await settle()
    expect(fake.listened).toEqual([['file_system_events', true]])
    second()
    await settle()
    expect(fake.listened).toEqual([
      ['file_system_events', true],
      ['file_system_events', false],
    ])
  })

  it('unlisten removes only its own registration', async () => {
    const shared = vi.fn()
    const kept = vi.fn()
    const stopFirst = await bridge.listen('tick', shared)
    await bridge.listen('tick', shared)
    await bridge.listen('tick', kept)

    stopFirst()
    stopFirst()
    fake.emit('tick', '1')
    expect(shared).toHaveBeenCalledTimes(1)
    expect(kept).toHaveBeenCalledTimes(1)
  })

  it('keeps delivering to the other handlers when one throws or rejects', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    const after = vi.fn()
    await bridge.listen('tick', () => {
      throw new Error('boom')
    })
    await bridge.listen('tick', () => Promise.reject(new Error('async boom')))
    await bridge.listen('tick', after)

    expect(() => fake.emit('tick', '7')).not.toThrow()
    expect(after).toHaveBeenCalledWith({ event: 'tick', payload: 7 })
    await settle()
    const errors = logged.mock.calls.map((args) => args.find((a) => a instanceof Error)?.message)
    expect(errors).toEqual(['boom', 'async boom'])
  })

  it('applies listens and unlistens made during delivery from the next event on', async () => {
    const late = vi.fn()
    const second = vi.fn()
    const stop = await bridge.listen('tick', () => {
      stop()
      void bridge.listen('tick', late)
    })
    await bridge.listen('tick', second)
    fake.emit('tick', '1')
    expect(late).not.toHaveBeenCalled()
    fake.emit('tick', '2')
    expect(second).toHaveBeenCalledTimes(2)
    expect(late.mock.calls).toEqual([[{ event: 'tick', payload: 2 }]])
  })

  it('logs and drops an event whose payload is not JSON', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    const handler = vi.fn()
    await bridge.listen('tick', handler)
    fake.emit('tick', '{broken')
    expect(handler).not.toHaveBeenCalled()
    expect(logged).toHaveBeenCalledOnce()
  })
})
