// Opening a file in the synchronisation folder streams its content from the
// server stand-in into the kit, the page directing the download and the bytes
// moving natively: the real program, the real mount. A download the server cuts, fails or stalls fails the read with an I/O
// error, never leaves a short file behind, and the next read tries again.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { readdir, readFile, stat } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { DEMO_FIXTURE, startProgram, startSyncEngine, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const STALL_LIMIT_MS = 2000
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

async function startEngine(program, server) {
  await startSyncEngine(program, server)
  const limit = await program.page.evaluate((ms) => window.__vaultbaysSync.setDownloadStallLimit(ms), STALL_LIMIT_MS)
  assert.equal(limit, STALL_LIMIT_MS)
}

/** Reads a file through the mount: its bytes, or the error code of the read. */
async function readThroughMount(file) {
  try {
    return { bytes: await readFile(file) }
  } catch (error) {
    return { code: error.code }
  }
}

const downloadsOf = (server, id) =>
  server.control.requests({ path: "/datarooms/downloadfile" }).filter((r) => r.query?.fileId === id)

describe('downloads through the mount', () => {
  let server
  let program
  const local = (ref) => path.join(program.syncFolder, ...ref.split('/').filter(Boolean))

  before(async () => {
    server = await startFakeServer({ fixture: DEMO_FIXTURE })
    program = await startProgram({ name: 'engine-download', server, browser: false })
    await startEngine(program, server)
    await waitFor(async () => (await readdir(program.syncFolder)).includes('Project Aurora'), {
      timeoutMs: 20_000,
      what: 'the data rooms in the synchronisation folder',
    })
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  const faults = [
    {
      what: 'cut mid-body',
      ref: '/Project Aurora/Drawings/Sketch notes.txt',
      rule: { drop: { at: 'response', afterBytes: 65536 } },
    },
    { what: 'answered 500', ref: '/Project Aurora/Timeline.txt', rule: { status: 500, body: { error: 'boom' } } },
    {
      what: 'stalled longer than the stall limit',
      ref: '/Project Aurora/Client Deliverables/Measurements.csv',
      rule: { stall: { at: 'body', ms: 30_000 } },
      slow: true,
    },
  ]
  for (const fault of faults) {
    it(`a download ${fault.what} fails the read with EIO; the next read downloads it whole`, async () => {
      const item = server.control.item(fault.ref)
      const expected = server.control.content(fault.ref)
      server.control.fault({ route: '/datarooms/downloadfile', query: { fileId: item.id }, times: 1, ...fault.rule })
      const startedAt = Date.now()
      const failed = await readThroughMount(local(fault.ref))
      const took = Date.now() - startedAt
      assert.equal(failed.code, 'EIO', `read of ${fault.ref} should fail, got ${failed.bytes?.length ?? 0} bytes`)
      if (fault.slow) assert.ok(took >= STALL_LIMIT_MS && took < 20_000, `the stall was given up after ${took} ms`)
      // Nothing short was taken for the file: it still has the server's size and is read again.
      assert.equal((await stat(local(fault.ref))).size, expected.length)
      const again = await readThroughMount(local(fault.ref))
      assert.equal(again.code, undefined, `second read: ${again.code}`)
      assert.equal(sha256(again.bytes), sha256(expected))
      assert.equal(downloadsOf(server, item.id).length, 2)
      assert.deepEqual(await program.page.evaluate(() => window.__vaultbaysSync.openTasks()), [])
    })
  }

  it('a reader that goes away mid-download ends the transfer, leaves no task open, and the next read gets the whole file', async () => {
    const ref = '/Project Aurora/Drawings/Archive/First draft.txt'
    const item = server.control.item(ref)
    server.control.fault({
      route: '/datarooms/downloadfile',
      query: { fileId: item.id },
      times: 1,
      trickle: { bytesPerSecond: 8192, chunkSize: 1024 },
    })
    const reader = spawn('cat', [local(ref)], { stdio: ['ignore', 'ignore', 'ignore'] })
    await waitFor(async () => (downloadsOf(server, item.id)[0]?.responseBytes ?? 0) > 0, {
      timeoutMs: 10_000,
      what: 'the first bytes of the download',
    })
    reader.kill('SIGKILL')
    await waitFor(async () => downloadsOf(server, item.id)[0]?.outcome === 'aborted', {
      timeoutMs: 10_000,
      what: 'the transfer to end',
    })
    await waitFor(async () => (await program.page.evaluate(() => window.__vaultbaysSync.openTasks())).length === 0, {
      timeoutMs: 10_000,
      what: 'no open task',
    })
    const again = await readThroughMount(local(ref))
    assert.equal(again.code, undefined, `second read: ${again.code}`)
    assert.equal(sha256(again.bytes), sha256(server.control.content(ref)))
    assert.equal(downloadsOf(server, item.id).length, 2)
  })

  it('every file of the selected data rooms reads as the server has it', async () => {
    const model = server.control.model()
    const files = model.items.filter((i) => i.type === 'FILE' && i.status === 'live' && !i.path.startsWith('/Board Minutes/'))
    assert.ok(files.length >= 10, `${files.length} files`)
    for (const file of files) {
      const read = await readThroughMount(local(file.path))
      assert.equal(read.code, undefined, `${file.path}: ${read.code}`)
      assert.equal(sha256(read.bytes), sha256(server.control.content(file.path)), file.path)
    }
    // The bytes went from the HTTP facility into the kit natively, not through the page.
    assert.equal((await program.page.evaluate(() => window.__vaultbaysSync.lastDownloadTiming()))?.via, 'native')
    // Read once more: from the local copy, without another download.
    const before = server.control.requests({ path: '/datarooms/downloadfile' }).length
    await readThroughMount(local('/Project Aurora/Site survey.log'))
    assert.equal(server.control.requests({ path: '/datarooms/downloadfile' }).length, before)
  })
})
