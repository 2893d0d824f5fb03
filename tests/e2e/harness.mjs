// Starts the built program in a private home, drives its page over the remote
// debugging port, and looks at its X11 window. Optionally with the server
// stand-in, and with the test browser (browser/xdg-open) as the desktop's
// browser: Qt opens web addresses with the first xdg-open on PATH (BROWSER is
// read only when there is none).
import { spawn, execFile, execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { chmod, lstat, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises'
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
  // VBD_PROGRAM: a program built elsewhere than the build folder.
  return process.env.VBD_PROGRAM || path.join(buildDir(), 'vaultbays-drive')
}

/** The folder of the test browser: its xdg-open is what the program finds first on PATH. */
export const BROWSER_DIR = path.join(here, 'browser')
export const DEMO_FIXTURE = path.join(here, '../fake-server/fixtures/demo.json')
/** The synchronisation folder below the home folder. */
export const SYNC_FOLDER_NAME = 'Vaultbays Drive'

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

function programEnv(dirs, extra, { browser = false } = {}) {
  const systemPath = process.env.PATH ?? '/usr/bin:/bin'
  const env = {
    PATH: browser ? `${BROWSER_DIR}:${systemPath}` : systemPath,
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
// Their mounts below the private folders go too, or the folders could never be removed.
const running = new Set()
const privateRoots = new Set()
process.on('exit', () => {
  for (const proc of running) killGroup(proc, 'SIGKILL')
  for (const root of privateRoots) unmountBelowSync(root)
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

// ---- mounts below the private folders ---------------------------------------

/** Mount points below `root`, deepest first, from the kernel's table (its \040-style escapes undone). */
export function mountsBelow(root, mountinfo = null) {
  let table = mountinfo
  if (table === null) {
    try {
      table = readFileSync('/proc/self/mountinfo', 'utf8')
    } catch {
      return []
    }
  }
  const prefix = root.endsWith('/') ? root : `${root}/`
  const points = []
  for (const line of table.split('\n')) {
    const field = line.split(' ')[4]
    if (!field) continue
    const point = field.replace(/\\([0-7]{3})/g, (m, octal) => String.fromCharCode(parseInt(octal, 8)))
    if (point === root || point.startsWith(prefix)) points.push(point)
  }
  return points.sort((a, b) => b.length - a.length)
}

/** Unmounts what is mounted below `root`, the deepest first (a mount inside another one). */
export function unmountBelowSync(root) {
  for (const point of mountsBelow(root).sort((a, b) => b.length - a.length)) {
    try {
      execFileSync('fusermount3', ['-u', '-z', point], { stdio: 'ignore', timeout: 5_000 })
    } catch {
      try {
        execFileSync('umount', ['-l', point], { stdio: 'ignore', timeout: 5_000 })
      } catch {
        // Nothing more can be done here; the report of the test shows the folder.
      }
    }
  }
}

// ---- the server stand-in ----------------------------------------------------

function isStartedServer(server) {
  return typeof server?.url === 'string' && typeof server?.stop === 'function' && server.control
}

/** The fixture's first user, as the test browser's sign-in; null when unknown. */
function fixtureUser(fixture) {
  let value = fixture
  if (typeof value === 'string') {
    try {
      value = JSON.parse(readFileSync(value, 'utf8'))
    } catch {
      return null
    }
  }
  const user = value?.users?.[0]
  if (!user?.username) return null
  return { username: user.username, password: user.password ?? user.username }
}

/**
 * `server`: true (the demo fixture), options of startFakeServer ({ fixture, … }), or a server
 * already started, which the caller keeps and stops. Answers { server, owned, signIn }.
 */
async function serverFor(server, signIn) {
  if (!server) return { server: null, owned: false, signIn: signIn ?? null }
  if (isStartedServer(server)) return { server, owned: false, signIn: signIn ?? null }
  const options = server === true ? { fixture: DEMO_FIXTURE } : { fixture: DEMO_FIXTURE, ...server }
  const { startFakeServer } = await import('../fake-server/dist/index.js')
  return { server: await startFakeServer(options), owned: true, signIn: signIn ?? fixtureUser(options.fixture) }
}

/** The machine-wide configuration that names the server: what an administrator installs. */
async function writeMachineConfig(dirs, url) {
  const etc = path.join(dirs.root, 'etc')
  await mkdir(path.join(etc, 'tavex'), { recursive: true })
  await writeFile(path.join(etc, 'tavex', 'Vaultbays Drive.conf'), `ServerURL=${url}\n`)
  return etc
}

// ---- the test browser's log -------------------------------------------------

/** The test browser's steps: one object a line (see browser/xdg-open). */
export function parseBrowserLog(text) {
  return text
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line))
}

/** Browser runs that have not ended are told to stop; each stops the handler it started. */
function stopBrowsers(logFile) {
  let steps
  try {
    steps = parseBrowserLog(readFileSync(logFile, 'utf8'))
  } catch {
    return
  }
  const ended = new Set(steps.filter((s) => s.step === 'end').map((s) => s.pid))
  for (const pid of new Set(steps.filter((s) => s.step === 'open').map((s) => s.pid))) {
    if (ended.has(pid)) continue
    try {
      process.kill(pid, 'SIGTERM')
    } catch {
      // Already gone.
    }
  }
}

/**
 * Starts the program with a private home and its page reachable over the remote debugging port.
 * Resolves once the page's bridge is connected.
 *
 * - `server`: also start the server stand-in (true: the demo fixture; or startFakeServer's options),
 *   or use one already started. Its address goes into the machine-wide configuration file and its
 *   CA becomes the program's extra trusted authority.
 * - `browser` (default true): the test browser is the program's xdg-open; it signs in as
 *   `signIn` ({ username, password, action? }; the fixture's first user unless given).
 *
 * - `dirs`: the private folders of an earlier program (its `dirs`, kept with `keepDirs`): a restart
 *   of the same user, with its stores, database and synchronisation folder.
 *
 * stop() always ends the program, unmounts what is mounted below its home (the synchronisation
 * folder) and stops a server it started; it removes the private folders unless `keepDirs` is set.
 */
export async function startProgram({
  args = [],
  env = {},
  name = 'program',
  server = null,
  browser = true,
  signIn,
  dirs: shared = null,
  keepDirs = false,
} = {}) {
  const dirs = shared ?? (await makeDirs())
  privateRoots.add(dirs.root)
  const browserLogPath = path.join(dirs.root, 'browser.log')
  const syncFolder = path.join(dirs.home, SYNC_FOLDER_NAME)
  let stand = { server: null, owned: false, signIn: null }
  let proc = null
  let output = null
  let exited = null
  let browserApp = null
  let stopped = null

  const stop = () => {
    stopped ??= (async () => {
      if (browserApp) await browserApp.disconnect().catch(() => {})
      let result = { code: proc?.exitCode ?? null, signal: proc?.signalCode ?? null }
      // No pid: it never started, and no exit event may ever come.
      if (proc && proc.pid !== undefined && proc.exitCode === null && proc.signalCode === null) {
        killGroup(proc, 'SIGTERM')
        result = await withTimeout(exited, STOP_TIMEOUT_MS)
        if (!result) {
          // A program stuck in its own file system gets out once the mount is gone.
          unmountBelowSync(dirs.root)
          killGroup(proc, 'SIGKILL')
          result = { ...(await exited), killed: true }
        }
      }
      result.mounted = mountsBelow(dirs.root)
      unmountBelowSync(dirs.root)
      stopBrowsers(browserLogPath)
      if (stand.owned) await stand.server.stop().catch(() => {})
      if (output) await saveLog(name, output.text())
      if (existsSync(browserLogPath)) await saveLog(`${name}.browser`, readFileSync(browserLogPath, 'utf8'))
      if (!keepDirs) {
        await rm(dirs.root, { recursive: true, force: true }).catch(() => {})
        privateRoots.delete(dirs.root)
      }
      return result
    })()
    return stopped
  }

  try {
    stand = await serverFor(server, signIn)
    const port = await freePort()
    const serverEnv = {}
    if (stand.server) {
      serverEnv.XDG_CONFIG_DIRS = await writeMachineConfig(dirs, stand.server.url)
      serverEnv.VAULTBAYS_DRIVE_EXTRA_CA_FILE = stand.server.caFile
    }
    const browserEnv = {}
    if (browser) {
      // Checked out without its mode, the test browser would not be found as a program.
      await chmod(path.join(BROWSER_DIR, 'xdg-open'), 0o755)
      browserEnv.VBD_TEST_BROWSER_LOG = browserLogPath
      if (stand.signIn) {
        browserEnv.VBD_TEST_BROWSER_USER = stand.signIn.username
        browserEnv.VBD_TEST_BROWSER_PASSWORD = stand.signIn.password
        if (stand.signIn.action) browserEnv.VBD_TEST_BROWSER_ACTION = stand.signIn.action
      }
    }
    proc = spawn(programPath(), args, {
      env: programEnv(
        dirs,
        { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...serverEnv, ...browserEnv, ...env },
        { browser },
      ),
      cwd: dirs.home,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    })
    running.add(proc)
    output = recordOutput(proc)
    exited = exitOf(proc)
    exited.then(() => running.delete(proc))
    let spawnError = null
    proc.on('error', (err) => {
      spawnError = err
    })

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
    browserApp = await puppeteer.connect({ browserURL, defaultViewport: null, protocolTimeout: START_TIMEOUT_MS })
    const target = await browserApp.waitForTarget((t) => t.type() === 'page' && t.url().startsWith(APP_URL), {
      timeout: START_TIMEOUT_MS,
    })
    const page = await target.page()
    await page.waitForFunction(() => Boolean(window.__vaultbaysBridge), { timeout: START_TIMEOUT_MS })

    return {
      proc,
      page,
      browser: browserApp,
      dirs,
      port,
      exited,
      server: stand.server,
      syncFolder,
      browserLogPath,
      /** The test browser's steps so far. */
      browserLog: async () => (existsSync(browserLogPath) ? parseBrowserLog(await readFile(browserLogPath, 'utf8')) : []),
      /** Everything the test browser wrote: its log and the output of the handlers it started. */
      browserFiles: async () => {
        const files = {}
        for (const entry of await readdir(dirs.root)) {
          if (entry.startsWith('browser.log')) files[entry] = await readFile(path.join(dirs.root, entry), 'utf8')
        }
        return files
      },
      invoke: (command, commandArgs) => invokeIn(page, command, commandArgs),
      logs: () => ({ stdout: output.stdout, stderr: output.stderr, text: output.text() }),
      stop,
    }
  } catch (err) {
    await stop()
    const log = output?.text() ?? ''
    process.stderr.write(`--- ${name} failed to start: ${err.message}\n--- its output:\n${log}\n--- end\n`)
    throw new Error(`${name} failed to start: ${err.message}\n${log}`)
  }
}

/** Rows of a SELECT on the program's node database, through the page's SQL facility. */
export async function sql(program, query, values = []) {
  const url = await program.invoke('get_database_url')
  if (!url.ok) throw new Error(`get_database_url failed: ${url.error}`)
  const answer = await program.invoke('sql.select', { db: url.value, query, values })
  if (!answer.ok) throw new Error(`sql.select failed: ${answer.error}`)
  return answer.value
}

/**
 * Signs `username` in as a finished sign-in leaves it: a token of the server stand-in
 * in the store `auth` and a completed data-room selection of every room but the ids
 * in `deselected`.
 */
export async function storeSignIn(program, server, username = 'demo', { deselected = [] } = {}) {
  const token = server.control.createToken(username)
  const stored = {
    accessToken: token.access_token,
    refreshToken: token.refresh_token ?? null,
    expiresAt: Date.now() + (token.expires_in ?? 3600) * 1000,
  }
  for (const [store, key, value] of [
    ['auth', 'oAuthToken', stored],
    ['dataroomSelection', 'dataroomSelectionCompleted', true],
    ['dataroomSelection', 'deselectedDatarooms', deselected],
  ]) {
    const set = await invokeIn(program.page, 'store.set', { store, key, value })
    if (!set.ok) throw new Error(`store.set ${store}.${key}: ${set.error}`)
  }
}

/**
 * Opens the main page signed in (storeSignIn). The stores are set only once the start screen has
 * settled without a token, then the page is reloaded: set earlier, the first page could take them
 * up during its start, go on to the main page and start the engine itself, and the reload would
 * meet an engine already running. A program that keeps a session (a restart with its `dirs`)
 * goes on to the main page by itself and is left to it.
 */
export async function openSignedIn(program, server, username = 'demo', options = {}) {
  const { page } = program
  const settled = await page.waitForSelector('[data-testid="sign-in-button"], [data-testid="main-page"]', { timeout: START_TIMEOUT_MS })
  const signedOut = await settled.evaluate((node) => node.matches('[data-testid="sign-in-button"]'))
  await settled.dispose()
  if (!signedOut) return
  await storeSignIn(program, server, username, options)
  await page.goto(new URL('/', APP_URL).href)
  await page.waitForFunction(() => Boolean(window.__vaultbaysBridge), { timeout: START_TIMEOUT_MS })
}

/**
 * Starts the synchronisation engine as the main page will once signed in with a
 * data-room selection (storeSignIn), then the page's `startSync` (through
 * window.__vaultbaysSync).
 */
export async function startSyncEngine(program, server, username = 'demo', options = {}) {
  await storeSignIn(program, server, username, options)
  // A signed-in page with a selection starts the engine from its main page; the console
  // entry starts it only where no screen did.
  const running = async () => (await invokeIn(program.page, 'cmd_is_sync_running')).value === true
  try {
    await waitFor(running, { timeoutMs: 8000, what: 'the engine started by the page' })
    return
  } catch {
    // Not started by a screen.
  }
  await program.page.waitForFunction(() => Boolean(window.__vaultbaysSync), { timeout: START_TIMEOUT_MS })
  const started = await program.page.evaluate(() => window.__vaultbaysSync.start())
  if (!started.ok) throw new Error(`the engine did not start: ${started.error}`)
}

/** Every path below `dir` ("/a", "/a/b.txt"), sorted by name within each folder, as the kernel shows them. */
export async function listTree(dir, prefix = '') {
  const out = []
  for (const name of (await readdir(dir)).sort()) {
    const rel = `${prefix}/${name}`
    out.push(rel)
    if ((await lstat(path.join(dir, name))).isDirectory()) out.push(...(await listTree(path.join(dir, name), rel)))
  }
  return out
}

/** Asks the program to quit (`cmd_quit_app`); answers its exit, or a text when it still runs after `ms`. */
export async function quitWithin(program, ms = 10_000) {
  // Not awaited: the program may be gone before it answers.
  await program.page
    .evaluate(() => {
      window.__vaultbaysBridge.invoke('cmd_quit_app', {}).catch(() => {})
    })
    .catch(() => {})
  return exitWithin(program, ms)
}

/** The program's exit, or a text when it still runs after `ms` (its timer cleared, so it keeps no test waiting). */
export async function exitWithin(program, ms) {
  return (await withTimeout(program.exited, ms)) ?? `still running after ${ms / 1000} s`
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

/**
 * A private D-Bus daemon (session configuration, so anything may own a name), for a test to
 * give the program as its session or system bus. `processes` started against it are ended by stop().
 */
export async function startPrivateBus() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'vbd-bus-'))
  const address = `unix:path=${path.join(dir, 'bus')}`
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${address}`], {
    stdio: 'ignore',
  })
  await waitFor(() => existsSync(path.join(dir, 'bus')), { timeoutMs: 5_000, what: 'the private bus' })
  const processes = [daemon]
  return {
    address,
    processes,
    async stop() {
      for (const p of processes.reverse()) {
        if (p.exitCode === null && p.signalCode === null) {
          p.kill('SIGTERM')
          await new Promise((resolve) => p.once('exit', resolve))
        }
      }
      await rm(dir, { recursive: true, force: true })
    },
  }
}

/**
 * A desktop notification service on the bus (python-dbusmock's notification daemon), which
 * logs every notification it is sent; ended with the bus. `notified(text)` waits for one whose
 * log line holds the text; `log()` is everything it was sent so far.
 */
export async function startNotificationDaemon(bus) {
  const logPath = path.join(path.dirname(bus.address.slice('unix:path='.length)), 'notifications.log')
  const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'
  const mock = spawn(python, ['-m', 'dbusmock', '--template', 'notification_daemon', '-l', logPath], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
    stdio: 'ignore',
  })
  bus.processes.push(mock)
  // The service reads body markup, so a body's text arrives escaped; compare the text a user sees.
  const unescape = (text) => text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&')
  const log = () => readFile(logPath, 'utf8').then(unescape, () => '')
  return {
    log,
    notified: (text, { timeoutMs = 15_000 } = {}) =>
      waitFor(async () => (await log()).includes(text), { timeoutMs, what: `the notification "${text}"` }),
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

/**
 * A desktop panel's tray host on the private bus (`trayhost.py`): the program's tray item
 * registers with it; `menu(label, 'read' | 'click')` answers whether the entry is enabled and
 * clicks it. Start it before the program; it ends with the bus.
 */
export async function startTrayHost(bus) {
  const script = path.join(here, 'trayhost.py')
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }
  const watcher = spawn(python(), [script, 'watch'], { env })
  bus.processes.push(watcher)
  const items = []
  let out = ''
  watcher.stdout.on('data', (chunk) => {
    out += chunk
    const lines = out.split('\n')
    out = lines.pop()
    for (const line of lines) if (line !== 'ready') items.push(line.split(' '))
  })
  await new Promise((resolve, reject) => {
    watcher.stdout.once('data', resolve)
    watcher.once('exit', (code) => reject(new Error(`the tray host ended (${code})`)))
  })
  return {
    items,
    menu: (label, action) =>
      new Promise((resolve, reject) => {
        if (items.length === 0) return reject(new Error('no tray item has registered'))
        execFile(python(), [script, 'menu', ...items.at(-1), label, action], { env, timeout: 10_000 }, (err, stdout, stderr) =>
          err ? reject(new Error(`tray menu ${action} failed: ${stderr || err.message}`)) : resolve(stdout.trim() === 'true'),
        )
      }),
  }
}

/** The most connections open at once: of the server stand-in's request log: a client port counts from its first request's start to its last one's end. */
export function peakConnections(requests) {
  const spans = new Map()
  for (const r of requests) {
    if (r.clientPort == null) continue
    const end = r.startedAt + (r.durationMs ?? 0)
    const span = spans.get(r.clientPort)
    if (!span) spans.set(r.clientPort, { start: r.startedAt, end })
    else span.end = Math.max(span.end, end)
  }
  const marks = [...spans.values()].flatMap((s) => [[s.start, 1], [s.end, -1]]).sort((a, b) => a[0] - b[0] || a[1] - b[1])
  let open = 0
  let peak = 0
  for (const [, step] of marks) peak = Math.max(peak, (open += step))
  return peak
}

/** Whether the program's synchronisation folder is mounted. */
export const mounted = (program) => mountsBelow(program.dirs.root).includes(program.syncFolder)

/** The main page's header title, or '' while there is none. */
export const headerTitle = (page) => page.$eval('[data-testid="header-title"]', (t) => t.textContent.trim()).catch(() => '')

/** The rows of the uploads list that say they failed. */
export const failedRows = (page) =>
  page
    .$$eval('[data-testid="file-transfer-center-file"]', (rows) => rows.map((r) => r.textContent.replace(/\s+/g, ' ')).filter((t) => /failed/i.test(t)))
    .catch(() => [])
