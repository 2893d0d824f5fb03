// Local changes that meet an upload on its way, through the mount against the
// server stand-in, which holds every part a few seconds: a file renamed or
// moved while it waits to be reported or while its parts are sent reaches the
// server once, under its final name and in its final folder, and a later rm
// deletes it there; a synced file overwritten three times in a row ends as its
// last content in its own version set, with no failed row, and a restart
// registers nothing again.
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, readdir, rename, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, openSignedIn, sleep, sql, startProgram, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Inflight'
const PART_SIZE = 1024 * 1024
const SIZE = 12 * PART_SIZE
// Each part is held this long, so a 12 MiB upload is on its way for about 15 s.
const PART_HOLD_MS = 2500
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  partSize: PART_SIZE,
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [
        { type: 'folder', name: 'Docs', children: [] },
        { type: 'file', name: 'report.bin', size: SIZE },
      ],
    },
  ],
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')
const liveItem = (server, ref) => server.control.model().items.find((i) => i.path === ref && i.status === 'live' && i.fileState !== 'DELETED') ?? null
const pendingItem = (server, ref) => server.control.model().items.find((i) => i.path === ref && i.status === 'pending') ?? null
const liveFilesNamed = (server, name) =>
  server.control.model().items.filter((i) => i.type === 'FILE' && i.name === name && i.status === 'live' && i.fileState !== 'DELETED')
const registrationsOf = (server, name, since = 0) =>
  server.control.requests({ operation: 'registerFileV2', since }).filter((r) => r.variables?.fileInput?.name === name)

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `inflight-${name}.png`) })
}

const rowTexts = (page) =>
  page.$$eval('[data-testid="file-transfer-center-file"]', (rows) => rows.map((r) => r.textContent.replace(/\s+/g, ' ').trim()))
const headerTitle = (page) => page.$eval('[data-testid="header-title"]', (n) => n.textContent.trim()).catch(() => null)

