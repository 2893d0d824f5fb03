// The page's console output goes into the program's log (the native logging
// facility); warnings and errors carry the source file of the outermost call.

import { invoke } from './bridge'

export type ConsoleLevel = 'debug' | 'info' | 'warn' | 'error'
export type LogFunction = (message: string, file?: string) => Promise<void>

// The facility's numbers: 1 error … 5 trace.
const LEVEL_NUMBERS: Record<ConsoleLevel, number> = { error: 1, warn: 2, info: 3, debug: 4 }

function send(level: number, message: string, file?: string): Promise<void> {
  return invoke<void>('log.log', { level, message, location: 'console', ...(file ? { file } : {}) })
}

/** The logging facility's function for a level. */
export function logFunction(level: ConsoleLevel): LogFunction {
  return (message, file) => send(LEVEL_NUMBERS[level], message, file)
}

const SRC_PATH = /\/src\/([^\s?)]+?)(?:\?[^\s:)]*)?:\d+:\d+/
const FILE_NAME = /([^\s/\\()@]+\.[A-Za-z0-9]+)(?:\?[^\s:)]*)?:\d+:\d+/

/** The source file named by the last line of a stack trace: a path below "/src/", else a file name. */
export function sourceFileFromStack(stack: string | undefined): string | undefined {
  const lines = (stack ?? '').split('\n').filter((line) => line.trim() !== '')
  const last = lines[lines.length - 1]
  if (!last) return undefined
  const below = SRC_PATH.exec(last)
  if (below) return `src/${below[1]}`.replace(/^\/+/, '')
  return FILE_NAME.exec(last)?.[1]
}

function lineOf(args: unknown[]): string {
  return args
    .map((arg) => {
      if (typeof arg === 'string') return arg
      // An error's JSON form is "{}": its name and message say more.
      if (arg instanceof Error) return `${arg.name}: ${arg.message}`
      try {
        return JSON.stringify(arg) ?? String(arg)
      } catch {
        return String(arg)
      }
    })
    .join(' ')
}

// Capturing a stack costs more than forwarding the line: the busy levels go without it.
const WITH_SOURCE_FILE: ReadonlySet<ConsoleLevel> = new Set(['warn', 'error'])

/** Replaces one console method: each call is also sent to `log`, without waiting. */
export function forwardConsoleToLog(level: ConsoleLevel, log: LogFunction, target: Console = console): void {
  const original = target[level].bind(target)
  const withFile = WITH_SOURCE_FILE.has(level)
  target[level] = (...args: unknown[]) => {
    const file = withFile ? sourceFileFromStack(new Error().stack) : undefined
    log(lineOf(args), file).catch((error: unknown) => {
      // Not through the console: that would come back here.
      send(LEVEL_NUMBERS.error, `Failed to forward a console ${level} line to the log: ${String(error)}`).catch(() => {})
    })
    original(...args)
  }
}

export function forwardConsoleLevels(target: Console = console): void {
  for (const level of ['debug', 'info', 'warn', 'error'] as const) forwardConsoleToLog(level, logFunction(level), target)
}
