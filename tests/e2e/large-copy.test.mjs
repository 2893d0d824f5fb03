// A large copy into a data room goes up at the network's pace within a few connections
// and descriptors: 2 000 files of 0-64 KiB in 150 folders reach the server whole (paths,
// sizes, SHA-256) with at most 8 connections open at once and the native program holding
// far fewer descriptors than files waiting. Then, among those synced files, a log appended
// once a second for 5 minutes leaves the program's descriptors flat, and its last content
// reaches the server.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { appendFile, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { peakConnections, sleep, startProgram, startSyncEngine, waitFor } from './harness.mjs'
import { diskTree, differences, serverTree, sha256 } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Copies'
const FILES = 2000
const FOLDERS = 150
const FANOUT = 10
const MAX_SIZE = 64 * 1024
const MAX_CONNECTIONS = 8
const MAX_DESCRIPTORS = 200
const SOAK_SECONDS = 300
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [{ name: ROOM, roles: { [USER]: ['OWNER'] }, children: [] }],
}

/** Folders of a tree, breadth first, each with up to FANOUT subfolders: their paths below the copy's top. */
function folderPaths() {
  const paths = []
  for (let i = 0; i < FOLDERS; i++) {
    const parent = Math.floor(i / FANOUT) - 1
    paths.push(parent < 0 ? `top-${i + 1}` : `${paths[parent]}/sub-${i + 1}`)
  }
  return paths
}

/** Writes the tree with deterministic sizes (empty files among them) and contents. */
async function writeTree(dir) {
  let seed = 0x2545f491
  const next = () => {
    seed ^= seed << 13
    seed ^= seed >>> 17
    seed ^= seed << 5
    return seed >>> 0
  }
  const folders = folderPaths()
  for (const folder of folders) await mkdir(path.join(dir, folder), { recursive: true })
  for (let i = 0; i < FILES; i++) {
    const size = i % 50 === 0 ? 0 : next() % (MAX_SIZE + 1)
    const data = Buffer.alloc(size)
    for (let at = 0; at + 4 <= size; at += 4) data.writeUInt32LE(next(), at)
    await writeFile(path.join(dir, folders[i % FOLDERS], `file-${String(i).padStart(4, '0')}.bin`), data)
  }
}

const descriptorsOf = async (pid) => (await readdir(`/proc/${pid}/fd`)).length

/** Samples the program's descriptors every 100 ms until stopped; answers every sample. */
function sampleDescriptors(pid) {
  const samples = []
  let stopped = false
  const done = (async () => {
    while (!stopped) {
      samples.push(await descriptorsOf(pid).catch(() => 0))
      await sleep(100)
    }
  })()
  return async () => {
    stopped = true
    await done
    return samples
  }
}

describe('a large copy into a data room', () => {
  let server
  let program
  let source
  let roomDir

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    source = await mkdtemp(path.join(os.tmpdir(), 'vbd-large-copy-'))
    await writeTree(source)
    program = await startProgram({ name: 'large-copy', server, browser: false })
    await startSyncEngine(program, server, USER)
    roomDir = path.join(program.syncFolder, ROOM)
    await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).includes(ROOM), { timeoutMs: 60_000, what: 'the room' })
    await readdir(roomDir)
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
    if (source) await rm(source, { recursive: true, force: true })
  })

  it('2 000 files in 150 folders reach the server whole, within 8 connections and far fewer descriptors than files', async () => {
    const expected = await diskTree(source)
    const since = server.control.lastRequestSeq()
    const stopSampling = sampleDescriptors(program.proc.pid)
    await run('sh', ['-c', 'cp -r "$1"/* "$2"/', 'copy', source, roomDir])
    let last = []
    try {
      await waitFor(
        () => {
          last = differences(expected, serverTree(server, ROOM))
          return last.length === 0
        },
        { timeoutMs: 600_000, intervalMs: 2000, what: 'the copy on the server' },
      )
    } catch {
      assert.fail(`the server differs from the copy (${last.length} paths), first:\n${last.slice(0, 20).join('\n')}`)
    }
    const samples = await stopSampling()
    const peak = Math.max(...samples)
    assert.ok(peak <= MAX_DESCRIPTORS, `the native program held ${peak} descriptors at its peak (at most ${MAX_DESCRIPTORS})`)
    const requests = server.control.requests({ since })
    const connections = peakConnections(requests)
    assert.ok(connections <= MAX_CONNECTIONS, `${connections} connections were open at once (at most ${MAX_CONNECTIONS})`)
    // Every file once: none registered twice, none left out.
    const registrations = requests.filter((r) => r.operation === 'registerFileV2' || r.operation === 'registerFile')
    assert.equal(registrations.length, FILES)
  })

  it('a log appended once a second for 5 minutes among them: the descriptors stay flat and its last content arrives', async () => {
    const log = path.join(roomDir, 'top-1', 'app.log')
    let content = 'started\n'
    await writeFile(log, content)
    await waitFor(() => server.control.find(`/${ROOM}/top-1/app.log`) !== null, { timeoutMs: 60_000, what: 'the log on the server' })
    // The count once the log is synced and one append went, so what a first change opens counts already.
    await appendFile(log, 'line 0\n')
    content += 'line 0\n'
    await sleep(1000)
    const baseline = await descriptorsOf(program.proc.pid)
    const samples = []
    for (let i = 1; i <= SOAK_SECONDS; i++) {
      const line = `line ${i} ${new Date().toISOString()}\n`
      await appendFile(log, line)
      content += line
      if (i % 5 === 0) samples.push(await descriptorsOf(program.proc.pid))
      await sleep(1000)
    }
    const most = Math.max(...samples)
    const end = samples.at(-1)
    assert.ok(most - baseline <= 5, `descriptors grew from ${baseline} to ${most} while the log was appended (${samples.join(' ')})`)
    assert.ok(end - baseline <= 5, `descriptors ended at ${end}, from ${baseline}`)
    assert.equal(await readFile(log, 'utf8'), content)
    const hash = sha256(Buffer.from(content))
    await waitFor(
      () => {
        const item = server.control.find(`/${ROOM}/top-1/app.log`)
        return item !== null && server.control.contentSha256(item.id) === hash
      },
      { timeoutMs: 120_000, intervalMs: 1000, what: "the log's last content on the server" },
    )
  })
})
