// The native side as the telemetry tests see it: the settings command and an
// HTTP facility that records every request and answers from a table.

export interface SentRequest {
  method: string
  url: string
  headers: Record<string, string>
  body: string
}

export interface NativeFake {
  settings: { dsn: string; app_name: string; app_version: string } | Error
  requests: SentRequest[]
  /** The answer body for a URL; `{}` by default. */
  answer: (url: string) => { status: number; body: string }
  invoke: (name: string, args?: unknown) => Promise<unknown>
}

const fromBase64 = (text: string) => new TextDecoder().decode(Uint8Array.from(atob(text), (c) => c.charCodeAt(0)))
const toBase64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)))

export function nativeFake(): NativeFake {
  let nextRid = 1
  const open = new Map<number, { url: string; body: string[] }>()
  const fake: NativeFake = {
    settings: { dsn: '', app_name: 'Vaultbays Drive', app_version: '1.2.0' },
    requests: [],
    answer: () => ({ status: 200, body: '{}' }),
    async invoke(name, args) {
      const a = (args ?? {}) as Record<string, unknown>
      switch (name) {
        case 'cmd_get_error_reporting_settings':
          if (fake.settings instanceof Error) throw fake.settings.message
          return fake.settings
        case 'http.fetch': {
          const rid = nextRid++
          const url = String(a.url)
          fake.requests.push({
            method: String(a.method),
            url,
            headers: (a.headers ?? {}) as Record<string, string>,
            body: typeof a.body === 'string' ? fromBase64(a.body) : '',
          })
          const answer = fake.answer(url)
          open.set(rid, { url, body: [answer.body] })
          // Sent at once: the call answers with the head.
          if (a.send) return { status: answer.status, statusText: 'OK', headers: [], url, rid }
          return rid
        }
        case 'http.fetch_send': {
          const rid = Number(a.rid)
          const request = open.get(rid)!
          return { status: fake.answer(request.url).status, statusText: 'OK', headers: [], url: request.url, rid }
        }
        case 'http.fetch_read_body': {
          const chunk = open.get(Number(a.rid))?.body.shift()
          return chunk === undefined ? { data: '', done: true } : { data: toBase64(chunk), done: false }
        }
        case 'http.fetch_cancel':
        case 'http.fetch_cancel_body':
          open.delete(Number(a.rid))
          return null
        default:
          throw `Command ${name} not found`
      }
    },
  }
  return fake
}

/** The items of a Sentry envelope: [item header, payload] pairs. */
export function envelopeItems(body: string): [Record<string, unknown>, Record<string, any>][] {
  const lines = body.split('\n').filter((l) => l !== '')
  const items: [Record<string, unknown>, Record<string, any>][] = []
  for (let i = 1; i + 1 < lines.length; i += 2) items.push([JSON.parse(lines[i]!), JSON.parse(lines[i + 1]!)])
  return items
}
