// The engine while it is busy or the session changes, through the real program, the
// real mount and the server stand-in: a folder never opened lists at once while a
// slow download runs, and a file copied in while the session was revoked reaches
// the server once the user has signed in again, without a restart.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, openSignedIn, sleep, startProgram, startSyncEngine, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'bea'
const ROOM = 'Busy'
const BIG_SIZE = 3 * 1024 * 1024
const FIXTURE = {
  time: '2024-03-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [
        { type: 'file', name: 'big.bin', size: BIG_SIZE },
        {
          type: 'folder',
          name: 'Never opened',
          children: [
            { type: 'file', name: 'inside.txt', content: 'inside\n' },
            { type: 'folder', name: 'Deeper', children: [] },
          ],
        },
      ],
    },
  ],
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `busy-engine-${name}.png`) })
}

const liveItem = (server, ref) => server.control.model().items.find((i) => i.path === ref && i.status === 'live') ?? null

describe('browsing while a download runs', () => {
  let server
  let program
  const local = (ref) => path.join(program.syncFolder, ...ref.split('/').filter(Boolean))

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'busy-engine-download', server, browser: false })
    await startSyncEngine(program, server, USER)
    await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).includes(ROOM), {
      timeoutMs: 30_000,
      what: 'the data room',
    })
    assert.deepEqual((await readdir(local(`/${ROOM}`))).sort(), ['Never opened', 'big.bin'])
  })

  after(async () => {
    const stopped = await program?.stop()
    await server?.stop()
    assert.deepEqual(stopped?.mounted ?? [], [])
  })

  it('ls of a folder never opened answers within 5 s while a file downloads at 100 KB/s; the file arrives whole', async () => {
    const ref = `/${ROOM}/big.bin`
    const item = server.control.item(ref)
    server.control.fault({
      route: '/datarooms/downloadfile',
      query: { fileId: item.id },
      times: 1,
      trickle: { bytesPerSecond: 100 * 1024, chunkSize: 16 * 1024 },
    })
    const download = () => server.control.requests({ path: '/datarooms/downloadfile' }).find((r) => r.query?.fileId === item.id)
    const read = readFile(local(ref))
    await waitFor(() => (download()?.responseBytes ?? 0) > 0, { timeoutMs: 15_000, what: 'the first bytes of the download' })

    const startedAt = Date.now()
    const listed = await readdir(local(`/${ROOM}/Never opened`))
    const took = Date.now() - startedAt
    assert.deepEqual(listed.sort(), ['Deeper', 'inside.txt'])
    assert.ok(took < 5000, `the listing took ${took} ms`)
    assert.equal(download().outcome, 'pending', 'the download still runs')
    assert.equal(await readFile(local(`/${ROOM}/Never opened/inside.txt`), 'utf8'), 'inside\n')

    const bytes = await read
    assert.equal(bytes.length, BIG_SIZE)
    assert.equal(sha256(bytes), sha256(server.control.content(ref)))
    assert.deepEqual(await program.page.evaluate(() => window.__vaultbaysSync.openTasks()), [])
  })
})

describe('an upload while the session is revoked', () => {
  let server
  let program
  const local = (ref) => path.join(program.syncFolder, ...ref.split('/').filter(Boolean))

  before(async () => {
    program = await startProgram({ name: 'busy-engine-signin', server: { fixture: FIXTURE } })
    server = program.server
    await openSignedIn(program, server, USER)
    await program.page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
    await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).includes(ROOM), {
      timeoutMs: 30_000,
      what: 'the data room',
    })
    // Every folder listed: the first synchronisation ends and the main page shows the uploads.
    await readdir(program.syncFolder, { recursive: true })
    await program.page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
  })

  after(async () => {
    const stopped = await program?.stop()
    assert.deepEqual(stopped?.mounted ?? [], [])
  })

  it('a file copied in after the revocation reaches the server once the user signs in again', async () => {
    server.control.revokeTokens({ username: USER })
    const source = path.join(program.dirs.root, 'after-revoke.txt')
    const content = `copied while signed out ${Date.now()}\n`
    await writeFile(source, content)
    await run('cp', [source, local(`/${ROOM}/after-revoke.txt`)])

    await program.page.waitForFunction(() => location.pathname === '/login' && location.search === '?reason=sessionExpired', {
      timeout: 30_000,
    })
    const registrations = () => server.control.requests({ path: '/graphql' }).filter((r) => /^registerFile/.test(r.operation ?? ''))
    await waitFor(() => registrations().length > 0, { timeoutMs: 30_000, what: 'the refused registration' })
    assert.ok(registrations().every((r) => r.status === 401), JSON.stringify(registrations().map((r) => r.status)))
    assert.equal(liveItem(server, `/${ROOM}/after-revoke.txt`), null)
    await screenshot(program.page, 'session-expired')

    await program.page.click('[data-testid="sign-in-button"]')
    const item = await waitFor(() => liveItem(server, `/${ROOM}/after-revoke.txt`), {
      timeoutMs: 90_000,
      what: 'the file on the server',
    })
    assert.equal(server.control.content(item.id).toString('utf8'), content)
    await program.page.waitForSelector('[data-testid="main-page"]', { timeout: 30_000 })
    const rows = () => program.page.$$eval('[data-testid="file-transfer-center-file"]', (all) => all.map((r) => r.textContent.replace(/\s+/g, ' ').trim()))
    await waitFor(async () => (await rows()).some((row) => row.includes('after-revoke.txt') && row.includes('Completed')), {
      timeoutMs: 30_000,
      what: 'the row completed',
    })
    await screenshot(program.page, 'uploaded-after-sign-in')
  })
})
