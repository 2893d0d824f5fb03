// Starts the built program in a private home, drives its page over the remote
// debugging port, and looks at its X11 window.
import { spawn, execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import puppeteer from 'puppeteer-core'

export const WINDOW_TITLE = 'Tavex Vaultbays Drive'
export const APP_URL = 'app://localhost/'

const here = path.dirname(fileURLToPath(import.meta.url))
const START_TIMEOUT_MS = 30_000
const STOP_TIMEOUT_MS = 10_000

export function buildDir() {
  const dir = process.env.VBD_BUILD_DIR
  if (!dir) throw new Error('VBD_BUILD_DIR is not set (run the tests through scripts/e2e)')
  return dir
}

export function programPath() {
  return path.join(buildDir(), 'vaultbays-drive')
}

export function artifactsDir() {
  return process.env.VBD_ARTIFACTS || path.join(buildDir(), 'e2e-artifacts')
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

/** Polls check() until it returns a truthy value; throws with the last value or error otherwise. */
export async function waitFor(check, { timeoutMs = 10_000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs
  let last
  for (;;) {
    try {
      last = await check()
      if (last) return last
    } catch (err) {
      // Something that can no longer come right (the program died) ends the wait at once.
      if (err?.fatal) throw err
      last = err
    }
    if (Date.now() >= deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last)
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${detail})`)
    }
    await sleep(intervalMs)
  }
}

async function makeDirs() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'vbd-e2e-'))
  const dirs = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    state: path.join(root, 'state'),
    cache: path.join(root, 'cache'),
    runtime: path.join(root, 'runtime'),
  }
  for (const [name, dir] of Object.entries(dirs)) {
    if (name !== 'root') await mkdir(dir, { recursive: true })
  }
  // XDG requires the runtime folder to be private; Qt warns and may refuse otherwise.
  await chmod(dirs.runtime, 0o700)
  return dirs
}

function programEnv(dirs, extra) {
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_STATE_HOME: dirs.state,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
  }
  if (process.env.DISPLAY) env.DISPLAY = process.env.DISPLAY
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1'
  // undefined or null in extra removes a variable (e.g. DISPLAY).
  for (const [key, value] of Object.entries(extra)) {
    if (value === undefined || value === null) delete env[key]
    else env[key] = String(value)
  }
  return env
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer()
    server.unref()
    server.on('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

/** Output of a child process, kept in arrival order and per stream. */
function recordOutput(proc) {
  const chunks = []
  const out = { stdout: '', stderr: '' }
  for (const stream of ['stdout', 'stderr']) {
    proc[stream].setEncoding('utf8')
    proc[stream].on('data', (text) => {
      out[stream] += text
      chunks.push([stream, text])
    })
  }
  return {
    get stdout() {
      return out.stdout
    },
    get stderr() {
      return out.stderr
    },
    text() {
      return chunks.map(([stream, text]) => (stream === 'stderr' ? prefixLines(text, '[stderr] ') : text)).join('')
    },
  }
}

function prefixLines(text, prefix) {
  return text.replace(/^(?=.)/gm, prefix)
}

function exitOf(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) {
    return Promise.resolve({ code: proc.exitCode, signal: proc.signalCode })
  }
  return new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })))
}

function withTimeout(promise, ms) {
  let timer
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), ms)
  })
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer))
}

// Programs still running when this process ends (a crash, an interrupt) go with it.
const running = new Set()
process.on('exit', () => {
  for (const proc of running) killGroup(proc, 'SIGKILL')
})

function killGroup(proc, signal) {
  // The program runs in its own process group, so its web engine helpers go too.
  try {
    process.kill(-proc.pid, signal)
  } catch {
    try {
      proc.kill(signal)
    } catch {
      // Already gone.
    }
  }
}

/**
 * Starts the program with a private home and its page reachable over the remote debugging port.
 * Resolves once the page's bridge is connected.
 */
export async function startProgram({ args = [], env = {}, name = 'program' } = {}) {
  const dirs = await makeDirs()
  const port = await freePort()
  const proc = spawn(programPath(), args, {
    env: programEnv(dirs, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env }),
    cwd: dirs.home,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  })
  running.add(proc)
  const output = recordOutput(proc)
  const exited = exitOf(proc)
  exited.then(() => running.delete(proc))
  let spawnError = null
  proc.on('error', (err) => {
    spawnError = err
  })

  let browser = null
  let stopped = null

  const stop = () => {
    stopped ??= (async () => {
      if (browser) await browser.disconnect().catch(() => {})
      let result = { code: proc.exitCode, signal: proc.signalCode }
      // No pid: it never started, and no exit event may ever come.
      if (proc.pid !== undefined && proc.exitCode === null && proc.signalCode === null) {
        killGroup(proc, 'SIGTERM')
        result = await withTimeout(exited, STOP_TIMEOUT_MS)
        if (!result) {
          killGroup(proc, 'SIGKILL')
          result = { ...(await exited), killed: true }
        }
      }
      await saveLog(name, output.text())
      await rm(dirs.root, { recursive: true, force: true })
      return result
    })()
    return stopped
  }

  try {
    const browserURL = `http://127.0.0.1:${port}`
    await waitFor(
      async () => {
        if (spawnError) throw Object.assign(spawnError, { fatal: true })
        if (proc.exitCode !== null || proc.signalCode !== null) {
          throw Object.assign(new Error(`the program exited early (${proc.exitCode ?? proc.signalCode})`), {
            fatal: true,
          })
        }
        const res = await fetch(`${browserURL}/json/version`)
        return res.ok
      },
      { timeoutMs: START_TIMEOUT_MS, intervalMs: 200, what: `${browserURL}/json/version` },
    )
    // null: keep the window's own size instead of puppeteer's default 800×600 override.
    browser = await puppeteer.connect({ browserURL, defaultViewport: null, protocolTimeout: START_TIMEOUT_MS })
    const target = await browser.waitForTarget((t) => t.type() === 'page' && t.url().startsWith(APP_URL), {
      timeout: START_TIMEOUT_MS,
    })
    const page = await target.page()
    await page.waitForFunction(() => Boolean(window.__vaultbaysBridge), { timeout: START_TIMEOUT_MS })

    return {
      proc,
      page,
      browser,
      dirs,
      port,
      exited,
      invoke: (command, commandArgs) => invokeIn(page, command, commandArgs),
      logs: () => ({ stdout: output.stdout, stderr: output.stderr, text: output.text() }),
      stop,
    }
  } catch (err) {
    await stop()
    const log = output.text()
    process.stderr.write(`--- ${name} failed to start: ${err.message}\n--- its output:\n${log}\n--- end\n`)
    throw new Error(`${name} failed to start: ${err.message}\n${log}`)
  }
}

/** Calls the page's bridge; the native error text comes back as { ok: false, error }. */
export function invokeIn(page, name, args) {
  return page.evaluate(
    async (name, args) => {
      try {
        return { ok: true, value: await window.__vaultbaysBridge.invoke(name, args) }
      } catch (err) {
        return { ok: false, error: typeof err === 'string' ? err : `non-string rejection: ${String(err)}` }
      }
    },
    name,
    args,
  )
}

async function saveLog(name, text) {
  try {
    await mkdir(artifactsDir(), { recursive: true })
    await writeFile(path.join(artifactsDir(), `${name}.log`), text)
  } catch {
    // A log we cannot save must not hide the test's own result.
  }
}

/** Runs the program to its end (console paths); rejects if it is still running after timeoutMs. */
export async function runProgramToExit(args = [], env = {}, { timeoutMs = 15_000, dirs: shared = null } = {}) {
  // `dirs` of a running program: a second start of the same user.
  const dirs = shared ?? (await makeDirs())
  try {
    const proc = spawn(programPath(), args, {
      env: programEnv(dirs, env),
      cwd: dirs.home,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    })
    running.add(proc)
    proc.once('exit', () => running.delete(proc))
    const output = recordOutput(proc)
    // 'close' rather than 'exit': it comes once the output pipes are drained too.
    const closed = new Promise((resolve, reject) => {
      proc.once('error', reject)
      proc.once('close', (code, signal) => resolve({ code, signal }))
    })
    const result = await withTimeout(closed, timeoutMs)
    if (!result) {
      killGroup(proc, 'SIGKILL')
      await closed
      throw new Error(`the program was still running after ${timeoutMs} ms; its output:\n${output.text()}`)
    }
    return { ...result, stdout: output.stdout, stderr: output.stderr }
  } finally {
    if (!shared) await rm(dirs.root, { recursive: true, force: true })
  }
}

// ---- the X11 window --------------------------------------------------------

function python() {
  // Debian's python3-xlib belongs to the system interpreter, which may not be first on PATH.
  if (process.env.VBD_PYTHON) return process.env.VBD_PYTHON
  return existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'
}

function x11win(...args) {
  return new Promise((resolve, reject) => {
    execFile(python(), [path.join(here, 'x11win.py'), ...args], { timeout: 10_000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`x11win.py ${args.join(' ')} failed: ${stderr || err.message}`))
      else resolve(stdout)
    })
  })
}

/** Every top-level window named `title`: { id, map_state, width, height, protocols, min_size, max_size }. */
export async function windowsNamed(title = WINDOW_TITLE) {
  return JSON.parse(await x11win('info', title))
}

/** The one top-level window named `title`; throws if there is none or several. */
export async function windowInfo(title = WINDOW_TITLE) {
  const found = await windowsNamed(title)
  if (found.length !== 1) throw new Error(`expected one window named "${title}", found ${found.length}`)
  return found[0]
}

/** Waits until the window's map state is `state` ("viewable", "unmapped", …). */
export function waitForMapState(state, { title = WINDOW_TITLE, timeoutMs = 10_000 } = {}) {
  return waitFor(async () => (await windowInfo(title)).map_state === state, {
    timeoutMs,
    what: `window "${title}" to be ${state}`,
  })
}

/** Sends the window manager's close request (WM_DELETE_WINDOW) to the window named `title`. */
export async function requestWindowClose(title = WINDOW_TITLE) {
  await x11win('close', title)
}
