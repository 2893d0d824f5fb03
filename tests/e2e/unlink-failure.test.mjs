// Unlinking that cannot finish: when the native side refuses to remove the
// synchronisation folder, the program says so in the user's language and goes on
// synchronising: a change made afterwards reaches the server. The question and the
// message are kept as screenshots, in English and German.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { execFile } from 'node:child_process'
import { mkdir, readdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { WINDOW_TITLE, artifactsDir, mountsBelow, openSignedIn, sleep, startProgram, waitFor, windowsNamed } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const here = path.dirname(fileURLToPath(import.meta.url))
const PYTHON = process.env.VBD_PYTHON || '/usr/bin/python3'
const desk = (...args) => promisify(execFile)(PYTHON, [path.join(here, 'x11desk.py'), ...args], { timeout: 15_000 })

const USER = 'ann'
const ROOM = 'Projects'
const FIXTURE = {
  users: [{ username: USER }],
  datarooms: [{ name: ROOM, roles: { [USER]: ['OWNER'] }, children: [{ type: 'file', name: 'plan.txt', content: 'plan\n' }] }],
}
const REFUSAL = 'CBFS Sync error: the sync root is busy'

const LANGUAGES = [
  {
    lang: 'en',
    env: { LANG: 'C.UTF-8', LANGUAGE: null },
    question: 'Confirm Unlink Account',
    failed: 'Unlinking failed',
  },
  {
    lang: 'de',
    env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' },
    question: 'Trennen des Kontos bestätigen',
    failed: 'Trennen fehlgeschlagen',
  },
]

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')
const liveItem = (server, ref) => server.control.model().items.find((i) => i.path === ref && i.status === 'live') ?? null

async function walk(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) if (entry.isDirectory()) await walk(path.join(dir, entry.name))
}

/** The window with the native question `title` over it, as the screen shows them. */
async function screenshotDesk(name, title) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await desk('shot', path.join(artifactsDir(), `unlink-failure-${name}.png`), WINDOW_TITLE, title)
}

const questionShown = (title) =>
  waitFor(async () => (await windowsNamed(title)).some((w) => w.map_state === 'viewable'), {
    timeoutMs: 15_000,
    what: `the question "${title}"`,
  })

/**
 * The bridge as the page sees it refuses `command`: the call never reaches the native side and
 * is answered as a native refusal with `error`. The answer comes on the bridge's `answered`
 * signal, whose index is learnt from the answers the page has already had.
 */
async function refuseCommand(page, command, error) {
  await page.evaluate(
    (command, error) => {
      const transport = window.qt.webChannelTransport
      const SIGNAL = 1
      const INVOKE = 6
      let answered = null
      const deliver = transport.onmessage
      transport.onmessage = (message) => {
        const data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data
        const a = data?.args
        if (data?.type === SIGNAL && a?.length === 3 && typeof a[0] === 'number' && typeof a[1] === 'boolean') answered = data.signal
        return deliver.call(transport, message)
      }
      const send = transport.send.bind(transport)
      window.__refused = 0
      transport.send = (message) => {
        const data = typeof message === 'string' ? JSON.parse(message) : message
        if (data?.type !== INVOKE || data.args?.[1] !== command) return send(message)
        window.__refused += 1
        const reply = { type: SIGNAL, object: data.object, signal: answered, args: [data.args[0], false, JSON.stringify(error)] }
        setTimeout(() => deliver.call(transport, { data: JSON.stringify(reply) }), 0)
      }
    },
    command,
    error,
  )
  // The signal's index is known once any call was answered.
  await page.evaluate(() => window.__vaultbaysBridge.invoke('store.get', { store: 'auth', key: 'oAuthToken' }))
}

for (const { lang, env, question, failed } of LANGUAGES) {
  describe(`an unlink that cannot remove the folder (${lang})`, () => {
    let server
    let program

    before(async () => {
      server = await startFakeServer({ fixture: FIXTURE })
      program = await startProgram({ name: `unlink-failure-${lang}`, server, browser: false, env })
      await openSignedIn(program, server, USER)
      await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).includes(ROOM), { timeoutMs: 30_000, what: 'the data room' })
      await walk(program.syncFolder)
      await program.page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
    })

    after(async () => {
      await program?.stop()
      await server?.stop()
    })

    it('says what failed, keeps synchronising, and a later change reaches the server', async () => {
      const { page } = program
      const room = path.join(program.syncFolder, ROOM)
      await refuseCommand(page, 'cmd_uninstall_sync', REFUSAL)
      await page.evaluate(() => {
        history.pushState(history.state, '', '/settings/account')
        dispatchEvent(new PopStateEvent('popstate', { state: history.state }))
      })
      await page.waitForSelector('#footer-actions [data-testid="account-unlink"]', { timeout: 15_000 })
      await page.click('[data-testid="account-unlink"]')
      await questionShown(question)
      await screenshotDesk(`question-${lang}`, question)
      await desk('key', question, 'Return')

      await questionShown(failed)
      await screenshotDesk(`message-${lang}`, failed)
      assert.equal(await page.evaluate(() => window.__refused), 1)
      const log = program.logs().text
      assert.match(log, /Unlinking failed; synchronisation goes on: CBFS Sync error: the sync root is busy/)
      assert.match(log, /\[teardown\] The teardown did not finish; synchronisation goes on/)
      await desk('key', failed, 'Return')
      await waitFor(async () => !(await windowsNamed(failed)).some((w) => w.map_state === 'viewable'), { what: 'the message to close' })

      // Still signed in, on the account tab, with the folder mounted.
      assert.equal(await page.evaluate(() => location.pathname), '/settings/account')
      assert.equal(await page.$('[data-testid="unlink-overlay"]'), null)
      assert.ok(mountsBelow(program.dirs.root).includes(program.syncFolder))
      const token = await program.invoke('store.get', { store: 'auth', key: 'oAuthToken' })
      assert.ok(token.ok && token.value?.accessToken, JSON.stringify(token))

      // A change made now reaches the server.
      await writeFile(path.join(room, 'after.txt'), 'written after the failed unlink\n')
      const later = await waitFor(() => liveItem(server, `/${ROOM}/after.txt`), { timeoutMs: 60_000, what: 'after.txt on the server' })
      assert.equal(sha256(server.control.content(later.id)), sha256('written after the failed unlink\n'))
    })
  })
}
