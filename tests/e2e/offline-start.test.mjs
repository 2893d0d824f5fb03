// A start while the server cannot be reached, for a user who synchronised before: the
// folder is mounted from the node table within seconds, what was read reads, what was
// never read fails within the request bound, changes made meanwhile reach the server once
// it answers, and the main page shows the connection banner. And an upload running
// across a reload of the window's page ends once, with its row, as one file on the server.
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, describe, it } from 'node:test'
import { artifactsDir, mounted, openSignedIn, sleep, startProgram, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const USER = 'ann'
const text = (name, content) => ({ type: 'file', name, content })
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: 'Alpha',
      roles: { [USER]: ['OWNER'] },
      children: [text('read.txt', 'read before\n'), text('unread.txt', 'never read\n'), { type: 'folder', name: 'Sub', children: [] }],
    },
  ],
}

const LANGUAGES = [
  { lang: 'en', env: { LANG: 'C.UTF-8', LANGUAGE: null } },
  { lang: 'de', env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' } },
  { lang: 'fr', env: { LANG: 'fr_FR.UTF-8', LANGUAGE: 'fr_FR:fr' } },
]

// A first read may wait for the server 60 s without a byte, and a request 60 s in all.
const REQUEST_BOUND_MS = 65_000

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `offline-start-${name}.png`) })
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')
// The control call answers the hex digest, or `{sha256}` over HTTP.
const digestOf = (server, id) => {
  const answer = server.control.contentSha256(id)
  return typeof answer === 'string' ? answer : answer?.sha256
}
const liveNamed = (server, name) => server.control.model().items.filter((i) => i.status === 'live' && i.name === name)

/** A home that finished its first synchronisation with Alpha listed and read.txt read; the program quit. */
async function synchronisedHome(name, env, cleanups) {
  const server = await startFakeServer({ fixture: FIXTURE })
  const program = await startProgram({ name, server, env, keepDirs: true })
  const dirs = program.dirs
  cleanups.push(() => server.stop(), () => rm(dirs.root, { recursive: true, force: true }))
  try {
    await openSignedIn(program, server, USER)
    await waitFor(() => mounted(program), { timeoutMs: 20_000, what: 'the mount' })
    await waitFor(async () => (await readdir(program.syncFolder)).includes('Alpha'), { timeoutMs: 30_000, what: 'the data room' })
    assert.deepEqual((await readdir(path.join(program.syncFolder, 'Alpha'))).sort(), ['Sub', 'read.txt', 'unread.txt'])
    assert.equal(await readFile(path.join(program.syncFolder, 'Alpha', 'read.txt'), 'utf8'), 'read before\n')
    await program.page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
    const flag = await program.invoke('store.get', { store: 'sync', key: 'persistedHasFirstSync' })
    assert.deepEqual(flag, { ok: true, value: true })
  } finally {
    await program.stop()
  }
  return { server, dirs }
}

/** The program started again on that home while the server refuses connections. */
async function startOffline(name, server, dirs, env, cleanups) {
  server.control.unreachable({ mode: 'refuse' })
  const startedAt = Date.now()
  const program = await startProgram({ name, server, dirs, env, keepDirs: true })
  cleanups.push(() => program.stop())
  await waitFor(() => mounted(program), { timeoutMs: 15_000 - (Date.now() - startedAt), intervalMs: 100, what: 'the mount within 15 s' })
  return program
}

async function mainPageOffline(page) {
  await page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
  await page.waitForSelector('[data-testid="server-connection-error"]', { timeout: 40_000 })
  assert.equal(await page.$('[data-testid="app-error"]'), null)
  assert.equal(await page.$('[data-testid="initial-sync-overlay"]'), null)
}

