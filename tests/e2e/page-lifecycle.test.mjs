// The synchronisation outlives the window's page: the window's menu offers no
// navigation, and a page that is reloaded or whose renderer dies comes back and
// joins the running engine. What is done in the folder meanwhile (before, during
// and after the new page's start) reaches the server; never-opened folders list
// and unread files read. The real program, the real mount.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { copyFile, mkdir, readFile, readdir, rename, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { APP_URL, WINDOW_TITLE, artifactsDir, sleep, startProgram, waitFor, windowsNamed } from './harness.mjs'
import { serverEqualsDisk, sha256, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const here = path.dirname(fileURLToPath(import.meta.url))
const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'
const desk = (...args) => promisify(execFile)(PYTHON, [path.join(here, 'x11desk.py'), ...args], { timeout: 15_000 })

const USER = 'ann'
const ROOM = 'Lab'
// The kit's task time-out: a listing or read waiting for a page ends within it.
const REQUEST_BOUND_MS = 60_000
const SCENARIOS = ['reload', 'during', 'killed']
const text = (name, content) => ({ type: 'file', name, content })
const big = (tag) => Buffer.alloc(300_000, `${tag}-content `).toString()
const FIXTURE = {
  time: '2024-03-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: SCENARIOS.map((s) => ({
        type: 'folder',
        name: s,
        children: [
          { type: 'folder', name: 'Deep', children: [text('inside.txt', `inside ${s}\n`)] },
          text('unread.txt', big(s)),
          text('old.txt', `old ${s}\n`),
          text('gone.txt', `gone ${s}\n`),
          text('before-kill.txt', big(`kill-${s}`)),
        ],
      })),
    },
  ],
}

/** A read through the mount: its bytes, or its error code, and how long it took. */
async function timedRead(file) {
  const started = Date.now()
  try {
    return { bytes: await readFile(file), ms: Date.now() - started }
  } catch (error) {
    return { code: error.code, ms: Date.now() - started }
  }
}

