// The data-room selection and the settings in the real program: a signed-in user
// sees only the data rooms they may edit, sorted by name, saves a selection and
// reaches the main page; each settings tab shows; unlinking clears the token,
// the user and the selection. Every screen is kept as a screenshot, in English
// and in German.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { APP_URL, artifactsDir, mountsBelow, startProgram, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const ANN = { username: 'ann', email: 'ann@example.com', uuid: '6f1c2a0e-3b1d-4c55-9a57-0e7c6b1d2f10' }
const NOBODY = { username: 'nobody', email: 'nobody@example.com', uuid: '0d8e7a43-5b7c-4f1e-8c2a-94b1e6f3a7d2' }

const FIXTURE = {
  users: [ANN, NOBODY, { username: 'owner' }],
  datarooms: [
    { name: 'Projects', roles: { ann: ['OWNER'], owner: ['OWNER'] }, children: [{ type: 'file', name: 'plan.txt', size: 1536 }] },
    { name: 'archive', roles: { ann: ['editor'], owner: ['OWNER'] }, children: [{ type: 'file', name: 'old.log', size: 3 * 1048576 }] },
    { name: 'Ärzteteam', public: true, roles: { ann: ['ADMINISTRATOR'], owner: ['OWNER'] } },
    { name: 'Board Minutes', roles: { ann: ['VIEWER'], nobody: ['VIEWER'], owner: ['OWNER'] } },
    { name: 'No Roles', roles: { ann: [], owner: ['OWNER'] } },
    { name: 'Vault', encrypted: true, roles: { ann: ['OWNER'], owner: ['OWNER'] } },
    { name: 'Zeta Research', roles: { ann: ['EDITOR', 'VIEWER'], owner: ['OWNER'] } },
  ],
}
const WRITABLE = ['archive', 'Ärzteteam', 'Projects', 'Vault', 'Zeta Research']

const LANGUAGES = [
  { lang: 'en', env: {} },
  { lang: 'de', env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' } },
]

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  // The layout settles (fonts, the footer's move of the buttons) before the picture.
  await page.mouse.move(1, 1)
  await new Promise((resolve) => setTimeout(resolve, 300))
  await page.screenshot({ path: path.join(artifactsDir(), `selection-settings-${name}.png`) })
}

async function storeValue(program, store, key) {
  const answer = await program.invoke('store.get', { store, key })
  assert.equal(answer.ok, true, JSON.stringify(answer))
  return answer.value
}

/** Places a fresh token of `username` in the store `auth`, as a finished sign-in leaves it. */
async function signIn(program, server, username) {
  const token = server.control.createToken(username)
  const stored = {
    accessToken: token.access_token,
    refreshToken: token.refresh_token ?? null,
    expiresAt: Date.now() + (token.expires_in ?? 3600) * 1000,
  }
  assert.equal((await program.invoke('store.set', { store: 'auth', key: 'oAuthToken', value: stored })).ok, true)
}

/** Starts the page anew at `route`, as the window does at start-up, and waits for its bridge. */
async function reload(program, route) {
  await program.page.goto(new URL(route, APP_URL).href)
  await program.page.waitForFunction(() => Boolean(window.__vaultbaysBridge), { timeout: 15_000 })
}

/** Moves the page's router to `route` without a reload, as a history step does. */
async function go(page, route) {
  await page.evaluate((to) => {
    history.pushState(history.state, '', to)
    dispatchEvent(new PopStateEvent('popstate', { state: history.state }))
  }, route)
  await waitFor(async () => (await pathname(page)) !== '', { what: `the route ${route}` })
}

/** Console lines of the page from now on. */
function recordConsole(page) {
  const lines = []
  page.on('console', (message) => lines.push(message.text()))
  return lines
}

const pathname = (page) => page.evaluate(() => location.pathname)
const rowNames = (page) => page.$$eval('[data-testid="dataroom-name"]', (nodes) => nodes.map((n) => n.textContent.trim()))

async function waitForRows(page) {
  await page.waitForSelector('[data-testid="dataroom-row"], [data-testid="dataroom-placeholder"]', { timeout: 20_000 })
}

// The footer's action area comes with the root component; where a page build has
// none yet, the test stands one in so that the tabs' buttons have their place.
async function ensureFooterActions(page) {
  await page.evaluate(() => {
    if (document.getElementById('footer-actions')) return
    const footer = document.createElement('footer')
    footer.id = 'footer-actions'
    footer.style.cssText = 'position:fixed;left:0;right:0;bottom:0;padding:12px 24px;background:#fff;border-top:1px solid #e5e5e5'
    document.body.appendChild(footer)
  })
}

