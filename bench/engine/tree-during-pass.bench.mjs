// See bench/engine/tree-during-pass. Prints the figures and their ratio, measured in the same run.
import { execFile, spawn } from 'node:child_process'
import { mkdtemp, readdir, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { startPrivateBus, startProgram, startSyncEngine, startTrayHost, waitFor } from '../../tests/e2e/harness.mjs'

const run = promisify(execFile)
const fake = await import('../../tests/fake-server/dist/index.js')
const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.join(here, '../..')

const filesArg = process.argv.indexOf('--files')
const FILES = filesArg > 0 ? Number(process.argv[filesArg + 1]) : 249
const knownArg = process.argv.indexOf('--known')
const KNOWN_FOLDERS = knownArg > 0 ? Number(process.argv[knownArg + 1]) : 40
const USER = 'bench'
const ROOM = 'Room 000'
const ROUNDS = 3
const pad = (n) => String(n).padStart(3, '0')
const leaf = () => Array.from({ length: FILES }, (_, i) => ({ type: 'file', name: `file-${pad(i)}.txt`, size: 64 }))
const folders = (count, sub) => Array.from({ length: count }, (_, i) => ({ type: 'folder', name: `Folder ${pad(i)}`, children: sub() }))
const subs = () => Array.from({ length: 10 }, (_, i) => ({ type: 'folder', name: `Sub ${pad(i)}`, children: leaf() }))
// Known to the program before the pass: what it compares while the new tree is walked.
const KNOWN = { type: 'folder', name: 'Known', children: folders(KNOWN_FOLDERS, subs) }
// Made on the server afterwards: 1 + 40 + 400 folders and 400 × FILES files.
const TREE = { type: 'folder', name: 'New', children: folders(40, subs) }
const count = (item) => 1 + (item.children ?? []).reduce((n, child) => n + count(child), 0)
const FIXTURE = {
  users: [{ username: USER }],
  datarooms: [{ name: ROOM, roles: { [USER]: ['EDITOR'] }, children: [KNOWN, { type: 'file', name: 'readme.txt', size: 10 }] }],
}

const seconds = (ms) => (ms / 1000).toFixed(2)
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]

/** The fake server in a process of its own, as the other engine benches run it. */
async function startServer(work) {
  const fixtureFile = path.join(work, 'fixture.json')
  await writeFile(fixtureFile, JSON.stringify(FIXTURE))
  const proc = spawn(process.execPath, [path.join(repo, 'tests/fake-server/dist/cli.js'), '--fixture', fixtureFile, '--json', '--control-port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const started = await new Promise((resolve, reject) => {
    let out = ''
    proc.stdout.on('data', (d) => {
      out += d.toString()
      if (out.includes('\n')) resolve(JSON.parse(out.split('\n')[0]))
    })
    proc.once('exit', (code) => reject(new Error(`the fake server ended (${code})`)))
  })
  const remote = fake.createControlClient({ url: started.controlUrl })
  // The harness takes the sign-in token without waiting: it is made beforehand.
  const token = await remote.createToken(USER)
  const control = { ...remote, createToken: () => token }
  return { ...started, control, stop: async () => void proc.kill('SIGTERM') }
}

/** ROUNDS plain GraphQL walks of the folder's subtree, `inFlight` listings at a time; answers the median. */
async function plainWalks(server, inFlight, folder) {
  const { stdout } = await run(
    process.execPath,
    ['node_modules/vite-node/vite-node.mjs', '../bench/engine/tree.walk.ts', '--', server.url, server.caFile, server.controlUrl, USER, String(ROUNDS), String(inFlight), folder],
    { cwd: path.join(repo, 'web'), maxBuffer: 16 * 1024 * 1024 },
  )
  const walks = stdout.trim().split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line))
  return { ms: median(walks.map((w) => w.ms)), graphql: walks[0].graphql, all: walks.map((w) => w.ms) }
}

async function find(dir) {
  const began = performance.now()
  const { stdout } = await run('find', [dir], { maxBuffer: 256 * 1024 * 1024 })
  return { ms: performance.now() - began, entries: stdout.split('\n').filter(Boolean).length }
}

