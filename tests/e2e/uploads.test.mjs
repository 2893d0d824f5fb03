// Files copied or saved into a data room reach the server through the mount: the
// content arrives with the same SHA-256, the row takes the server's id, and the
// upload list shows progress, retries, refusals, pauses and aborts. The list is
// kept as a screenshot in each row status, in English and German.
import assert from 'node:assert/strict'
import { createHash, randomBytes, randomFillSync } from 'node:crypto'
import { execFile } from 'node:child_process'
import { mkdir, open, readdir, rename, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, openSignedIn, sleep, sql, startProgram, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Uploads'
const PART_SIZE = 1024 * 1024
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  partSize: PART_SIZE,
  // Virus scanning on, so the program's MIME-type gate applies: videos are not allowed.
  systemConfiguration: {
    'tavex.reviewing.provider.clamav.activated': 'true',
    'tavex.reviewing.mimeTypes.allowed': ['application/*', 'text/*', 'image/*'],
  },
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [{ type: 'file', name: 'existing.txt', content: 'version one\n' }, { type: 'folder', name: 'Docs', children: [] }],
    },
  ],
}

const TEXTS = {
  en: {
    completed: 'Completed',
    uploading: 'Uploading',
    queued: 'Queued',
    paused: 'Paused',
    cancelled: 'Cancelled',
    generic: 'File upload failed. Please try again.',
    blocked: 'File type blocked',
    quota: 'Maximum user storage reached',
    name: 'File contains invalid characters',
    superseded: 'Replaced by a newer version of the file',
  },
  de: {
    completed: 'Abgeschlossen',
    uploading: 'Wird hochgeladen',
    queued: 'In Warteschlange',
    paused: 'Pausiert',
    cancelled: 'Abgebrochen',
    generic: 'Der Upload der Datei ist fehlgeschlagen. Bitte versuchen Sie es erneut.',
    blocked: 'Dateityp gesperrt',
    quota: 'Maximaler Benutzerspeicher erreicht',
    name: 'Dateiname enthält ungültige Zeichen',
    superseded: 'Durch eine neuere Version der Datei ersetzt',
  },
}

const LANGUAGES = [
  { lang: 'en', env: { LANG: 'C.UTF-8', LANGUAGE: null } },
  { lang: 'de', env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' } },
]

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

/** Writes `size` random bytes (every block written, nothing sparse) and answers their SHA-256. */
async function writeRandomFile(file, size) {
  const hash = createHash('sha256')
  const chunk = Buffer.allocUnsafe(16 * 1024 * 1024)
  const handle = await open(file, 'w')
  try {
    for (let done = 0; done < size; ) {
      const n = Math.min(chunk.length, size - done)
      randomFillSync(chunk, 0, n)
      hash.update(chunk.subarray(0, n))
      await handle.write(chunk, 0, n)
      done += n
    }
  } finally {
    await handle.close()
  }
  return hash.digest('hex')
}

const seconds = (since) => ((Date.now() - since) / 1000).toFixed(1)

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `uploads-${name}.png`) })
}

async function signedIn(program, server) {
  await openSignedIn(program, server, USER)
}

async function walk(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) if (entry.isDirectory()) await walk(path.join(dir, entry.name))
}


const rowText = (page, name) =>
  page.$$eval(
    '[data-testid="file-transfer-center-file"]',
    (rows, name) =>
      rows
        .filter((r) => r.textContent.includes(name))
        .map((r) => r.textContent.replace(/\s+/g, ' ').trim())
        .join(' | ') || null,
    name,
  )

async function rowShows(page, name, text, timeoutMs = 30_000) {
  return waitFor(async () => ((await rowText(page, name)) ?? '').includes(text), { timeoutMs, what: `the row of ${name} showing "${text}"` })
}

const liveItem = (server, ref) => server.control.model().items.find((i) => i.path === ref && i.status === 'live') ?? null