/** Presses Return in the native question box named `title` (its default button, OK). */
async function acceptQuestion(title) {
  const script = `
import sys
from Xlib import X, XK, display
from Xlib.ext import xtest
dpy = display.Display()
utf8 = dpy.intern_atom('UTF8_STRING')
def name(win):
    prop = win.get_full_property(dpy.intern_atom('_NET_WM_NAME'), utf8)
    return prop.value.decode('utf-8', 'replace') if prop else None
found = [w for w in dpy.screen().root.query_tree().children if name(w) == sys.argv[1]]
if len(found) != 1: sys.exit('no single window named %r' % sys.argv[1])
found[0].set_input_focus(X.RevertToParent, X.CurrentTime)
dpy.sync()
code = dpy.keysym_to_keycode(XK.string_to_keysym('Return'))
xtest.fake_input(dpy, X.KeyPress, code)
xtest.fake_input(dpy, X.KeyRelease, code)
dpy.sync()
`
  const python = process.env.VBD_PYTHON || '/usr/bin/python3'
  await waitFor(
    async () => {
      await promisify(execFile)(python, ['-c', script, title], { timeout: 10_000 })
      return true
    },
    { timeoutMs: 10_000, intervalMs: 300, what: `the question "${title}"` },
  )
}

const theme = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('[data-testid="dataroom-checkbox"][data-state="checked"]')
    return box ? getComputedStyle(box).backgroundColor : null
  })

