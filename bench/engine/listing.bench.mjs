// See bench/engine/listing. Prints the figures and their ratios, measured in the same run.
import { execFile, spawn } from 'node:child_process'
import { lstat, mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { startProgram, startSyncEngine, waitFor } from '../../tests/e2e/harness.mjs'

const run = promisify(execFile)
const fake = await import('../../tests/fake-server/dist/index.js')
const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.join(here, '../..')

const filesArg = process.argv.indexOf('--files')
const shape = { username: 'bench', files: filesArg > 0 ? Number(process.argv[filesArg + 1]) : 249 }
const fixture = fake.generatedTreeFixture(shape)
const items = fake.generatedTreeSize(shape)
const ROUNDS = 3
// As many folders of a level in flight as the plain walk has (the engine's MAX_LEVELS_IN_FLIGHT).
const IN_FLIGHT = 8

const seconds = (ms) => (ms / 1000).toFixed(2)
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]

async function lsLR(folder) {
  const began = performance.now()
  const { stdout } = await run('ls', ['-lR', folder], { maxBuffer: 512 * 1024 * 1024 })
  return { ms: performance.now() - began, lines: stdout.split('\n').length }
}

/** The median of ROUNDS runs of `ls -lR`. */
async function medianLsLR(folder) {
  const runs = []
  for (let i = 0; i < ROUNDS; i++) runs.push(await lsLR(folder))
  return { ms: median(runs.map((r) => r.ms)), lines: runs[0].lines }
}

/**
 * The mount walked as the plain walk walks the server: every folder read once, each entry
 * stat'ed as `ls -l` does, at most IN_FLIGHT folders of a level at a time.
 */
async function walkFolders(root) {
  const began = performance.now()
  let entries = 0
  const walk = async (dir) => {
    const children = await readdir(dir, { withFileTypes: true })
    entries += children.length
    await Promise.all(children.map((child) => lstat(path.join(dir, child.name))))
    const folders = children.filter((child) => child.isDirectory()).map((child) => path.join(dir, child.name))
    for (let i = 0; i < folders.length; i += IN_FLIGHT) await Promise.all(folders.slice(i, i + IN_FLIGHT).map(walk))
  }
  await walk(root)
  return { ms: performance.now() - began, entries }
}

/** A fresh program, signed in, with the data rooms at its root. */
async function freshProgram(server, name) {
  const started = await startProgram({ name, server, browser: false })
  await startSyncEngine(started, server, shape.username)
  await waitFor(async () => (await run('ls', [started.syncFolder])).stdout.trim() !== '', {
    timeoutMs: 60_000,
    what: 'the data rooms',
  })
  return started
}

/** A plain folder of the fixture's shape, on the same file system as the private home. */
async function plainCopy(root, entries) {
  for (const room of entries) {
    const roomDir = path.join(root, room.name)
    await mkdir(roomDir, { recursive: true })
    const walk = async (dir, children) => {
      for (const child of children ?? []) {
        const target = path.join(dir, child.name)
        if (child.type === 'folder') {
          await mkdir(target)
          await walk(target, child.children)
        } else await writeFile(target, Buffer.alloc(child.size ?? 0, 0x61))
      }
    }
    await walk(roomDir, room.children)
  }
}

/** The fake server in a process of its own, as the reconcile bench runs it. */
async function startServer(work) {
  const fixtureFile = path.join(work, 'fixture.json')
  await writeFile(fixtureFile, JSON.stringify(fixture))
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
  const token = await remote.createToken(shape.username)
  const control = { createToken: () => token, requests: (filter) => remote.requests(filter) }
  return { ...started, control, stop: async () => void proc.kill('SIGTERM') }
}

/**
 * ROUNDS plain GraphQL walks of the tree from a process of their own, `inFlight` listings at
 * a time; answers the median. With `folders` (server paths), each of them walked alone.
 */
async function plainWalks(server, inFlight, folders = []) {
  const { stdout } = await run(
    process.execPath,
    ['node_modules/vite-node/vite-node.mjs', '../bench/engine/listing.walk.ts', '--', server.url, server.caFile, server.controlUrl, shape.username, String(ROUNDS), String(inFlight), ...folders],
    { cwd: path.join(repo, 'web'), maxBuffer: 16 * 1024 * 1024 },
  )
  const walks = stdout.trim().split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line))
  return { ms: median(walks.map((w) => w.ms)), graphql: walks[0].graphql, all: walks.map((w) => w.ms) }
}

// Innermost folders opened alone, each never listed before: their parents are listed first.
const LEAVES = ['Sub 000', 'Sub 001', 'Sub 002', 'Sub 003', 'Sub 004']
const leafParent = () => [fixture.datarooms[0].name, fixture.datarooms[0].children[0].name]