describe('local changes that meet an upload in flight', () => {
  let server
  let program
  let dirs
  let source
  const local = (ref) => path.join(program.syncFolder, ...ref.split('/').filter(Boolean))
  const rollbacks = () => program.logs().text.split('\n').filter((l) => l.includes('[ROLLBACK')).length

  async function signedIn() {
    await openSignedIn(program, server, USER)
    await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).includes(ROOM), { timeoutMs: 30_000, what: 'the data room' })
    await readdir(local(`/${ROOM}/Docs`))
    await program.page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
  }

  /** Copies a new 12 MiB file into the mount; answers its SHA-256 once cp has ended. */
  async function copyIn(ref) {
    const bytes = randomBytes(SIZE)
    const from = path.join(source, path.basename(ref))
    await writeFile(from, bytes)
    await run('cp', [from, local(ref)])
    return sha256(bytes)
  }

  /** The row of the file has the server's id, its name and its folder's id. */
  async function rowFollows(item) {
    return waitFor(async () => {
      const rows = await sql(program, 'SELECT id, displayName, remote_name, local_parent_id, remote_parent_id FROM node WHERE id = ? OR displayName = ?', [item.id, item.name])
      return rows.length === 1 &&
        rows[0].id === item.id &&
        rows[0].remote_name === item.name &&
        rows[0].remote_parent_id === item.parentId &&
        rows[0].local_parent_id === item.parentId
        ? rows[0]
        : null
    }, { timeoutMs: 30_000, what: `the row of ${item.name} following the server` })
  }

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'inflight', server, keepDirs: true })
    dirs = program.dirs
    source = path.join(dirs.root, 'sources')
    await mkdir(source, { recursive: true })
    await signedIn()
    server.control.fault({ route: 'PUT /api/storage/v1/uploads/*/parts/*', latencyMs: PART_HOLD_MS })
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
    if (dirs) await rm(dirs.root, { recursive: true, force: true })
  })

  for (const { at, ms, inFlight } of [
    { at: '0.5 s', ms: 500, inFlight: false },
    { at: '6 s', ms: 6000, inFlight: true },
  ]) {
    it(`a new file renamed ${at} after cp reaches the server once, under its new name`, { timeout: 120_000 }, async () => {
      const tag = at === '0.5 s' ? 'early' : 'late'
      const [oldName, newName] = [`renamed-${tag}.bin`, `renamed-${tag}-final.bin`]
      const rolledBack = rollbacks()
      const digest = await copyIn(`/${ROOM}/${oldName}`)
      await sleep(ms)
      if (inFlight) assert.ok(pendingItem(server, `/${ROOM}/${oldName}`), 'registered, its parts on their way')
      await rename(local(`/${ROOM}/${oldName}`), local(`/${ROOM}/${newName}`))
      const item = await waitFor(() => {
        const live = liveItem(server, `/${ROOM}/${newName}`)
        return live && !liveItem(server, `/${ROOM}/${oldName}`) ? live : null
      }, { timeoutMs: 90_000, what: `${newName} on the server` })
      assert.equal(server.control.contentSha256(item.id), digest)
      assert.equal(liveFilesNamed(server, oldName).length, 0)
      assert.equal(liveFilesNamed(server, newName).length, 1)
      // Registered under the name it had then; a rename only when the name changed later.
      const renames = server.control.requests({ operation: 'renameContentOnWhichIHaveAccessV2' }).filter((r) => r.variables?.contentId === item.id)
      assert.equal(registrationsOf(server, oldName).length + registrationsOf(server, newName).length, 1)
      assert.equal(renames.length, inFlight ? 1 : 0)
      await rowFollows(item)
      assert.equal(rollbacks(), rolledBack, 'nothing rolled back')
    })
  }

  for (const { at, ms, inFlight } of [
    { at: '0.5 s', ms: 500, inFlight: false },
    { at: '6 s', ms: 6000, inFlight: true },
  ]) {
    it(`a new file moved ${at} after cp reaches the server once, in its new folder; rm then deletes it there`, { timeout: 120_000 }, async () => {
      const name = `moved-${at === '0.5 s' ? 'early' : 'late'}.bin`
      const [from, to] = [`/${ROOM}/${name}`, `/${ROOM}/Docs/${name}`]
      const rolledBack = rollbacks()
      const digest = await copyIn(from)
      await sleep(ms)
      if (inFlight) assert.ok(pendingItem(server, from), 'registered, its parts on their way')
      await run('mv', [local(from), local(to)])
      const item = await waitFor(() => liveItem(server, to), { timeoutMs: 90_000, what: `${name} on the server in Docs` })
      assert.equal(server.control.contentSha256(item.id), digest)
      assert.equal(liveItem(server, from), null)
      assert.equal(liveFilesNamed(server, name).length, 1)
      await rowFollows(item)

      await run('rm', [local(to)])
      await waitFor(() => liveFilesNamed(server, name).length === 0, { timeoutMs: 30_000, what: `${name} deleted on the server` })
      await waitFor(async () => (await sql(program, 'SELECT id FROM node WHERE displayName = ?', [name])).length === 0, { what: `the row of ${name} gone` })
      // Not put back: the deletion was not refused.
      await sleep(2000)
      assert.equal(existsSync(local(to)), false)
      assert.equal(existsSync(local(from)), false)
      assert.equal(rollbacks(), rolledBack, 'nothing rolled back')
    })
  }

  it('a synced file overwritten, again 0.5 s later and again 10 s later while that upload runs: the last content in its version set, no failed row, and a restart registers nothing again', { timeout: 240_000 }, async () => {
    const ref = `/${ROOM}/report.bin`
    const name = path.basename(ref)
    const original = liveItem(server, ref)
    const contents = [randomBytes(SIZE), randomBytes(SIZE), randomBytes(SIZE)]
    await writeFile(local(ref), contents[0])
    await sleep(500)
    await writeFile(local(ref), contents[1])
    await sleep(9500)
    assert.ok(pendingItem(server, ref), 'the second content is on its way')
    await writeFile(local(ref), contents[2])

    const item = await waitFor(() => {
      const live = liveItem(server, ref)
      return live && server.control.contentSha256(live.id) === sha256(contents[2]) ? live : null
    }, { timeoutMs: 120_000, what: 'the last content on the server' })
    assert.equal(item.fileVersionSetId, original.fileVersionSetId)
    assert.equal(liveFilesNamed(server, name).length, 1)
    await rowFollows(item)
    await waitFor(async () => {
      const rows = (await rowTexts(program.page)).filter((t) => t.includes(name))
      return rows.some((t) => t.includes('Completed')) && !rows.some((t) => t.includes('File upload failed')) ? rows : null
    }, { timeoutMs: 30_000, what: 'the upload list without a failed row' })
    assert.notEqual(await headerTitle(program.page), 'Error during file uploads')
    await screenshot(program.page, 'overwritten')

    await program.stop()
    const since = server.control.lastRequestSeq()
    program = await startProgram({ name: 'inflight.restart', server, dirs, keepDirs: true })
    await signedIn()
    // Long enough for the kit to raise what it holds as not in sync and for its report to settle.
    await sleep(12_000)
    assert.deepEqual(registrationsOf(server, name, since), [], 'no new registration after the restart')
    assert.equal(liveFilesNamed(server, name).length, 1)
    assert.ok(!(await rowTexts(program.page)).some((t) => t.includes('File upload failed')))
    assert.notEqual(await headerTitle(program.page), 'Error during file uploads')
    await screenshot(program.page, 'restarted')
  })
})