describe('the page comes and goes; the synchronisation goes on', () => {
  let server
  let program
  const local = (...parts) => path.join(program.syncFolder, ROOM, ...parts)
  const shot = async (name) => {
    await mkdir(artifactsDir(), { recursive: true })
    await sleep(300)
    await desk('shot', path.join(artifactsDir(), `page-lifecycle-${name}.png`), WINDOW_TITLE)
  }

  // The page object of the window, found again after a crash if need be.
  async function appPage() {
    const target = await program.browser.waitForTarget((t) => t.type() === 'page' && t.url().startsWith(APP_URL), { timeout: 20_000 })
    return target.page()
  }

  async function mainPageRunning(page, what) {
    await page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
    const body = await page.evaluate(() => document.body.innerText)
    assert.ok(!body.includes('Start sync'), `${what}: the main page offers "Start sync":\n${body}`)
  }

  // What a user does in the folder while no page listens, or just after: each reaches the server.
  async function userChanges(scenario) {
    const dir = local(scenario)
    const listed = Date.now()
    const names = await readdir(path.join(dir, 'Deep'))
    assert.deepEqual(names.filter((n) => n !== '.directory' && n !== 'desktop.ini'), ['inside.txt'])
    assert.ok(Date.now() - listed < 10_000, `${scenario}: the never-opened folder listed after ${Date.now() - listed} ms`)
    const read = await timedRead(path.join(dir, 'unread.txt'))
    assert.equal(read.code, undefined, `${scenario}: the unread file failed: ${read.code}`)
    assert.equal(sha256(read.bytes), sha256(Buffer.from(big(scenario))))
    assert.ok(read.ms < 10_000, `${scenario}: the first read took ${read.ms} ms`)

    const source = path.join(program.dirs.root, `${scenario}-copy.bin`)
    await writeFile(source, Buffer.alloc(70_000, scenario))
    await copyFile(source, path.join(dir, 'copied.bin'))
    await rename(path.join(dir, 'old.txt'), path.join(dir, 'renamed.txt'))
    await mkdir(path.join(dir, 'Made'))
    await rm(path.join(dir, 'gone.txt'))
  }

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'page-lifecycle', server, browser: false })
    await signedInWithRoom(program, server, USER, ROOM)
    await mainPageRunning(program.page, 'at the start')
  })

  after(async () => {
    server?.control.restore()
    await program?.stop()
    await server?.stop()
  })

  it('a right-click in the window shows no Reload, Back or Forward', async () => {
    const before = (await desk('popups')).stdout
    await desk('click', WINDOW_TITLE, '3')
    await sleep(800)
    await shot('right-click')
    const popups = JSON.parse((await desk('popups')).stdout)
    assert.deepEqual(popups, JSON.parse(before), 'a menu opened on the page')
    // No key reloads the page either.
    const marker = await program.page.evaluate(() => (window.__pageLifecycleMarker = Math.random()))
    await desk('key', WINDOW_TITLE, 'F5')
    await sleep(1000)
    assert.equal(await program.page.evaluate(() => window.__pageLifecycleMarker), marker, 'a key reloaded the page')
  })

  it('a page reloaded while the engine runs joins it; what is done 1 s later reaches the server', async () => {
    const page = program.page
    // The page starts again from its start screen (a reload of the screen shown would skip the sign-in).
    const reloaded = page.reload({ waitUntil: 'domcontentloaded' }).catch(() => {})
    await sleep(1000)
    await userChanges('reload')
    await reloaded
    await mainPageRunning(page, 'after the reload')
    await serverEqualsDisk(server, ROOM, local(), 'after the reload', { timeoutMs: 60_000, intervalMs: 500, settleMs: 1000 })
  })

  it('what is done during the reload, before the new page started, reaches the server', async () => {
    const page = program.page
    // The new page's start waits on the server while the user goes on.
    const held = server.control.fault({ route: 'GET /api/2/config/profile', stall: { at: 'request', ms: 8000 }, times: 1 })
    const reloaded = page.reload({ waitUntil: 'domcontentloaded' }).catch(() => {})
    await waitFor(() => server.control.faults().some((f) => f.id === held.id && f.hits > 0), { timeoutMs: 15_000, what: 'the new page held at its start' })
    await userChanges('during')
    await reloaded
    await mainPageRunning(page, 'after the held reload')
    await serverEqualsDisk(server, ROOM, local(), 'during the reload', { timeoutMs: 60_000, intervalMs: 500, settleMs: 1000 })
  })

  it('a renderer killed with SIGKILL comes back within 15 s and joins the engine; a read made at the kill ends', async () => {
    // The web engine's renderers: forked by its zygote (whose command line they keep), in the program's process group.
    const engine = new Map()
    for (const entry of await readdir('/proc')) {
      if (!/^\d+$/.test(entry)) continue
      const cmdline = await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '')
      if (!cmdline.startsWith('/usr/lib/qt6/libexec/QtWebEngineProcess') && !cmdline.includes('QtWebEngineProcess\0')) continue
      const stat = (await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '')).replace(/^.*\) /, '').split(' ')
      if (Number(stat[2]) === program.proc.pid) engine.set(Number(entry), Number(stat[1]))
    }
    const renderers = [...engine].filter(([, parent]) => engine.has(parent)).map(([pid]) => pid)
    assert.ok(renderers.length > 0, 'no renderer process found')
    // A first read whose download the page is asked for as its renderer dies.
    const reading = timedRead(local('killed', 'before-kill.txt'))
    await sleep(100)
    const killedAt = Date.now()
    for (const pid of renderers) process.kill(pid, 'SIGKILL')
    const back = (async () => {
      await waitFor(async () => {
        const page = await appPage()
        return page.evaluate(() => Boolean(window.__vaultbaysBridge)).catch(() => false)
      }, { timeoutMs: 15_000, intervalMs: 200, what: 'the page back' })
      return Date.now() - killedAt
    })()
    await userChanges('killed')
    assert.ok((await back) < 15_000)
    const page = await appPage()
    await mainPageRunning(page, 'after the renderer died')
    const read = await reading
    assert.ok(read.ms < REQUEST_BOUND_MS + 5000, `the read made at the kill took ${read.ms} ms`)
    if (read.code === undefined) assert.equal(sha256(read.bytes), sha256(Buffer.from(big('kill-killed'))))
    await serverEqualsDisk(server, ROOM, local(), 'after the renderer died', { timeoutMs: 60_000, intervalMs: 500, settleMs: 1000 })
    await shot('after-renderer-killed')
    assert.equal((await windowsNamed()).filter((w) => w.map_state === 'viewable').length, 1)
    assert.match(program.logs().text, /The window's renderer process was killed \(exit code \d+\); starting the page again/)
  })
})
