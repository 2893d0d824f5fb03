// The first synchronisation ends whatever the user opens: the kit lists a folder
// only when someone opens it, so it is done once the data rooms are there. Every
// later start shows every folder with the server's content, opened before or not,
// also after a quit or a kill during the first listing. A first listing the
// server fails is asked again until it answers, and the page says so meanwhile.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, describe, it } from 'node:test'
import { artifactsDir, mountsBelow, openSignedIn, sleep, startProgram, waitFor } from './harness.mjs'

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
      children: [
        text('top.txt', 'alpha top\n'),
        { type: 'folder', name: 'Sub', children: [text('mid.txt', 'alpha mid\n'), { type: 'folder', name: 'Deep', children: [text('low.txt', 'alpha low\n')] }] },
      ],
    },
    {
      name: 'Beta',
      roles: { [USER]: ['EDITOR'] },
      children: [text('b.txt', 'beta\n'), { type: 'folder', name: 'Inner', children: [text('i.txt', 'beta inner\n'), { type: 'folder', name: 'Empty', children: [] }] }],
    },
  ],
}

const LANGUAGES = [
  { lang: 'en', env: { LANG: 'C.UTF-8', LANGUAGE: null }, away: 'The server cannot be reached. Trying again…' },
  { lang: 'de', env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' }, away: 'Der Server ist nicht erreichbar. Es wird erneut versucht …' },
  { lang: 'fr', env: { LANG: 'fr_FR.UTF-8', LANGUAGE: 'fr_FR:fr' }, away: 'Le serveur est injoignable. Nouvelle tentative en cours…' },
]

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `first-sync-${name}.png`) })
}

async function openMainPage(program, server) {
  await openSignedIn(program, server, USER)
  await waitFor(() => mountsBelow(program.dirs.root).includes(program.syncFolder), { timeoutMs: 20_000, what: 'the mount' })
}

const rooms = (program) =>
  waitFor(async () => {
    const names = (await readdir(program.syncFolder)).sort()
    return names.length === 2 ? names : null
  }, { timeoutMs: 30_000, what: 'the data rooms' })

/** Every file below the folder with the SHA-256 of what a reader gets, opening every folder. */
async function tree(dir, prefix = '') {
  const out = new Map()
  for (const entry of (await readdir(dir, { withFileTypes: true })).sort((a, b) => a.name.localeCompare(b.name))) {
    const rel = `${prefix}/${entry.name}`
    if (entry.isDirectory()) {
      out.set(rel, 'folder')
      for (const [k, v] of await tree(path.join(dir, entry.name), rel)) out.set(k, v)
    } else {
      out.set(rel, createHash('sha256').update(await readFile(path.join(dir, entry.name))).digest('hex'))
    }
  }
  return out
}

/** The server's tree in the same form. */
function serverTree(server) {
  const out = new Map()
  const model = server.control.model()
  for (const room of model.datarooms) out.set(`/${room.name}`, 'folder')
  for (const item of model.items) {
    if (item.status !== 'live') continue
    out.set(item.path, item.type === 'FOLDER' ? 'folder' : server.control.contentSha256(item.id))
  }
  return new Map([...out].sort(([a], [b]) => a.localeCompare(b)))
}

async function assertServerTree(program, server) {
  const got = await tree(program.syncFolder)
  assert.deepEqual([...got].sort(([a], [b]) => a.localeCompare(b)), [...serverTree(server)])
}

/** Starts the program again on the same folders: signed in, its page starts the synchronisation itself. */
async function restart(name, dirs, server) {
  const program = await startProgram({ name, server, dirs, keepDirs: true })
  await waitFor(() => mountsBelow(program.dirs.root).includes(program.syncFolder), { timeoutMs: 20_000, what: 'the mount' })
  await program.page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
  return program
}

/** An `ls` of a folder as a file manager would open it; it may wait for the kit. */
function opener(folder) {
  const child = spawn('ls', [folder], { stdio: 'ignore' })
  child.on('error', () => {})
  return child
}

const heldListings = (server) =>
  server.control.requests({ operation: 'getContent' }).filter((r) => r.outcome === 'pending')

