// A file holds the server's bytes or nothing: a download the server answers short
// (with or without a Content-Length), long or cut half-way ends the read with an
// error or the server's exact bytes, never others, and leaves the file as the
// server has it for the next read; nothing of it is uploaded. A renderer killed
// during a slow download leaves the file equal to the server's. Files listed
// with sizes the server cannot mean are not shown as files of that size. The
// real program, the real mount.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, readFile, readdir, stat } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import {
  APP_URL,
  WINDOW_TITLE,
  artifactsDir,
  sleep,
  startPrivateBus,
  startProgram,
  startTrayHost,
  waitFor,
} from './harness.mjs'
import { sha256, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const here = path.dirname(fileURLToPath(import.meta.url))
const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'
const desk = (...args) => promisify(execFile)(PYTHON, [path.join(here, 'x11desk.py'), ...args], { timeout: 15_000 })

const USER = 'ann'
const ROOM = 'Lab'
const BIG = 12 * 1024 * 1024
const text = (name, content) => ({ type: 'file', name, content })
const sized = (name, size) => ({ type: 'file', name, size })
const FIXTURE = {
  time: '2024-03-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [
        text('short.txt', 'hello'),
        sized('short-chunked.bin', 102_400),
        text('long.txt', 'hello'),
        text('long-chunked.txt', 'hello'),
        sized('cut.bin', 200_000),
        sized('slow.bin', BIG),
        { type: 'folder', name: 'odd', children: [text('huge.txt', 'huge\n'), text('fine.txt', 'fine\n')] },
        { type: 'folder', name: 'later', children: [text('kept.txt', 'kept\n')] },
      ],
    },
  ],
}

// The server answers each of these downloads wrongly once.
const FAULTS = [
  { what: 'short, with its Content-Length', file: 'short.txt', rule: { reshape: { length: 3 } } },
  { what: 'short, without a Content-Length', file: 'short-chunked.bin', rule: { reshape: { length: 51_200, contentLength: false } } },
  { what: 'long', file: 'long.txt', rule: { reshape: { length: 74 } } },
  { what: 'long, without a Content-Length', file: 'long-chunked.txt', rule: { reshape: { length: 74, contentLength: false } } },
  { what: 'cut half-way', file: 'cut.bin', rule: { drop: { at: 'response' } } },
]

/** A read through the mount: its bytes, or its error code. */
async function readThroughMount(file) {
  try {
    return { bytes: await readFile(file) }
  } catch (error) {
    return { code: error.code }
  }
}