/** `ls -l` of each never-listed innermost folder of LEAVES on a fresh mount; answers the median. */
async function firstFolderOpens(root) {
  const parent = path.join(root, ...leafParent())
  await run('ls', ['-l', parent])
  const runs = []
  for (const leaf of LEAVES) {
    const began = performance.now()
    const { stdout } = await run('ls', ['-l', path.join(parent, leaf)], { maxBuffer: 16 * 1024 * 1024 })
    runs.push({ ms: performance.now() - began, lines: stdout.split('\n').length })
  }
  return { ms: median(runs.map((r) => r.ms)), all: runs.map((r) => r.ms), lines: runs[0].lines }
}

const work = await mkdtemp(path.join(os.tmpdir(), 'vbd-bench-listing-'))
const server = await startServer(work)
let program
let plain
try {
  const walk = await plainWalks(server, IN_FLIGHT)
  const walkOne = await plainWalks(server, 1)
  const walkLeaf = await plainWalks(server, 1, LEAVES.map((leaf) => '/' + [...leafParent(), leaf].join('/')))
  const pages = async () => (await server.control.requests({ operation: 'getContent' })).length

  // The first listing, as the walk: IN_FLIGHT folders of a level at a time.
  program = await freshProgram(server, 'bench-listing')
  let pagesBefore = await pages()
  const first = await walkFolders(program.syncFolder)
  const firstPages = (await pages()) - pagesBefore
  const listed = await medianLsLR(program.syncFolder)
  await program.stop()
  program = undefined

  // The first listing as `ls -lR` meets it: one folder at a time, on a second fresh start.
  program = await freshProgram(server, 'bench-listing-ls')
  pagesBefore = await pages()
  const firstLs = await lsLR(program.syncFolder)
  const firstLsPages = (await pages()) - pagesBefore
  await program.stop()
  program = undefined

  // One never-listed folder opened alone, on a third fresh start.
  program = await freshProgram(server, 'bench-listing-one')
  const leaf = await firstFolderOpens(program.syncFolder)
  await program.stop()
  program = undefined

  plain = await mkdtemp(path.join(os.tmpdir(), 'vbd-bench-plain-'))
  await plainCopy(plain, fixture.datarooms)
  const baseline = await medianLsLR(plain)

  const perItem = (ms) => `${((ms / items) * 1000).toFixed(0)} us/item`
  console.log(`tree: ${items} items (${fixture.datarooms.length} data rooms, ${shape.files} files per innermost folder)`)
  console.log(`plain GraphQL walk, ${IN_FLIGHT} listings of a level in flight (median of ${ROUNDS}, ${walk.all.map(seconds).join(' / ')} s): ${seconds(walk.ms)} s  (${walk.graphql} GraphQL requests)`)
  console.log(`first listing of the fresh mount, ${IN_FLIGHT} folders of a level in flight: ${seconds(first.ms)} s  ${perItem(first.ms)}  (${first.entries} entries, ${firstPages} content pages)`)
  console.log(`ratio first listing / walk: ${(first.ms / walk.ms).toFixed(2)}x  (target <= 3x)`)
  console.log(`plain GraphQL walk, one listing in flight (median of ${ROUNDS}, ${walkOne.all.map(seconds).join(' / ')} s): ${seconds(walkOne.ms)} s`)
  console.log(`first listing by ls -lR of a fresh mount (one folder at a time): ${seconds(firstLs.ms)} s  ${perItem(firstLs.ms)}  (${firstLsPages} content pages; ${(firstLs.ms / walk.ms).toFixed(2)}x the ${IN_FLIGHT}-in-flight walk)`)
  console.log(`ratio ls -lR first listing / one-in-flight walk: ${(firstLs.ms / walkOne.ms).toFixed(2)}x  (target <= 2x)`)
  const ms = (v) => `${v.toFixed(1)} ms`
  console.log(`plain GraphQL walk of one folder of ${shape.files} files (median of ${LEAVES.length}, ${walkLeaf.all.map(ms).join(' / ')}): ${ms(walkLeaf.ms)}`)
  console.log(`ls -l of one never-listed folder of ${shape.files} files (median of ${LEAVES.length}, ${leaf.all.map(ms).join(' / ')}): ${ms(leaf.ms)}  (${leaf.lines} lines)`)
  console.log(`ratio one folder's first ls -l / its walk: ${(leaf.ms / walkLeaf.ms).toFixed(2)}x`)
  console.log(`ls -lR of the listed mount (median of ${ROUNDS}): ${seconds(listed.ms)} s  (${listed.lines} lines)`)
  console.log(`ls -lR of a plain folder (median of ${ROUNDS}):   ${seconds(baseline.ms)} s  (${baseline.lines} lines)`)
  console.log(`ratio mount / plain: ${(listed.ms / baseline.ms).toFixed(2)}x  (target <= 1.5x)`)
} finally {
  await program?.stop()
  await server.stop()
  await rm(work, { recursive: true, force: true })
  if (plain) await rm(plain, { recursive: true, force: true })
}