describe('the first synchronisation', () => {
  const cleanups = []
  after(async () => {
    for (const step of cleanups.reverse()) await step().catch(() => {})
  })

  async function setUp(name, env = {}) {
    const server = await startFakeServer({ fixture: FIXTURE })
    const program = await startProgram({ name, server, env, keepDirs: true })
    const dirs = program.dirs
    cleanups.push(() => server.stop(), () => rm(dirs.root, { recursive: true, force: true }))
    return { server, program, dirs }
  }

  it('ends with the root and one room opened: the overlay goes, Update brings a server change, and a restart shows every folder', async () => {
    let { server, program, dirs } = await setUp('first-sync.a')
    cleanups.push(() => program.stop())
    const { page } = program
    await openMainPage(program, server)
    assert.deepEqual(await rooms(program), ['Alpha', 'Beta'])
    assert.deepEqual((await readdir(path.join(program.syncFolder, 'Alpha'))).sort(), ['Sub', 'top.txt'])

    await page.waitForSelector('[data-testid="initial-sync-overlay"]', { hidden: true, timeout: 60_000 })
    await page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
    await waitFor(() => program.logs().text.includes('Initial sync completed'), { what: 'the completion in the log' })
    const flag = await program.invoke('store.get', { store: 'sync', key: 'persistedHasFirstSync' })
    assert.deepEqual(flag, { ok: true, value: true })
    await screenshot(page, 'done-one-room-opened')

    server.control.createFile({ parent: '/Alpha', name: 'Fresh.txt', content: 'made by another user\n' })
    await page.click('[data-testid="sync-now"]')
    await waitFor(async () => (await readdir(path.join(program.syncFolder, 'Alpha'))).includes('Fresh.txt'), {
      timeoutMs: 30_000,
      what: 'the server change after Update',
    })

    await program.stop()
    program = await restart('first-sync.a.restart', dirs, server)
    cleanups.push(() => program.stop())
    await assertServerTree(program, server)
    await screenshot(program.page, 'restart')
  })

  for (const { lang, env, away } of LANGUAGES) {
    it(`(${lang}) a failed first root listing: the overlay says the server is away, the server is asked again, and the overlay ends once it answers`, async () => {
      const { server, program } = await setUp(`first-sync.away.${lang}`, env)
      cleanups.push(() => program.stop())
      const { page } = program
      const roomQueries = () => server.control.requests({ operation: 'getDatarooms' }).length
      server.control.fault({ operation: 'getDatarooms', status: 503, body: { error: 'unavailable' } })
      await openMainPage(program, server)
      // Opening the folder asks for its first listing, which the server fails.
      await assert.rejects(readdir(program.syncFolder))
      await page.waitForSelector('[data-testid="initial-sync-server-away"]', { timeout: 30_000 })
      const shown = await page.$eval('[data-testid="initial-sync-server-away"]', (el) => el.textContent.trim())
      assert.equal(shown, away)
      await screenshot(page, `server-away-${lang}`)
      const failed = roomQueries()
      await waitFor(() => roomQueries() > failed, { timeoutMs: 30_000, what: 'the server asked again' })

      server.control.restore()
      await page.waitForSelector('[data-testid="initial-sync-overlay"]', { hidden: true, timeout: 120_000 })
      await waitFor(() => program.logs().text.includes('Sync process completed'), { timeoutMs: 60_000, what: 'the reconciliation' })
      await page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
      const flag = await program.invoke('store.get', { store: 'sync', key: 'persistedHasFirstSync' })
      assert.deepEqual(flag, { ok: true, value: true })
      assert.deepEqual(await rooms(program), ['Alpha', 'Beta'])
      await assertServerTree(program, server)
      assert.doesNotMatch(program.logs().text, /conflicted copy/)
    })
  }

  it('a quit while a room listing is held: the next start lists every folder from the server', async () => {
    let { server, program, dirs } = await setUp('first-sync.b')
    cleanups.push(() => program.stop())
    await openMainPage(program, server)
    assert.deepEqual(await rooms(program), ['Alpha', 'Beta'])
    server.control.fault({ operation: 'getContent', stall: { at: 'request' } })
    const ls = opener(path.join(program.syncFolder, 'Beta'))
    await waitFor(() => heldListings(server).length > 0, { what: 'the held room listing' })

    await program.stop()
    ls.kill('SIGKILL')
    server.control.restore()
    program = await restart('first-sync.b.restart', dirs, server)
    cleanups.push(() => program.stop())
    await assertServerTree(program, server)
  })

  it('a kill during the first listing, before its end was saved: the next start goes on from what it has', async () => {
    let { server, program, dirs } = await setUp('first-sync.c')
    cleanups.push(() => program.stop())
    await openMainPage(program, server)
    assert.deepEqual(await rooms(program), ['Alpha', 'Beta'])
    server.control.fault({ operation: 'getContent', stall: { at: 'request' } })
    const ls = opener(path.join(program.syncFolder, 'Alpha', 'Sub'))
    // Alpha is listed; its folder Sub is held.
    await waitFor(() => heldListings(server).length > 0, { what: 'the held folder listing' })

    process.kill(-program.proc.pid, 'SIGKILL')
    await program.exited
    ls.kill('SIGKILL')
    await program.stop() // unmounts what the killed program left
    server.control.restore()
    // As after a power loss that took the end of the first synchronisation with it.
    const store = await findFile(dirs.root, 'sync.json', [dirs.home])
    assert.ok(store, 'the store sync on disk')
    await writeFile(store, JSON.stringify({ ...JSON.parse(await readFile(store, 'utf8')), persistedHasFirstSync: false }))

    program = await restart('first-sync.c.restart', dirs, server)
    cleanups.push(() => program.stop())
    assert.equal(await program.page.$('[data-testid="start-sync-error"]'), null)
    await assertServerTree(program, server)
    const flag = await program.invoke('store.get', { store: 'sync', key: 'persistedHasFirstSync' })
    assert.deepEqual(flag, { ok: true, value: true })
  })
})

async function findFile(dir, name, skip = []) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name)
    if (entry.isFile() && entry.name === name) return full
    if (entry.isDirectory() && !skip.includes(full)) {
      const found = await findFile(full, name, skip)
      if (found) return found
    }
  }
  return null
}
