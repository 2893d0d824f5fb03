// Log lines of the engine and the redaction of paths and names in them, the
// same as the native side writes (FNV-1a 64 over the UTF-8 bytes).

export interface Logger {
  error(message: string): void
  warn(message: string): void
  info(message: string): void
  debug(message: string): void
}

// The page's console output reaches the program's log.
let sink: Logger = console

export const log: Logger = {
  error: (m) => sink.error(m),
  warn: (m) => sink.warn(m),
  info: (m) => sink.info(m),
  debug: (m) => sink.debug(m),
}

/** Sends the engine's log lines elsewhere (tests, or the shell's logger once it exists). */
export function setLogger(logger: Logger): void {
  sink = logger
}

/** An error as log text: a DBError or Error as "<name>: <message>", anything else as text. */
export function errorText(err: unknown): string {
  return err instanceof Error ? `${err.name}: ${err.message}` : String(err)
}

const encoder = new TextEncoder()

function fnv1a64(text: string): string {
  let hash = 0xcbf29ce484222325n
  for (const byte of encoder.encode(text)) {
    hash ^= BigInt(byte)
    hash = (hash * 0x100000001b3n) & 0xffffffffffffffffn
  }
  return hash.toString(16).padStart(16, '0')
}

/** "path#<hash>(depth=<parts>)" over the path with '\' as '/' and '/' trimmed from both ends. */
export function redactPath(path: string): string {
  const text = path.replace(/\\/g, '/').replace(/^\/+|\/+$/g, '')
  if (text === '') return '<empty>'
  return `path#${fnv1a64(text)}(depth=${text.split('/').length})`
}

/** "name#<hash>", or "<empty>". */
export function redactName(name: string): string {
  return name === '' ? '<empty>' : `name#${fnv1a64(name)}`
}