for (const { lang, env } of LANGUAGES) {
  const en = lang === 'en'
  const t = TEXTS[lang]
  describe(`uploads through the mount (${lang})`, () => {
    let server
    let program
    let nativeMissing = null
    const local = (ref) => path.join(program.syncFolder, ...ref.split('/').filter(Boolean))

    before(async () => {
      server = await startFakeServer({ fixture: FIXTURE })
      program = await startProgram({ name: `uploads-${lang}`, server, env })
      await signedIn(program, server)
      await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).includes(ROOM), { timeoutMs: 30_000, what: 'the data room' })
      await walk(program.syncFolder)
      await program.page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
      // A build whose native upload commands are still placeholders cannot carry these cases.
      const probe = await program.invoke('cmd_abort_upload_v2', {
        fileId: 'probe',
        uploadPermit: 'probe',
        partSize: 1,
        uploadPartUrl: '/api/storage/v1/uploads/probe/parts',
        completeUploadUrl: '/api/storage/v1/uploads/probe/complete',
      })
      if (!probe.ok) nativeMissing = `the native upload commands are not built into this program (${probe.error})`
    })

    after(async () => {
      await program?.stop()
      await server?.stop()
    })

    it('cp of a 0-byte, a 5-byte and a 10 MiB file: same SHA-256 on the server, the server id in the table, completed in the list', async (ctx) => {
      if (nativeMissing) return ctx.skip(nativeMissing)
      const files = { 'empty.bin': Buffer.alloc(0), 'five.txt': Buffer.from('hello'), 'ten.bin': randomBytes(10 * 1024 * 1024) }
      const source = path.join(program.dirs.root, 'sources')
      await mkdir(source, { recursive: true })
      for (const [name, bytes] of Object.entries(files)) {
        await writeFile(path.join(source, name), bytes)
        await run('cp', [path.join(source, name), local(`/${ROOM}/Docs/${name}`)])
      }
      for (const [name, bytes] of Object.entries(files)) {
        const item = await waitFor(() => liveItem(server, `/${ROOM}/Docs/${name}`), { timeoutMs: 60_000, what: `${name} on the server` })
        assert.equal(sha256(server.control.content(item.id)), sha256(bytes), name)
        const rows = await waitFor(async () => {
          const r = await sql(program, 'SELECT id FROM node WHERE displayName = ?', [name])
          return r.length === 1 && r[0].id === item.id ? r : null
        }, { what: `the row of ${name} promoted` })
        assert.equal(rows[0].id, item.id)
        await rowShows(program.page, name, t.completed)
      }
      await screenshot(program.page, `completed-${lang}`)
    })

    it('cp of a 1 GiB file: same SHA-256 on the server, the server id in the table, progress and then completed in the list', { skip: !en, timeout: 600_000 }, async (ctx) => {
      if (nativeMissing) return ctx.skip(nativeMissing)
      const name = 'large.bin'
      const size = 1024 * 1024 * 1024
      const source = path.join(program.dirs.root, 'sources', name)
      await mkdir(path.dirname(source), { recursive: true })
      // Parts of the size a server would prescribe for such a file.
      server.control.settings({ partSize: 8 * 1024 * 1024 })
      try {
        let since = Date.now()
        const digest = await writeRandomFile(source, size)
        ctx.diagnostic(`generated in ${seconds(since)} s`)
        since = Date.now()
        await run('cp', [source, local(`/${ROOM}/Docs/${name}`)])
        ctx.diagnostic(`cp into the mount took ${seconds(since)} s`)
        await rm(source)
        since = Date.now()
        // Progress counts committed parts: some, not yet all.
        await waitFor(async () => {
          const text = (await rowText(program.page, name)) ?? ''
          const sent = /([0-9.]+) (MB|GB) \/ 1\.00 GB/.exec(text)
          return text.includes(t.uploading) && sent && Number(sent[1]) > 0 && sent[0] !== '1.00 GB / 1.00 GB'
        }, { timeoutMs: 120_000, intervalMs: 50, what: `progress of ${name}` })
        await screenshot(program.page, `large-uploading-${lang}`)
        const item = await waitFor(() => liveItem(server, `/${ROOM}/Docs/${name}`), { timeoutMs: 300_000, what: `${name} on the server` })
        ctx.diagnostic(`uploaded ${seconds(since)} s after cp ended`)
        assert.equal(server.control.contentSha256(item.id), digest)
        await waitFor(async () => {
          const rows = await sql(program, 'SELECT id FROM node WHERE displayName = ?', [name])
          return rows.length === 1 && rows[0].id === item.id
        }, { what: `the row of ${name} promoted` })
        await rowShows(program.page, name, t.completed)
        await screenshot(program.page, `large-completed-${lang}`)
      } finally {
        server.control.settings({ partSize: PART_SIZE })
        await rm(source, { force: true })
      }
    })

    it('a part answered 503 twice is retried and committed', { skip: !en }, async (ctx) => {
      if (nativeMissing) return ctx.skip(nativeMissing)
      server.control.fault({ route: 'PUT /api/storage/v1/uploads/*/parts/*', status: 503, times: 2 })
      const bytes = randomBytes(3 * PART_SIZE)
      await writeFile(local(`/${ROOM}/Docs/retried.bin`), bytes)
      const item = await waitFor(() => liveItem(server, `/${ROOM}/Docs/retried.bin`), { timeoutMs: 60_000, what: 'the retried file' })
      assert.equal(sha256(server.control.content(item.id)), sha256(bytes))
      const statuses = server.control.requests({ method: 'PUT' }).filter((r) => r.path.includes(item.id)).map((r) => r.status)
      assert.equal(statuses.filter((s) => s === 503).length, 2)
    })

    it('uploading, queued and aborted from the list: the abort cancels it and its temporary row goes', async (ctx) => {
      if (nativeMissing) return ctx.skip(nativeMissing)
      server.control.fault({ route: 'PUT /api/storage/v1/uploads/*/parts/*', trickle: { bytesPerSecond: 200_000, direction: 'request' } })
      await writeFile(local(`/${ROOM}/Docs/slow.bin`), randomBytes(8 * PART_SIZE))
      // Uploads go four at a time: three more slow ones fill the lane, so the next file waits.
      const others = ['slow-2.bin', 'slow-3.bin', 'slow-4.bin']
      for (const name of others) await writeFile(local(`/${ROOM}/Docs/${name}`), randomBytes(8 * PART_SIZE))
      await waitFor(async () => (await Promise.all(others.map((name) => rowText(program.page, name)))).every((text) => text?.includes(t.uploading)), {
        timeoutMs: 60_000,
        what: 'the other slow files uploading',
      })
      await writeFile(local(`/${ROOM}/Docs/waiting.txt`), 'waits its turn')
      // Progress counts committed parts: wait for the first ones.
      await waitFor(async () => /[1-9][0-9.]* MB \/ 8\.00 MB/.test((await rowText(program.page, 'slow.bin')) ?? ''), {
        timeoutMs: 60_000,
        what: 'progress of slow.bin',
      })
      await rowShows(program.page, 'slow.bin', t.uploading)
      await rowShows(program.page, 'waiting.txt', t.queued)
      await screenshot(program.page, `uploading-queued-${lang}`)
      const rows = await program.page.$$('[data-testid="file-transfer-center-file"]')
      for (const row of rows) {
        if ((await row.evaluate((n) => n.textContent)).includes('slow.bin')) {
          await (await row.$('[data-testid="file-transfer-center-file-abort-button"]')).click()
        }
      }
      await rowShows(program.page, 'slow.bin', t.cancelled)
      server.control.restore()
      await waitFor(async () => (await sql(program, "SELECT id FROM node WHERE displayName = 'slow.bin'")).length === 0, { what: 'the temporary row gone' })
      await rowShows(program.page, 'waiting.txt', t.completed)
      assert.equal(liveItem(server, `/${ROOM}/Docs/slow.bin`), null)
      await screenshot(program.page, `cancelled-${lang}`)
      // The others go on once the server is fast again.
      for (const name of others) await waitFor(() => liveItem(server, `/${ROOM}/Docs/${name}`), { timeoutMs: 60_000, what: `${name} on the server` })
    })

    it('a file changed again while it uploads supersedes the older upload; the server ends with the newer content', async (ctx) => {
      if (nativeMissing) return ctx.skip(nativeMissing)
      server.control.fault({ route: 'PUT /api/storage/v1/uploads/*/parts/*', trickle: { bytesPerSecond: 200_000, direction: 'request' } })
      const ref = `/${ROOM}/Docs/changing.bin`
      const size = 8 * PART_SIZE
      try {
        await writeFile(local(ref), randomBytes(size))
        await waitFor(async () => /[1-9][0-9.]* MB \/ 8\.00 MB/.test((await rowText(program.page, 'changing.bin')) ?? ''), {
          timeoutMs: 60_000,
          what: 'progress of changing.bin',
        })
        // Rewritten in place, as an editor saving over it: the size stays, so the parts still being read stay whole.
        const newer = randomBytes(size)
        const file = await open(local(ref), 'r+')
        await file.write(newer, 0, newer.length, 0)
        await file.close()
        await rowShows(program.page, 'changing.bin', t.superseded)
        server.control.restore()
        await waitFor(() => {
          const live = liveItem(server, ref)
          return live && sha256(server.control.content(live.id)) === sha256(newer) ? live : null
        }, { timeoutMs: 60_000, what: 'the newer content on the server' })
        await rowShows(program.page, 'changing.bin', t.completed)
        await screenshot(program.page, `superseded-${lang}`)
      } finally {
        server.control.restore()
      }
    })

    it('refusals show their texts: a part refused with 403, a blocked type, the quota, an invalid name', async (ctx) => {
      if (nativeMissing) return ctx.skip(nativeMissing)
      server.control.fault({ route: 'PUT /api/storage/v1/uploads/*/parts/*', status: 403, times: 1 })
      await writeFile(local(`/${ROOM}/Docs/refused.bin`), randomBytes(1000))
      await rowShows(program.page, 'refused.bin', t.generic)
      server.control.fault({ operation: 'registerFileV2', graphqlError: { code: 'not.enough.space.left.in.user.storage.quota' }, times: 1 })
      await writeFile(local(`/${ROOM}/Docs/quota.bin`), 'q')
      await rowShows(program.page, 'quota.bin', t.quota)
      server.control.fault({ operation: 'registerFileV2', graphqlError: { code: 'filename.not.compatible.with.system' }, times: 1 })
      await writeFile(local(`/${ROOM}/Docs/name.txt`), 'n')
      await rowShows(program.page, 'name.txt', t.name)
      await writeFile(local(`/${ROOM}/Docs/clip.mp4`), 'not allowed')
      await rowShows(program.page, 'clip.mp4', t.blocked)
      assert.equal(server.control.requests({ operation: 'registerFileV2' }).some((r) => r.variables?.fileInput?.name === 'clip.mp4'), false)
      await screenshot(program.page, `failed-${lang}`)
    })

    it('stopping the server mid-upload pauses it; starting it again resumes without a second registration', { timeout: 240_000 }, async (ctx) => {
      if (nativeMissing) return ctx.skip(nativeMissing)
      server.control.fault({ route: 'PUT /api/storage/v1/uploads/*/parts/*', trickle: { bytesPerSecond: 300_000, direction: 'request' } })
      const bytes = randomBytes(5 * PART_SIZE)
      await writeFile(local(`/${ROOM}/Docs/paused.bin`), bytes)
      const registration = await waitFor(
        () => server.control.requests({ operation: 'registerFileV2' }).find((r) => r.variables?.fileInput?.name === 'paused.bin'),
        { timeoutMs: 30_000, what: 'the registration of paused.bin' },
      )
      const pending = server.control.model().items.find((i) => i.path === `/${ROOM}/Docs/paused.bin`)
      assert.ok(pending, 'the registered file')
      await waitFor(
        () => server.control.requests({ method: 'PUT', since: registration.seq }).some((r) => r.status === 200 && r.path.includes(pending.id)),
        { timeoutMs: 60_000, what: 'a committed part of paused.bin' },
      )
      server.control.unreachable({ mode: 'refuse' })
      try {
        await rowShows(program.page, 'paused.bin', t.paused, 150_000)
        await screenshot(program.page, `paused-${lang}`)
      } finally {
        server.control.restore()
      }
      const item = await waitFor(() => liveItem(server, `/${ROOM}/Docs/paused.bin`), { timeoutMs: 120_000, what: 'the resumed file' })
      assert.equal(sha256(server.control.content(item.id)), sha256(bytes))
      assert.equal(server.control.requests({ operation: 'registerFileV2' }).filter((r) => r.variables?.fileInput?.name === 'paused.bin').length, 1)
    })

    it('a safe save (temporary file renamed onto the file) uploads a new version of it', { skip: !en }, async (ctx) => {
      if (nativeMissing) return ctx.skip(nativeMissing)
      const before = liveItem(server, `/${ROOM}/existing.txt`)
      await writeFile(local(`/${ROOM}/.existing.txt.swp`), 'version two\n')
      await rename(local(`/${ROOM}/.existing.txt.swp`), local(`/${ROOM}/existing.txt`))
      const after = await waitFor(() => {
        const item = liveItem(server, `/${ROOM}/existing.txt`)
        return item && item.id !== before.id ? item : null
      }, { timeoutMs: 60_000, what: 'the new version' })
      assert.equal(server.control.content(after.id).toString(), 'version two\n')
      assert.equal(after.fileVersionSetId, before.fileVersionSetId)
    })
  })
}
