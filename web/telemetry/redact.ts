// Paths and item names never leave the page in an error report: they become
// the same tokens the native log uses, so a report and a log line about one
// item can still be matched.

import { redactName, redactPath } from '../nodedb/log'

export { redactName, redactPath }

// `path`, `newPath`, `parent`, `targetFolder`, `dir` …; `name`, `newName`, `fileName` …
const PATH_KEY = /(?:^|[a-z_])(?:path|parent|folder|dir|directory)$/i
const NAME_KEY = /name$/i

function keyKind(key: string): 'path' | 'name' | null {
  return PATH_KEY.test(key) ? 'path' : NAME_KEY.test(key) ? 'name' : null
}

// Paths and names handed to breadcrumbs and reports recently: free texts
// (exception messages above all) often quote them, so each is replaced there too.
const KNOWN_LIMIT = 500
const known = new Map<string, string>()

function remember(value: string, token: string): void {
  // Very short values would replace fragments of ordinary words.
  if (value.length < 3) return
  known.delete(value)
  known.set(value, token)
  if (known.size > KNOWN_LIMIT) known.delete(known.keys().next().value as string)
  // A kit path is also quoted with "/" separators, and without its leading separator.
  const slashed = value.replace(/\\/g, '/')
  if (slashed !== value && !known.has(slashed)) remember(slashed, token)
}

/** Forgets every remembered path and name (tests; a new sign-in). */
export function forgetKnownValues(): void {
  known.clear()
}

// A URL's path is the server's business and kept; a local path starts with a
// separator (or a drive letter) after a blank, quote, bracket, "=" or ":" and
// runs to the next quote, bracket, ", ", token or line end, blanks included:
// too much hidden is better than a name shown.
const URL = /\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>]*/gi
const LOCAL_PATH = /(^|[\s"'`([{=:])((?:[A-Za-z]:)?[\\/](?![\\/\s])[^"'`)\]}\r\n]*?)(?=$|[\r\n"'`)\]}]|,\s|path#|name#)/g

/** A free text with every path in it, and every remembered path or name, replaced by its token. */
export function redactText(text: string): string {
  let out = text
  // Longest first, so that a path is not cut up by a name inside it.
  const values = [...known.keys()].sort((a, b) => b.length - a.length)
  for (const value of values) if (out.includes(value)) out = out.split(value).join(known.get(value)!)
  const urls: string[] = []
  out = out.replace(URL, (url) => `\u0000${urls.push(url) - 1}\u0000`)
  out = out.replace(LOCAL_PATH, (_m, lead: string, path: string) => {
    const trimmed = path.replace(/[\s.;]+$/, '')
    return `${lead}${redactPath(trimmed)}${path.slice(trimmed.length)}`
  })
  return out.replace(/\u0000(\d+)\u0000/g, (_m, i: string) => urls[Number(i)]!)
}

function redactEntry(key: string, value: unknown, depth: number): unknown {
  if (typeof value === 'string') {
    const kind = keyKind(key)
    if (kind === null) return redactText(value)
    const token = kind === 'path' ? redactPath(value) : redactName(value)
    remember(value, token)
    return token
  }
  if (Array.isArray(value)) return value.map((v) => redactEntry(key, v, depth + 1))
  if (value && typeof value === 'object' && !(value instanceof Date)) {
    if (depth > 6) return '[nested]'
    if (value instanceof Error) return redactText(`${value.name}: ${value.message}`)
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, redactEntry(k, v, depth + 1)]))
  }
  return value
}

/**
 * A record of details with its paths and names as tokens: values under keys
 * that name a path (`path`, `newPath`, `parent` …) or a name (`name`,
 * `newName`, `fileName` …) become tokens and are remembered for free texts;
 * every other text goes through `redactText`.
 */
export function redactData<T extends Record<string, unknown>>(data: T): Record<string, unknown> {
  // Keys first, so that the values they remember are known to the free texts beside them.
  for (const [k, v] of Object.entries(data)) if (typeof v === 'string' && keyKind(k)) redactEntry(k, v, 0)
  return redactEntry('', data, 0) as Record<string, unknown>
}