describe('a start while the server cannot be reached', () => {
  const cleanups = []
  after(async () => {
    for (const step of cleanups.reverse()) await step().catch(() => {})
  })

  it('mounts from the table, reads what was read, fails an unread file in time, and sends what was made offline once the server answers', async () => {
    const { env } = LANGUAGES[0]
    const { server, dirs } = await synchronisedHome('offline-start.home', env, cleanups)
    const program = await startOffline('offline-start', server, dirs, env, cleanups)
    const alpha = path.join(program.syncFolder, 'Alpha')
    try {
      assert.equal(await readFile(path.join(alpha, 'read.txt'), 'utf8'), 'read before\n')
      const readAt = Date.now()
      await assert.rejects(readFile(path.join(alpha, 'unread.txt')))
      assert.ok(Date.now() - readAt <= REQUEST_BOUND_MS, `the unread file failed after ${Date.now() - readAt} ms`)

      await mainPageOffline(program.page)
      await screenshot(program.page, 'main-en')

      // A copy made offline, and another user's change on the server meanwhile.
      const bytes = randomBytes(200_000)
      const source = path.join(dirs.root, 'offline.bin')
      await writeFile(source, bytes)
      await writeFile(path.join(alpha, 'offline.bin'), await readFile(source))
      server.control.createFile({ parent: '/Alpha', name: 'Remote.txt', content: 'made by another user\n' })
      await sleep(2_000)
      assert.deepEqual(liveNamed(server, 'offline.bin'), [])
    } finally {
      server.control.restore()
    }
    const back = Date.now()
    await waitFor(() => liveNamed(server, 'offline.bin').length === 1, { timeoutMs: 60_000, intervalMs: 250, what: 'the offline copy on the server' })
    assert.ok(Date.now() - back <= 60_000)
    const [sent] = liveNamed(server, 'offline.bin')
    assert.equal(digestOf(server, sent.id), sha256(await readFile(path.join(alpha, 'offline.bin'))))
    await program.page.waitForSelector('[data-testid="server-connection-error"]', { hidden: true, timeout: 40_000 })

    await program.page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
    await program.page.click('[data-testid="sync-now"]')
    await waitFor(async () => (await readdir(alpha)).includes('Remote.txt'), { timeoutMs: 30_000, what: 'the other user\'s file after Update' })
    assert.equal(await readFile(path.join(alpha, 'Remote.txt'), 'utf8'), 'made by another user\n')
    assert.equal(liveNamed(server, 'offline.bin').length, 1)
    assert.doesNotMatch(program.logs().text, /Error during application setup/)
  })

  for (const { lang, env } of LANGUAGES.slice(1)) {
    it(`(${lang}) shows the main page with the connection banner`, async () => {
      const { server, dirs } = await synchronisedHome(`offline-start.home.${lang}`, env, cleanups)
      const program = await startOffline(`offline-start.${lang}`, server, dirs, env, cleanups)
      try {
        await mainPageOffline(program.page)
        assert.equal(await readFile(path.join(program.syncFolder, 'Alpha', 'read.txt'), 'utf8'), 'read before\n')
        await screenshot(program.page, `main-${lang}`)
      } finally {
        server.control.restore()
      }
    })
  }
})

describe('an upload running across a reload of the page', () => {
  const cleanups = []
  after(async () => {
    for (const step of cleanups.reverse()) await step().catch(() => {})
  })

  it('ends once, with its row shown, and the server holds one copy', async () => {
    const server = await startFakeServer({ fixture: FIXTURE })
    cleanups.push(() => server.stop())
    server.control.settings({ partSize: 1024 * 1024 })
    const program = await startProgram({ name: 'offline-start.reload-upload', server })
    cleanups.push(() => program.stop())
    const { page } = program
    await openSignedIn(program, server, USER)
    await waitFor(() => mounted(program), { timeoutMs: 20_000, what: 'the mount' })
    const alpha = path.join(program.syncFolder, 'Alpha')
    await waitFor(async () => (await readdir(program.syncFolder)).includes('Alpha'), { timeoutMs: 30_000, what: 'the data room' })
    await readdir(alpha)
    await page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })

    // Parts held a while each, so that the reload falls in the middle of the upload.
    server.control.fault({ route: 'PUT /api/storage/v1/uploads/*/parts/*', latencyMs: 1_500 })
    const bytes = randomBytes(6 * 1024 * 1024)
    await writeFile(path.join(alpha, 'big.bin'), bytes)
    await page.waitForSelector('[data-testid="upload-rows"] [data-upload-id]', { timeout: 30_000 })
    await waitFor(() => server.control.requests({ method: 'PUT', pathPrefix: '/api/storage/v1/uploads/' }).length > 0, {
      timeoutMs: 30_000,
      what: 'the first part sent',
    })

    await page.reload()
    await page.waitForFunction(() => Boolean(window.__vaultbaysBridge), { timeout: 30_000 })
    await page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })

    await waitFor(() => liveNamed(server, 'big.bin').length >= 1, { timeoutMs: 90_000, intervalMs: 250, what: 'the upload on the server' })
    await sleep(3_000)
    const copies = server.control.model().items.filter((i) => i.status === 'live' && i.name.startsWith('big'))
    assert.equal(copies.length, 1, `files on the server: ${copies.map((c) => c.name).join(', ')}`)
    assert.equal(digestOf(server, copies[0].id), sha256(bytes))
    await page.waitForSelector('[data-testid="upload-rows"] [data-upload-id]', { timeout: 30_000 })
    const rows = await page.$$eval('[data-testid="upload-rows"] [data-upload-id]', (nodes) => nodes.map((n) => n.textContent))
    assert.equal(rows.filter((r) => r.includes('big.bin')).length, 1, `rows: ${rows.join(' | ')}`)
    assert.equal(await page.$('[data-testid="main-primary"]') && (await page.$eval('[data-testid="main-primary"]', (b) => b.textContent.trim())), 'Open folder')
    await screenshot(page, 'reload-upload')
  })
})