describe('a file holds the server\'s bytes', () => {
  let server
  let bus
  let tray
  let program
  let since = 0
  const local = (...parts) => path.join(program.syncFolder, ROOM, ...parts)
  const ref = (...parts) => `/${ROOM}/${parts.join('/')}`
  const downloadsOf = (id) => server.control.requests({ path: '/datarooms/downloadfile' }).filter((r) => r.query?.fileId === id)
  const shot = async (name) => {
    await mkdir(artifactsDir(), { recursive: true })
    await sleep(300)
    await desk('shot', path.join(artifactsDir(), `download-integrity-${name}.png`), WINDOW_TITLE)
  }
  const appPage = async () =>
    (await program.browser.waitForTarget((t) => t.type() === 'page' && t.url().startsWith(APP_URL), { timeout: 20_000 })).page()
  const cycles = () => program.logs().text.split('\n').filter((l) => l.includes('[SyncTrigger] Sync cycle completed successfully')).length
  async function syncNow() {
    await waitFor(() => tray.menu('Sync Now', 'read'), { timeoutMs: 30_000, what: '"Sync Now" to be enabled' })
    const before = cycles()
    await tray.menu('Sync Now', 'click')
    await waitFor(() => cycles() > before, { timeoutMs: 60_000, what: 'a completed sync cycle' })
  }
  // Registrations, new versions and uploads the program sent since the rows began.
  const uploadsSent = () =>
    server.control
      .requests({ since })
      .filter((r) => /register|version/i.test(r.operation ?? '') || /upload/i.test(r.path))
      .map((r) => `${r.method} ${r.path} ${r.operation ?? ''}`)

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    // A listing that answers a size the server cannot mean.
    server.control.listSizeAs({ item: ref('odd', 'huge.txt'), size: 2 ** 53 + 1 })
    bus = await startPrivateBus()
    tray = await startTrayHost(bus)
    program = await startProgram({
      name: 'download-integrity',
      server,
      browser: false,
      env: { DBUS_SESSION_BUS_ADDRESS: bus.address, LANG: 'C', LANGUAGE: null },
    })
    await signedInWithRoom(program, server, USER, ROOM)
    await readdir(local('later'))
    since = server.control.lastRequestSeq()
  })

  after(async () => {
    server?.control.restore()
    await program?.stop()
    await bus?.stop()
    await server?.stop()
  })

  for (const fault of FAULTS) {
    it(`a download answered ${fault.what}: the read ends with an error or the server's bytes, and the next read gets them`, async () => {
      const expected = server.control.content(ref(fault.file))
      const { id } = server.control.item(ref(fault.file))
      const before = downloadsOf(id).length
      server.control.fault({ route: '/datarooms/downloadfile', query: { fileId: id }, times: 1, ...fault.rule })
      const first = await readThroughMount(local(fault.file))
      if (first.code === undefined) assert.equal(sha256(first.bytes), sha256(expected), `the first read gave ${first.bytes.length} other bytes`)
      else assert.equal(first.code, 'EIO')
      assert.equal(downloadsOf(id).length, before + 1, 'the faulty download was made')
      assert.equal((await stat(local(fault.file))).size, expected.length, 'the file keeps the server\'s size')
      const again = await readThroughMount(local(fault.file))
      assert.equal(again.code, undefined, `the next read: ${again.code}`)
      assert.equal(sha256(again.bytes), sha256(expected))
      assert.equal((await stat(local(fault.file))).size, expected.length)
    })
  }

  it('a renderer killed 1.5 s into a slow 12 MiB download: the read ends with the server\'s bytes or an error, and the file equals the server\'s', async () => {
    const file = 'slow.bin'
    const expected = server.control.content(ref(file))
    assert.equal(expected.length, BIG)
    const { id } = server.control.item(ref(file))
    server.control.fault({
      route: '/datarooms/downloadfile',
      query: { fileId: id },
      times: 1,
      trickle: { bytesPerSecond: 2 * 1024 * 1024, chunkSize: 64 * 1024 },
    })
    const engine = new Map()
    for (const entry of await readdir('/proc')) {
      if (!/^\d+$/.test(entry)) continue
      const cmdline = await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '')
      if (!cmdline.startsWith('/usr/lib/qt6/libexec/QtWebEngineProcess') && !cmdline.includes('QtWebEngineProcess\0')) continue
      const st = (await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '')).replace(/^.*\) /, '').split(' ')
      if (Number(st[2]) === program.proc.pid) engine.set(Number(entry), Number(st[1]))
    }
    const renderers = [...engine].filter(([, parent]) => engine.has(parent)).map(([pid]) => pid)
    assert.ok(renderers.length > 0, 'no renderer process found')

    const reading = readThroughMount(local(file))
    await waitFor(async () => (downloadsOf(id)[0]?.responseBytes ?? 0) > 0, { timeoutMs: 20_000, what: 'the first bytes of the download' })
    await sleep(1500)
    assert.equal(downloadsOf(id)[0].outcome, 'pending', 'the slow download still runs at the kill')
    for (const pid of renderers) process.kill(pid, 'SIGKILL')
    const first = await reading
    if (first.code === undefined) assert.equal(sha256(first.bytes), sha256(expected), `the read gave ${first.bytes.length} other bytes`)
    else assert.equal(first.code, 'EIO')

    const page = await appPage()
    await page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 60_000 })
    const again = await readThroughMount(local(file))
    assert.equal(again.code, undefined, `the read after the page came back: ${again.code}`)
    assert.equal(again.bytes.length, BIG)
    assert.equal(sha256(again.bytes), sha256(expected))
    assert.equal((await stat(local(file))).size, BIG)
    await shot('after-renderer-killed')
  })

  it('files listed without a size, or with 2^53+1 bytes, are not shown as files of that size', async () => {
    // Listed so when the folder was first opened.
    const odd = await readdir(local('odd'))
    assert.ok(odd.includes('fine.txt'), `the folder lists its sound file: ${odd}`)
    if (odd.includes('huge.txt')) assert.notEqual((await stat(local('odd', 'huge.txt'))).size, 2 ** 53)
    // Created on the server later, found by a comparison.
    for (const [name, size] of [['null.txt', null], ['huge-later.txt', 2 ** 53 + 1]]) {
      server.control.createFile({ parent: ref('later'), name, content: `${name}\n` })
      server.control.listSizeAs({ item: ref('later', name), size })
    }
    server.control.createFile({ parent: ref('later'), name: 'sound.txt', content: 'sound\n' })
    await syncNow()
    const later = await readdir(local('later'))
    assert.ok(later.includes('sound.txt'), `the comparison brought the sound file: ${later}`)
    for (const name of ['null.txt', 'huge-later.txt']) {
      if (!later.includes(name)) continue
      const { size } = await stat(local('later', name))
      assert.ok(size !== 0 && size !== 2 ** 53, `${name} shows as ${size} bytes`)
    }
    assert.match(program.logs().text, /Invalid size for item ID|Refused file/)
  })

  it('nothing of the faulty downloads is uploaded: watched 30 s and after "Sync now"', async () => {
    await sleep(30_000)
    await syncNow()
    assert.deepEqual(uploadsSent(), [])
  })
})
