// Test stand for the sign-in: the page's real bridge over the engine's native
// fake (stores in memory), the URL opener, the dialog and the app icon served
// by it, a token endpoint behind a stubbed fetch, and the user record behind
// the HTTP facility (mock '../shell/http' in the test file).

import { vi } from 'vitest'
import { createApp } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from '../sync/testing/fakeNative'
import { initBridge } from '../shell/bridge'
import { storePersistence } from '../shell/stores'
import { useBaseUrlStore } from '../api/stores'
import { initHttpClient } from '../api/http'
import { createI18nInstance } from '../i18n'

export const BASE_URL = 'https://drive.example/app'

export interface TokenRequest {
  url: string
  headers: Record<string, string>
  form: URLSearchParams
}

/** 'hang': never answers, until the request's signal aborts it. */
type Answer = Response | Error | 'hang' | ((request: TokenRequest) => Response)

export const json = (body: unknown, status = 200, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json', ...headers } })

/** The token endpoint: queued answers first, then a fresh grant for every request. */
export class FakeTokenServer {
  requests: TokenRequest[] = []
  answers: Answer[] = []
  issued = 0
  expiresIn: number | undefined = 3600

  grant(): Response {
    this.issued++
    const body: Record<string, unknown> = { access_token: `at-${this.issued}`, token_type: 'Bearer', refresh_token: 'rt-1', scope: 'openid UI_USER' }
    if (this.expiresIn !== undefined) body.expires_in = this.expiresIn
    return json(body)
  }

  fetch = async (url: string, init: RequestInit): Promise<Response> => {
    const request = {
      url,
      headers: Object.fromEntries(Object.entries((init.headers ?? {}) as Record<string, string>).map(([k, v]) => [k.toLowerCase(), v])),
      form: new URLSearchParams(String(init.body ?? '')),
    }
    this.requests.push(request)
    const next = this.answers.shift()
    if (next instanceof Error) throw next
    if (next === 'hang') {
      return new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(init.signal?.reason)))
    }
    if (typeof next === 'function') return next(request)
    return next ?? this.grant()
  }
}

export interface Stand {
  native: FakeNative
  opened: string[]
  /** Answers of the next OK/Cancel questions ("Ok" or "Cancel"), in turn. */
  dialogAnswers: string[]
  questions: Array<Record<string, unknown>>
  tokens: FakeTokenServer
}

let native: FakeNative | null = null

/** A fresh stand: new Pinia, stores emptied, the bridge connected once per file. */
export async function setUpStand(): Promise<Stand> {
  // Node's environment (the PKCE digest needs Node's own ArrayBuffer): the bridge publishes itself on window.
  ;(globalThis as { window?: unknown }).window ??= globalThis
  native ??= new FakeNative()
  await initBridge(native)
  native.calls = []
  native.stores = { baseUrl: { value: BASE_URL } }
  const stand: Stand = { native, opened: [], dialogAnswers: [], questions: [], tokens: new FakeTokenServer() }
  native.attach(async (name, args) => {
    if (name === 'opener.open_url') return void stand.opened.push(args.url as string)
    if (name === 'dialog.message') {
      stand.questions.push(args)
      return stand.dialogAnswers.shift() ?? 'Cancel'
    }
    if (name === 'cmd_update_app_icon' || name === 'cmd_show_window') return null
    if (name === 'os.locale') return 'en-US'
    throw new Error(`Command ${name} not found`)
  })
  vi.stubGlobal('fetch', stand.tokens.fetch)
  const pinia = createPinia()
  pinia.use(storePersistence)
  createApp({}).use(pinia)
  setActivePinia(pinia)
  await createI18nInstance()
  await useBaseUrlStore().$start()
  initHttpClient(BASE_URL)
  return stand
}

// Not a timer, so that tests with fake timers can wait for the bridge too.
export const settle = () => new Promise<void>((resolve) => setImmediate(resolve))

export const USER = {
  uuid: 'u-1',
  pipId: 'pip-1',
  email: 'demo@example.com',
  username: 'demo',
  language: 'en',
  samlUser: false,
  enabled: true,
  pipEnabled: false,
  userGroup: ['g'],
  roleNames: ['ROLE_USER', 'ROLE_VAULTBAYS_DRIVE'],
}

/** Console lines of every level, for checks that no secret reaches a log. */
export function captureConsole(): { lines: string[]; restore(): void } {
  const lines: string[] = []
  const spies = (['debug', 'info', 'warn', 'error', 'log'] as const).map((level) =>
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void lines.push(args.map(String).join(' '))),
  )
  return { lines, restore: () => spies.forEach((s) => s.mockRestore()) }
}
