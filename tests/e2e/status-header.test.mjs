// The main page's header says what is still to do, through the real program and
// mount against the server stand-in: a reconciliation whose content listing the
// server answers with 500 shows "Sync error" with its reason and keeps it until a
// good pass brings "up to date" back; renames waiting behind a held upload are
// counted while they wait; a creation the server refused is shown as not on the
// server. Each state is kept as a screenshot in English, German and French.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { mkdir, readdir, rename, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, openSignedIn, sleep, startProgram, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const USER = 'ann'
const ROOM = 'Status'
const PART_SIZE = 1024 * 1024
const RENAMES = 20
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  partSize: PART_SIZE,
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [{ type: 'file', name: 'existing.txt', content: 'hello\n' }, { type: 'folder', name: 'Docs', children: [] }],
    },
  ],
}

const LANGUAGES = {
  en: {
    env: { LANG: 'C.UTF-8', LANGUAGE: null },
    error: 'Sync error',
    reason: 'The server answered with an error',
    lastUpdated: 'Last updated',
    upToDate: 'Your files are up to date',
    changes: `${RENAMES} changes still to reach the server`,
    uploading: '24 files are being uploaded',
    notOnServer: '1 item is not on the server',
  },
  de: {
    env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' },
    error: 'Synchronisationsfehler',
    reason: 'Der Server hat mit einem Fehler geantwortet',
    lastUpdated: 'Zuletzt aktualisiert',
    upToDate: 'Ihre Dateien sind auf dem neuesten Stand',
    changes: `${RENAMES} Änderungen werden noch an den Server gesendet`,
    uploading: '24 Dateien werden hochgeladen',
    notOnServer: '1 Element ist nicht auf dem Server',
  },
  fr: {
    env: { LANG: 'fr_FR.UTF-8', LANGUAGE: 'fr_FR:fr' },
    error: 'Erreur de synchronisation',
    reason: 'Le serveur a répondu par une erreur',
    lastUpdated: 'Dernière mise à jour',
    upToDate: 'Vos fichiers sont à jour',
    changes: `${RENAMES} modifications restent à envoyer au serveur`,
    uploading: '24 fichiers en cours d’importation',
    notOnServer: '1 élément n’est pas sur le serveur',
  },
}

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `status-header-${name}.png`) })
}

/** The header as shown: its title and lines. */
const headerOf = (page) =>
  page
    .$eval('[data-testid="header-bar"]', (bar) => ({
      state: bar.dataset.state,
      title: bar.querySelector('[data-testid="header-title"]')?.textContent.trim() ?? '',
      lines: [...bar.querySelectorAll('[data-testid^="header-subtitle"]')].map((line) => line.textContent.trim()),
    }))
    .catch(() => null)

async function headerShows(page, title, timeoutMs = 30_000) {
  return waitFor(async () => {
    const header = await headerOf(page)
    return header?.title === title ? header : null
  }, { timeoutMs, intervalMs: 100, what: `the header saying "${title}"` })
}

/** Nothing in the header bar reaches past its box or is cut off. */
async function assertNothingClipped(page) {
  const problems = await page.$eval('[data-testid="header-bar"]', (bar) => {
    const box = bar.getBoundingClientRect()
    const out = []
    if (box.right > window.innerWidth + 0.5) out.push(`bar ends at ${box.right} of ${window.innerWidth}`)
    for (const node of bar.querySelectorAll('p, button')) {
      const r = node.getBoundingClientRect()
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push(`${node.textContent.trim()} leaves the bar`)
      if (node.scrollWidth > node.clientWidth + 1) out.push(`${node.textContent.trim()} is cut off`)
    }
    return out
  })
  assert.deepEqual(problems, [])
}

async function pressUpdate(page) {
  await page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 30_000 })
  await page.click('[data-testid="sync-now"]')
}

const liveItem = (server, ref) => server.control.model().items.find((i) => i.path === ref && i.status === 'live') ?? null

