// The tray seen from outside: under a running tray host (trayer) the program
// docks its icon, and its menu speaks the language of the session.
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, readdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import {
  WINDOW_TITLE,
  artifactsDir,
  exitWithin,
  openSignedIn,
  sleep,
  startNotificationDaemon,
  startPrivateBus,
  startProgram,
  startTrayHost,
  waitFor,
  windowsNamed,
} from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const here = path.dirname(fileURLToPath(import.meta.url))

const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'

// Answers JSON: whether a tray host owns the tray selection, and the X11
// windows of `pid` that were docked into another window (reparented, with _XEMBED_INFO).
const X11_HELPER = `
import json, sys
from Xlib import X, display
d = display.Display()
screen = d.screen()
owner = d.get_selection_owner(d.intern_atom('_NET_SYSTEM_TRAY_S%d' % d.get_default_screen()))
pid = int(sys.argv[1]) if len(sys.argv) > 1 else 0
net_pid, xembed = d.intern_atom('_NET_WM_PID'), d.intern_atom('_XEMBED_INFO')
docked = []
def walk(w):
    try:
        tree = w.query_tree()
    except Exception:
        return
    for child in tree.children:
        try:
            p = child.get_full_property(net_pid, X.AnyPropertyType)
            info = child.get_full_property(xembed, X.AnyPropertyType)
            parent = child.query_tree().parent
        except Exception:
            continue
        if p and p.value[0] == pid and info and parent.id != screen.root.id:
            docked.append(child.id)
        walk(child)
walk(screen.root)
print(json.dumps({'host': owner != X.NONE and owner.id != 0, 'docked': docked}))
`

function x11(pid = 0) {
  return new Promise((resolve, reject) => {
    execFile(PYTHON, ['-c', X11_HELPER, String(pid)], { timeout: 10_000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`X11 helper failed: ${stderr || err.message}`))
      else resolve(JSON.parse(stdout))
    })
  })
}

function menuLine(program) {
  return program
    .logs()
    .text.split('\n')
    .find((line) => line.includes('Tray menu built: '))
}

describe('the tray under a tray host', () => {
  let trayer

  before(async () => {
    trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '200'], {
      stdio: 'ignore',
    })
    await waitFor(async () => (await x11()).host, { what: 'trayer to own the tray selection' })
  })
  after(async () => {
    if (trayer && trayer.exitCode === null && trayer.signalCode === null) {
      trayer.kill('SIGTERM')
      await new Promise((resolve) => trayer.once('exit', resolve))
    }
  })

  const cases = [
    {
      name: 'German',
      env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' },
      labels: 'Vaultbays Drive anzeigen | Jetzt synchronisieren | Datenräume zur Synchronisation auswählen | Beenden',
    },
    {
      name: 'English',
      env: { LANG: 'C', LANGUAGE: null },
      labels: 'Show Vaultbays Drive | Sync Now | Select Datarooms to Sync | Quit',
    },
  ]
  for (const { name, env, labels } of cases) {
    it(`docks its icon and builds the menu in ${name}`, async () => {
      const program = await startProgram({ name: `tray-${name}`, env })
      try {
        await waitFor(() => menuLine(program), { what: 'the tray menu log line' })
        assert.ok(menuLine(program).endsWith(`Tray menu built: ${labels}`), menuLine(program))
        await waitFor(async () => (await x11(program.proc.pid)).docked.length > 0, {
          what: 'the tray icon to be docked into the tray host',
        })
        assert.ok(!program.logs().text.includes('No system tray is available'))
      } finally {
        await program.stop()
      }
    })
  }
})