for (const { lang, env } of LANGUAGES) {
  describe(`selection and settings (${lang})`, () => {
    let server
    let program

    before(async () => {
      server = await startFakeServer({ fixture: FIXTURE })
      server.control.settings({ config: { 'tavex.layout.css.color.theme': '#7c3aed' } })
      program = await startProgram({ name: `selection-settings-${lang}`, server, browser: false, env })
    })

    after(async () => {
      await program?.stop()
      await server?.stop()
    })

    it('lists only the rooms the user may edit, sorted by name, and saving leads to the main page', async () => {
      await signIn(program, server, 'ann')
      // A start with a stored token signs in again and goes on to the first selection.
      await reload(program, '/login')
      await waitFor(async () => (await pathname(program.page)) === '/dataroomselection', { timeoutMs: 20_000, what: 'the selection after sign-in' })
      await waitForRows(program.page)
      assert.deepEqual(await rowNames(program.page), WRITABLE)
      const vault = await program.page.$eval('[data-testid="dataroom-row"]:nth-child(4) [data-testid="dataroom-checkbox"]', (b) => [b.disabled, b.dataset.state])
      assert.deepEqual(vault, [true, 'unchecked'])
      assert.equal(await program.page.$$eval('[data-testid="public-link-icon"]', (n) => n.length), 1)
      const sizes = await program.page.$$eval('[data-testid="dataroom-size"]', (n) => n.map((s) => s.textContent.trim()))
      assert.deepEqual(sizes.slice(0, 3), ['3.00 MB', '0 B', '1.50 KB'])
      await screenshot(program.page, `${lang}-rooms`)

      // Descending, then a search that matches nothing.
      await program.page.click('[data-testid="dataroom-sort"]')
      assert.deepEqual(await rowNames(program.page), [...WRITABLE].reverse())
      await program.page.type('[data-testid="dataroom-search"]', 'xyz')
      await program.page.waitForSelector('[data-testid="dataroom-placeholder"]')
      await screenshot(program.page, `${lang}-no-results`)
      await program.page.$eval('[data-testid="dataroom-search"]', (input) => {
        input.value = ''
        input.dispatchEvent(new Event('input', { bubbles: true }))
      })

      // Untick archive and save: the first selection.
      const archive = server.control.find('/archive').id
      await program.page.click(`[data-testid="dataroom-row"][data-id="${archive}"] [data-testid="dataroom-checkbox"]`)
      await program.page.click('[data-testid="dataroom-selection-save"]')
      await waitFor(async () => (await storeValue(program, 'dataroomSelection', 'dataroomSelectionCompleted')) === true, {
        what: 'the saved selection',
      })
      const vaultId = server.control.find('/Vault').id
      assert.deepEqual(await storeValue(program, 'dataroomSelection', 'deselectedDatarooms'), [archive, vaultId])
      await waitFor(async () => (await pathname(program.page)) === '/main', { what: 'the main page after saving' })
    })

    it('shows each settings tab, the data rooms with the stored ticks', async () => {
      await go(program.page, '/settings')
      await waitFor(async () => (await pathname(program.page)) === '/settings/datarooms', { what: 'the data-rooms tab' })
      await ensureFooterActions(program.page)
      await waitForRows(program.page)
      await program.page.waitForSelector('#footer-actions [data-testid="dataroom-selection-save"]')
      const states = await program.page.$$eval('[data-testid="dataroom-checkbox"]', (n) => n.map((b) => b.dataset.state))
      assert.equal(states.filter((s) => s === 'checked').length, 3)
      assert.equal(await theme(program.page), 'rgb(124, 58, 237)', 'a ticked box takes the theme colour')
      await screenshot(program.page, `${lang}-settings-datarooms`)

      await program.page.click('[data-testid="settings-tab-account"]')
      await waitFor(async () => (await pathname(program.page)) === '/settings/account', { what: 'the account tab' })
      await ensureFooterActions(program.page)
      await program.page.waitForSelector('#footer-actions [data-testid="account-unlink"]')
      assert.equal(await program.page.$eval('[data-testid="account-server"]', (a) => a.textContent.trim()), server.url)
      await screenshot(program.page, `${lang}-settings-account`)

      await program.page.click('[data-testid="settings-tab-help"]')
      await waitFor(async () => (await pathname(program.page)) === '/settings/help', { what: 'the help tab' })
      assert.equal(await program.page.$$eval('nav a', (n) => n.length), 3)
      await screenshot(program.page, `${lang}-settings-help`)
    })

    it('shows the load alert in the settings when the listing fails', async () => {
      const fault = server.control.fault({ operation: 'getDatarooms', status: 500, body: { error: 'boom' } })
      try {
        await go(program.page, '/settings/help')
        await go(program.page, '/settings/datarooms')
        await ensureFooterActions(program.page)
        await program.page.waitForSelector('#dataroom-selection-load-failed', { timeout: 30_000 })
        await screenshot(program.page, `${lang}-settings-load-failed`)
      } finally {
        server.control.removeFault(fault.id)
      }
    })

    it('unlinking clears the token, the user and the selection', async () => {
      await go(program.page, '/settings/account')
      await ensureFooterActions(program.page)
      await program.page.waitForSelector('#footer-actions [data-testid="account-unlink"]')
      // The main page started the synchronisation after the first selection.
      await waitFor(() => mountsBelow(program.dirs.root).length > 0, { timeoutMs: 20_000, what: 'the mounted synchronisation folder' })
      // A file the server never got: unlinking must keep it. (Only asynchronous file calls on the mount:
      // the server stand-in runs in this process and must go on answering the listing they start.)
      const room = path.join(program.syncFolder, 'Projects')
      await waitFor(async () => (await readdir(program.syncFolder)).includes('Projects'), {
        timeoutMs: 20_000,
        what: 'the data room in the synchronisation folder',
      })
      await writeFile(path.join(room, 'notes.txt'), 'only here')
      const lines = recordConsole(program.page)
      await program.page.click('[data-testid="account-unlink"]')
      await acceptQuestion(lang === 'de' ? 'Trennen des Kontos bestätigen' : 'Confirm Unlink Account')
      // The notice of where that file went, after the window moved on.
      await acceptQuestion(lang === 'de' ? 'Konto trennen' : 'Unlink account')
      await waitFor(async () => (await pathname(program.page)) === '/login', { timeoutMs: 30_000, what: 'the sign-in screen after unlinking' })
      assert.equal(await storeValue(program, 'auth', 'oAuthToken'), null)
      assert.equal(await storeValue(program, 'user', 'user'), null)
      assert.equal(await storeValue(program, 'dataroomSelection', 'dataroomSelectionCompleted'), false)
      assert.deepEqual(await storeValue(program, 'dataroomSelection', 'deselectedDatarooms'), [])
      assert.ok(lines.includes('Account unlinked from settings'), lines.join('\n'))
      assert.deepEqual(mountsBelow(program.dirs.root), [])
      const kept = path.join(program.dirs.home, 'Vaultbays Drive (unsynced files)', 'Projects', 'notes.txt')
      assert.equal(await readFile(kept, 'utf8'), 'only here')
    })

    it('a user without a writable room passes the first selection at once', async () => {
      await signIn(program, server, 'nobody')
      await reload(program, '/login')
      await waitFor(async () => (await storeValue(program, 'dataroomSelection', 'dataroomSelectionCompleted')) === true, {
        timeoutMs: 20_000,
        what: 'the empty selection saved',
      })
      assert.deepEqual(await storeValue(program, 'dataroomSelection', 'deselectedDatarooms'), [])
      await waitFor(async () => (await pathname(program.page)) === '/main', { what: 'the main page' })
      await go(program.page, '/settings/datarooms')
      await ensureFooterActions(program.page)
      await program.page.waitForSelector('[data-testid="dataroom-placeholder"]', { timeout: 20_000 })
      await screenshot(program.page, `${lang}-settings-empty`)
    })
  })
}