const work = await mkdtemp(path.join(os.tmpdir(), 'vbd-bench-tree-'))
const server = await startServer(work)
const bus = await startPrivateBus()
let program
try {
  const tray = await startTrayHost(bus)
  program = await startProgram({ name: 'bench-tree-during-pass', server, browser: false, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } })
  await waitFor(() => tray.items.length > 0, { timeoutMs: 30_000, what: 'the tray item to register' })
  await startSyncEngine(program, server, USER)
  const roomDir = path.join(program.syncFolder, ROOM)
  await waitFor(async () => (await readdir(roomDir).catch(() => [])).includes('Known'), { timeoutMs: 60_000, what: 'the room' })
  const known = await find(path.join(roomDir, 'Known'))

  await server.control.createTree({ parent: `/${ROOM}`, children: [TREE] })
  const walkOne = await plainWalks(server, 1, `/${ROOM}/New`)

  const passes = () => program.logs().text.split('\n').filter((l) => l.includes('[SyncTrigger] Sync cycle completed successfully')).length
  const before = passes()
  const since = await server.control.lastRequestSeq()
  await waitFor(() => tray.menu('Sync Now', 'read'), { timeoutMs: 30_000, what: '"Sync Now" to be enabled' })
  const clicked = performance.now()
  await tray.menu('Sync Now', 'click')
  await waitFor(async () => (await readdir(roomDir)).includes('New'), { timeoutMs: 60_000, intervalMs: 10, what: 'the new tree on disk' })
  const findStart = performance.now()
  let passEnd
  const watch = (async () => {
    await waitFor(() => passes() > before, { timeoutMs: 600_000, intervalMs: 20, what: 'the pass to end' })
    passEnd = performance.now()
  })()
  const first = await find(path.join(roomDir, 'New'))
  const findEnd = performance.now()
  await watch
  const until = await server.control.lastRequestSeq()
  const asked = new Map()
  for (const r of await server.control.requests({ operation: 'getContent', since }))
    if (r.seq <= until) {
      const key = `${r.variables?.parentId} ${r.variables?.page?.page}`
      asked.set(key, (asked.get(key) ?? 0) + 1)
    }
  const twice = [...asked.values()].filter((n) => n > 1).length
  const listed = await find(path.join(roomDir, 'New'))
  await program.stop()

  // The same first find with no pass running, on a fresh start that finds the tree there.
  program = await startProgram({ name: 'bench-tree-no-pass', server, browser: false, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } })
  await startSyncEngine(program, server, USER)
  const freshRoom = path.join(program.syncFolder, ROOM)
  await waitFor(async () => (await readdir(freshRoom).catch(() => [])).includes('New'), { timeoutMs: 60_000, what: 'the room' })
  const alone = await find(path.join(freshRoom, 'New'))

  console.log(`tree: ${count(TREE)} items made on the server (40 folders of 10 folders of ${FILES} files); known tree: ${count(KNOWN)} items (listed in ${seconds(known.ms)} s)`)
  console.log(`plain GraphQL walk of the tree, one listing in flight (median of ${ROUNDS}, ${walkOne.all.map(seconds).join(' / ')} s): ${seconds(walkOne.ms)} s  (${walkOne.graphql} GraphQL requests)`)
  console.log(`first find of the tree while the pass runs: ${seconds(first.ms)} s  (${first.entries} entries; started ${seconds(findStart - clicked)} s after "Sync now")`)
  const beside = Math.max(0, Math.min(passEnd, findEnd) - findStart)
  console.log(`the pass ran beside the find for ${seconds(beside)} s (it ended ${seconds(passEnd - clicked)} s after "Sync now")`)
  console.log(`content pages asked during the pass and the find: ${[...asked.values()].reduce((a, b) => a + b, 0)}, asked twice: ${twice}  (target 0)`)
  console.log(`ratio first find while a pass runs / one-in-flight walk: ${(first.ms / walkOne.ms).toFixed(2)}x  (target <= 3x)`)
  console.log(`first find of the same tree with no pass running (a fresh start): ${seconds(alone.ms)} s  (${alone.entries} entries; ${(alone.ms / walkOne.ms).toFixed(2)}x the walk)`)
  console.log(`ratio first find while a pass runs / with none: ${(first.ms / alone.ms).toFixed(2)}x`)
  console.log(`find of the listed tree afterwards: ${seconds(listed.ms)} s  (${listed.entries} entries)`)
} finally {
  await program?.stop()
  await bus.stop()
  await server.stop()
  await rm(work, { recursive: true, force: true })
}