// A StatusNotifierItem host on a private session bus (harness: startTrayHost): the program's
// tray item registers with it and its menu is reached over D-Bus, as desktop panels do.
describe('Quit from the tray menu', () => {
  let bus
  let address
  let tray

  before(async () => {
    bus = await startPrivateBus()
    address = bus.address
    tray = await startTrayHost(bus)
  })
  after(async () => {
    await bus?.stop()
  })

  // The newest item is the program each test has just started.
  const clickQuit = () => tray.menu('Quit', 'click')

  /**
   * The program with its tray item registered; `acknowledge`: the page acknowledges every quit request.
   * The test plays the page for quit_requested: the event is taken off the web channel before the
   * app's own quit flow sees it (which would acknowledge it and end the program at once).
   */
  async function startWithTray(name, acknowledge) {
    const before = tray.items.length
    const program = await startProgram({ name, env: { DBUS_SESSION_BUS_ADDRESS: address, LANG: 'C', LANGUAGE: null } })
    await program.page.evaluate((acknowledge) => {
      window.__quitRequests = 0
      const transport = window.qt.webChannelTransport
      const deliver = transport.onmessage
      const SIGNAL = 1
      transport.onmessage = (message) => {
        const data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data
        if (data?.type !== SIGNAL || data.args?.[0] !== 'quit_requested') return deliver.call(transport, message)
        window.__quitRequests += 1
        if (acknowledge) window.__vaultbaysBridge.invoke('cmd_ack_quit_request', {})
      }
    }, acknowledge)
    await waitFor(() => tray.items.length > before, { what: 'the tray item to register with the host' })
    return { program }
  }
  const quitRequests = (program) => program.page.evaluate(() => window.__quitRequests)

  it('a second Quit ends the program when the page never acknowledged the first', async () => {
    const { program } = await startWithTray('tray-quit-unheard', false)
    try {
      await clickQuit()
      await waitFor(async () => (await quitRequests(program)) === 1, { what: 'the page to get quit_requested' })
      await sleep(3_200)
      assert.equal(program.proc.exitCode, null)
      await clickQuit()
      const exit = await exitWithin(program, 10_000)
      assert.deepEqual(exit, { code: 0, signal: null }, program.logs().text.slice(-3000))
      assert.ok(program.logs().text.includes('The page did not acknowledge the quit request; quitting'))
    } finally {
      await program.stop()
    }
  })

  it('an acknowledged Quit is left to the page, however often it comes', async () => {
    const { program } = await startWithTray('tray-quit-acknowledged', true)
    try {
      await clickQuit()
      await waitFor(async () => (await quitRequests(program)) === 1, { what: 'the page to get quit_requested' })
      await sleep(3_200)
      await clickQuit()
      await waitFor(async () => (await quitRequests(program)) === 2, { what: 'the page to be asked again' })
      await sleep(500)
      assert.equal(program.proc.exitCode, null, program.logs().text.slice(-3000))
      assert.ok(!program.logs().text.includes('The page did not acknowledge the quit request'))
    } finally {
      await program.stop()
    }
  })
})

