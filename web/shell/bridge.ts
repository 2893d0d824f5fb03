// Page side of the native bridge: one published channel object `bridge` carries
// requests (invoke → answered) and native events (nativeEvent).

import { toBase64 } from './base64'

export type PayloadKind = 'json' | 'bytes'

export interface BridgeSignal<Args extends unknown[]> {
  connect(handler: (...args: Args) => void): void
}

/** Shape of the channel's `bridge` object; tests pass a fake of it to initBridge. */
export interface NativeBridge {
  /** `headersJson`: beside a bytes payload, a JSON object with the command's other arguments; "{}" otherwise. */
  invoke(callId: number, name: string, kind: PayloadKind, payload: string, headersJson: string): void
  answered: BridgeSignal<[callId: number, ok: boolean, json: string]>
  nativeEvent: BridgeSignal<[name: string, payloadJson: string]>
  /** Tells the native side whether the page has a handler for the event `name`. */
  listening?(name: string, on: boolean): void
}

export interface BridgeEvent<T> {
  event: string
  payload: T
}

export type EventHandler<T> = (event: BridgeEvent<T>) => void | Promise<void>

interface PendingCall {
  name: string
  resolve(value: unknown): void
  reject(reason: unknown): void
}

interface Registration {
  handler: EventHandler<never>
}

let resolveReady!: (bridge: NativeBridge) => void
let rejectReady!: (reason: unknown) => void
const ready = new Promise<NativeBridge>((resolve, reject) => {
  resolveReady = resolve
  rejectReady = reject
})
// Nobody may be waiting yet when the connection fails; the failure still reaches initBridge's caller.
ready.catch(() => {})

let starting: Promise<void> | null = null
let lastCallId = 0
const pending = new Map<number, PendingCall>()
const listeners = new Map<string, Set<Registration>>()

/**
 * Connects to the native side. Without an argument it opens the page's QWebChannel;
 * a NativeBridge passed in is used as is. Repeated calls share the first attempt.
 */
export function initBridge(transport?: NativeBridge): Promise<void> {
  if (!starting) {
    const connecting = transport ? Promise.resolve(transport) : connectChannel()
    starting = connecting.then(
      (bridge) => {
        bridge.answered.connect(onAnswered)
        bridge.nativeEvent.connect(onNativeEvent)
        resolveReady(bridge)
        window.__vaultbaysBridge = { invoke, listen }
      },
      (reason: unknown) => {
        rejectReady(reason)
        throw reason
      },
    )
  }
  return starting
}

function connectChannel(): Promise<NativeBridge> {
  return new Promise((resolve, reject) => {
    const transport = globalThis.qt?.webChannelTransport
    const Channel = globalThis.QWebChannel
    if (!transport) {
      reject(new Error('no qt.webChannelTransport: the page is not running inside the native window'))
      return
    }
    if (!Channel) {
      reject(new Error('QWebChannel is not defined: /qwebchannel.js did not load'))
      return
    }
    new Channel(transport, (channel) => {
      const bridge = channel.objects.bridge as NativeBridge | undefined
      if (bridge) resolve(bridge)
      else reject(new Error('the web channel publishes no "bridge" object'))
    })
  })
}

/**
 * Calls a native command or facility operation. Resolves with the parsed answer;
 * rejects with the native error text. Bytes go as a bytes payload; `headers`
 * carries the command's other arguments beside them.
 */
export async function invoke<T>(
  name: string,
  args?: Record<string, unknown> | Uint8Array,
  headers?: Record<string, unknown>,
): Promise<T> {
  // Taken before waiting, so ids follow the order of the calls.
  const callId = ++lastCallId
  const [kind, payload]: [PayloadKind, string] =
    args instanceof Uint8Array ? ['bytes', toBase64(args)] : ['json', JSON.stringify(args ?? {})]
  const headersJson = args instanceof Uint8Array && headers ? JSON.stringify(headers) : '{}'
  const bridge = await ready
  return new Promise<T>((resolve, reject) => {
    // Registered before sending: a bridge may answer before invoke returns.
    pending.set(callId, { name, resolve: resolve as (value: unknown) => void, reject })
    try {
      bridge.invoke(callId, name, kind, payload, headersJson)
    } catch (err) {
      pending.delete(callId)
      reject(err)
    }
  })
}

/** Calls handler for every native event of that name until the returned function is called. */
export function listen<T>(event: string, handler: EventHandler<T>): Promise<() => void> {
  // Its own object, so the same function listened twice is removed one registration at a time.
  const registration: Registration = { handler: handler as EventHandler<never> }
  let set = listeners.get(event)
  if (!set) {
    set = new Set()
    listeners.set(event, set)
    // Native code does not count an event as delivered while no page listens for it.
    void ready.then((bridge) => bridge.listening?.(event, true)).catch(() => {})
  }
  set.add(registration)
  return Promise.resolve(() => {
    const current = listeners.get(event)
    if (!current) return
    current.delete(registration)
    if (current.size === 0) {
      listeners.delete(event)
      void ready.then((bridge) => bridge.listening?.(event, false)).catch(() => {})
    }
  })
}

function onAnswered(callId: number, ok: boolean, json: string): void {
  const call = pending.get(callId)
  // Answers to calls this page never made (or already settled) carry nothing for us.
  if (!call) return
  pending.delete(callId)
  let value: unknown
  try {
    value = JSON.parse(json)
  } catch {
    if (ok) call.reject(new Error(`${call.name}: answer is not JSON: ${json}`))
    else call.reject(json)
    return
  }
  if (ok) call.resolve(value)
  else call.reject(typeof value === 'string' ? value : json)
}

function onNativeEvent(name: string, payloadJson: string): void {
  const set = listeners.get(name)
  if (!set) return
  let payload: unknown
  try {
    payload = JSON.parse(payloadJson)
  } catch (err) {
    console.error(`bridge: event ${name} has a payload that is not JSON`, err)
    return
  }
  // A snapshot: handlers may unlisten (or listen) while the event is being delivered.
  for (const { handler } of [...set]) {
    try {
      const result = (handler as EventHandler<unknown>)({ event: name, payload })
      if (result && typeof result.then === 'function') {
        result.then(undefined, (err: unknown) => console.error(`bridge: handler for ${name} failed`, err))
      }
    } catch (err) {
      console.error(`bridge: handler for ${name} failed`, err)
    }
  }
}