for (const [lang, t] of Object.entries(LANGUAGES)) {
  describe(`the main page's header (${lang})`, () => {
    let server
    let program
    const local = (...parts) => path.join(program.syncFolder, ROOM, ...parts)

    before(async () => {
      server = await startFakeServer({ fixture: FIXTURE })
      program = await startProgram({ name: `status-header-${lang}`, server, env: t.env })
      await openSignedIn(program, server, USER)
      await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).includes(ROOM), {
        timeoutMs: 60_000,
        what: 'the data room',
      })
      await readdir(local('Docs'))
      await program.page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
      await headerShows(program.page, t.upToDate)
    })

    after(async () => {
      await program?.stop()
      await server?.stop()
    })

    it('a content listing answered with 500 makes "Update" end in the error, shown until a good pass', { timeout: 120_000 }, async () => {
      const fault = server.control.fault({ operation: 'getContent', status: 500 })
      const since = server.control.lastRequestSeq()
      await pressUpdate(program.page)
      const shown = await headerShows(program.page, t.error)
      const seenAt = Date.now()
      const failed = server.control.requests({ since, operation: 'getContent' }).filter((r) => r.status === 500)
      assert.ok(failed.length >= 1, 'the listing reached the server and was answered 500')
      const lastAnswer = Math.max(...failed.map((r) => r.startedAt + r.durationMs))
      assert.ok(seenAt - lastAnswer <= 5000, `the error was shown ${seenAt - lastAnswer} ms after the last 500`)
      assert.equal(shown.lines[0], t.reason)
      assert.ok(shown.lines[1]?.startsWith(t.lastUpdated), `the last success is kept: ${shown.lines[1]}`)
      await assertNothingClipped(program.page)
      await screenshot(program.page, `error-${lang}`)

      // It stays: a failure is not a passing notice.
      await sleep(2000)
      assert.equal((await headerOf(program.page)).title, t.error)

      server.control.removeFault(fault.id)
      await pressUpdate(program.page)
      const good = await headerShows(program.page, t.upToDate)
      assert.ok(good.lines[0]?.startsWith(t.lastUpdated))
      await screenshot(program.page, `up-to-date-${lang}`)
    })

    it(`${RENAMES} renames waiting behind a held upload are counted while they wait`, { timeout: 180_000 }, async () => {
      // The large files' parts arrive slowly. Uploads go four at a time: four of them fill the
      // lane, every upload behind them waits, and so does each rename of one of them.
      const trickle = server.control.fault({
        route: 'PUT /api/storage/v1/uploads/*/parts/*',
        trickle: { bytesPerSecond: 150_000, direction: 'request' },
      })
      const held = ['held.bin', 'held-2.bin', 'held-3.bin', 'held-4.bin']
      for (const name of held) await writeFile(local('Docs', name), randomBytes(5 * PART_SIZE))
      await waitFor(() => new Set(server.control.requests({ method: 'PUT' }).filter((r) => r.path.includes('/parts/')).map((r) => r.path.split('/parts/')[0])).size === held.length, {
        timeoutMs: 30_000,
        what: 'the held uploads under way',
      })
      const names = Array.from({ length: RENAMES }, (_, i) => `note-${String(i + 1).padStart(2, '0')}.txt`)
      for (const name of names) await writeFile(local('Docs', name), `note ${name}\n`)
      // Each waits as an upload of its own before it is renamed.
      await headerShows(program.page, t.uploading, 60_000)
      const renames = names.map((name) => rename(local('Docs', name), local('Docs', `renamed-${name}`)))
      const shown = await headerShows(program.page, t.changes, 30_000)
      assert.equal(shown.state, 'changes')
      assert.match(shown.lines[0], new RegExp(t.uploading))
      assert.ok(server.control.requests({ method: 'PUT' }).some((r) => r.outcome === 'pending'), 'the upload is still held')
      await assertNothingClipped(program.page)
      await screenshot(program.page, `changes-${lang}`)

      server.control.removeFault(trickle.id)
      await Promise.all(renames)
      await headerShows(program.page, t.upToDate, 120_000)
      for (const name of names) assert.ok(liveItem(server, `/${ROOM}/Docs/renamed-${name}`), `renamed-${name} on the server`)
      for (const name of held) assert.ok(liveItem(server, `/${ROOM}/Docs/${name}`), `${name} on the server`)
    })

    it('a creation the server refused is shown as not on the server', { timeout: 120_000 }, async () => {
      for (const operation of ['registerFile', 'registerFileV2'])
        server.control.fault({ operation, graphqlError: { code: 'user.is.not.authorized.to.register.file' }, times: 1 })
      await writeFile(local('refused.txt'), 'the server says no\n')
      const shown = await headerShows(program.page, t.notOnServer, 60_000)
      assert.equal(shown.state, 'notOnServer')
      assert.equal(liveItem(server, `/${ROOM}/refused.txt`), null)
      await assertNothingClipped(program.page)
      await screenshot(program.page, `not-on-server-${lang}`)
      // It stays shown: nothing pretends the item reached the server.
      await sleep(4000)
      assert.equal((await headerOf(program.page)).title, t.notOnServer)
    })
  })
}
