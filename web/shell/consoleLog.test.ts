import { afterEach, describe, expect, it, vi } from 'vitest'

const sent = vi.hoisted(() => ({ calls: [] as Array<Record<string, unknown>>, fail: false }))
vi.mock('./bridge', () => ({
  invoke: (name: string, args: Record<string, unknown>) => {
    sent.calls.push({ name, ...args })
    return sent.fail && args.level !== 1 ? Promise.reject('log facility gone') : Promise.resolve(null)
  },
}))

const { forwardConsoleLevels, forwardConsoleToLog, sourceFileFromStack } = await import('./consoleLog')

afterEach(() => {
  sent.calls = []
  sent.fail = false
})

function fakeConsole() {
  const seen: Array<[string, unknown[]]> = []
  const target = Object.fromEntries(
    (['debug', 'info', 'warn', 'error'] as const).map((level) => [level, (...args: unknown[]) => seen.push([level, args])]),
  ) as unknown as Console
  return { target, seen }
}

describe('sourceFileFromStack', () => {
  it.each([
    ['a path below /src/ without its query', 'Error\n    at f (app://localhost/src/shell/main.ts?t=123:10:5)', 'src/shell/main.ts'],
    ['the last line counts', 'Error\n    at g (app://localhost/src/a.ts:1:1)\n    at app://localhost/src/main/MainPage.vue:4:2', 'src/main/MainPage.vue'],
    ['a bundled file name', 'Error\n    at x (app://localhost/assets/index-4f2a.js:1:2345)', 'index-4f2a.js'],
    ['a file name with a query', 'Error\n    at app://localhost/assets/chunk.js?v=2:7:1', 'chunk.js'],
    ['no line and column', 'Error\n    at <anonymous>', undefined],
    ['no stack', undefined, undefined],
  ])('%s', (_, stack, expected) => {
    expect(sourceFileFromStack(stack)).toBe(expected)
  })
})

describe('console forwarding', () => {
  it('sends each level at its number with the joined line, then calls the console itself', async () => {
    const { target, seen } = fakeConsole()
    forwardConsoleLevels(target)
    target.error('failed:', { code: 7 }, 3, null)
    target.warn('w')
    target.info('i')
    target.debug('d', ['x'])
    await Promise.resolve()
    expect(sent.calls.map(({ name, level, message, location }) => ({ name, level, message, location }))).toEqual([
      { name: 'log.log', level: 1, message: 'failed: {"code":7} 3 null', location: 'console' },
      { name: 'log.log', level: 2, message: 'w', location: 'console' },
      { name: 'log.log', level: 3, message: 'i', location: 'console' },
      { name: 'log.log', level: 4, message: 'd ["x"]', location: 'console' },
    ])
    expect(seen).toEqual([
      ['error', ['failed:', { code: 7 }, 3, null]],
      ['warn', ['w']],
      ['info', ['i']],
      ['debug', ['d', ['x']]],
    ])
  })

  it('captures a stack, and names the source file, only for warnings and errors', () => {
    const { target } = fakeConsole()
    const stackOf = vi.fn(() => 'Error\n    at f (app://localhost/src/transfer/uploadHandler.ts:9:3)')
    const before = Error.prepareStackTrace
    Error.prepareStackTrace = stackOf
    try {
      forwardConsoleLevels(target)
      target.debug('d')
      target.info('i')
      expect(stackOf).not.toHaveBeenCalled()
      target.warn('w')
      target.error('e')
      expect(stackOf).toHaveBeenCalledTimes(2)
    } finally {
      Error.prepareStackTrace = before
    }
    expect(sent.calls.map(({ level, file }) => [level, file])).toEqual([
      [4, undefined],
      [3, undefined],
      [2, 'src/transfer/uploadHandler.ts'],
      [1, 'src/transfer/uploadHandler.ts'],
    ])
  })

  it('writes errors as their name and message and survives values without a JSON form', async () => {
    const { target } = fakeConsole()
    const circular: Record<string, unknown> = {}
    circular.self = circular
    forwardConsoleToLog('info', (message) => (sent.calls.push({ message }), Promise.resolve()), target)
    target.info(new TypeError('bad input'), circular, undefined)
    expect(sent.calls).toEqual([{ message: 'TypeError: bad input [object Object] undefined' }])
  })

  it('a failing log call is reported through the facility at error level, not the console', async () => {
    const { target, seen } = fakeConsole()
    sent.fail = true
    forwardConsoleLevels(target)
    target.warn('lost line')
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(sent.calls.map((c) => [c.level, c.message])).toEqual([
      [2, 'lost line'],
      [1, 'Failed to forward a console warn line to the log: log facility gone'],
    ])
    expect(seen).toEqual([['warn', ['lost line']]])
  })
})