// The tray's data-room item, clicked through the tray host, opens the selection screen of the
// running program; deselecting a room that holds a file not uploaded yet asks first, saying
// where such files go, and the notice afterwards says what happened to them. The screen and the
// question are kept as screenshots, in English and German.
describe('Select Datarooms to Sync from the tray menu', () => {
  const FIXTURE = {
    users: [{ username: 'ann' }],
    datarooms: [
      { name: 'Projects', roles: { ann: ['OWNER'] }, children: [{ type: 'file', name: 'plan.txt', content: 'plan\n' }] },
      { name: 'Archive', roles: { ann: ['OWNER'] } },
    ],
  }
  const LANGUAGES = [
    {
      lang: 'en',
      env: { LANG: 'C.UTF-8', LANGUAGE: null },
      item: 'Select Datarooms to Sync',
      question: 'Confirm Dataroom Selection',
      notice: 'The dataroom "Projects" is no longer synced on this computer. 1 item that was not uploaded yet was moved to',
    },
    {
      lang: 'de',
      env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' },
      item: 'Datenräume zur Synchronisation auswählen',
      question: 'Datenraumauswahl bestätigen',
      notice: 'Der Datenraum „Projects“ wird auf diesem Computer nicht mehr synchronisiert. 1 Element, das noch nicht hochgeladen war, wurde nach',
    },
  ]
  const desk = (...args) => promisify(execFile)(PYTHON, [path.join(here, 'x11desk.py'), ...args], { timeout: 15_000 })
  const shot = async (name, ...titles) => {
    await mkdir(artifactsDir(), { recursive: true })
    await sleep(300)
    await desk('shot', path.join(artifactsDir(), `tray-${name}.png`), WINDOW_TITLE, ...titles)
  }
  async function walk(dir) {
    for (const entry of await readdir(dir, { withFileTypes: true })) if (entry.isDirectory()) await walk(path.join(dir, entry.name))
  }

  let bus
  let tray
  let notifications
  before(async () => {
    bus = await startPrivateBus()
    tray = await startTrayHost(bus)
    notifications = await startNotificationDaemon(bus)
  })
  after(async () => {
    await bus?.stop()
  })

  for (const { lang, env, item, question, notice } of LANGUAGES) {
    it(`opens the selection screen; a room with unsent work is deselected after the question, and the notice says where the work went (${lang})`, async () => {
      const server = await startFakeServer({ fixture: FIXTURE })
      const before = tray.items.length
      const program = await startProgram({ name: `tray-selection-${lang}`, server, browser: false, env: { DBUS_SESSION_BUS_ADDRESS: bus.address, ...env } })
      const { page } = program
      try {
        await waitFor(() => tray.items.length > before, { what: 'the tray item to register with the host' })
        await openSignedIn(program, server, 'ann')
        await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).length === 2, { timeoutMs: 30_000, what: 'the data rooms' })
        await walk(program.syncFolder)
        await page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
        // Enabled once the synchronisation is running.
        await waitFor(() => tray.menu(item, 'read'), { timeoutMs: 20_000, what: `"${item}" enabled` })

        const lines = []
        page.on('console', (message) => lines.push(message.text()))
        await tray.menu(item, 'click')
        await waitFor(async () => (await page.evaluate(() => location.pathname)) === '/dataroomselection', { what: 'the selection screen' })
        await page.waitForSelector('[data-testid="dataroom-row"]', { timeout: 20_000 })
        assert.deepEqual(await page.$$eval('[data-testid="dataroom-name"]', (n) => n.map((e) => e.textContent.trim())), ['Archive', 'Projects'])
        assert.ok(!lines.some((l) => l.includes('No router connected')), lines.join('\n'))
        await shot(`selection-${lang}`)

        // A file whose upload the server holds: the room has work not uploaded yet.
        const held = server.control.fault({ operation: 'registerFileV2', stall: { at: 'request' } })
        await writeFile(path.join(program.syncFolder, 'Projects', 'draft.txt'), 'not uploaded yet\n')
        await waitFor(() => server.control.faults().some((f) => f.id === held.id && f.hits > 0), { timeoutMs: 20_000, what: 'the held upload' })
        const projects = server.control.find('/Projects').id
        await page.click(`[data-testid="dataroom-row"][data-id="${projects}"] [data-testid="dataroom-checkbox"]`)
        await page.click('[data-testid="dataroom-selection-save"]')
        await waitFor(async () => (await windowsNamed(question)).some((w) => w.map_state === 'viewable'), { timeoutMs: 15_000, what: `the question "${question}"` })
        await shot(`deselect-question-${lang}`, question)
        // Declined: the selection stays as it was, and so does the screen.
        await desk('key', question, 'Escape')
        await waitFor(async () => !(await windowsNamed(question)).some((w) => w.map_state === 'viewable'), { what: 'the question to close' })
        assert.equal(await page.evaluate(() => location.pathname), '/dataroomselection')
        const stored = await program.invoke('store.get', { store: 'dataroomSelection', key: 'deselectedDatarooms' })
        assert.deepEqual(stored.value, [])

        // Accepted: the room goes, its unsent file to the recovery folder, and the notice says so.
        await page.click('[data-testid="dataroom-selection-save"]')
        await waitFor(async () => (await windowsNamed(question)).some((w) => w.map_state === 'viewable'), { timeoutMs: 15_000, what: `the question "${question}"` })
        await desk('key', question, 'Return')
        await notifications.notified(notice, { timeoutMs: 30_000 })
        const kept = path.join(program.dirs.home, 'Vaultbays Drive (unsynced files)', 'Projects', 'draft.txt')
        await waitFor(() => existsSync(kept), { what: 'the unsent file in the recovery folder' })
        assert.ok(!(await notifications.log()).includes('You can no longer edit'))
      } finally {
        server.control.restore()
        await program.stop()
        await server.stop()
      }
    })
  }
})
