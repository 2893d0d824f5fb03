// See bench/engine/listing. Prints the figures and their ratios, measured in the same run.
import { execFile, spawn } from 'node:child_process'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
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

/** ROUNDS plain GraphQL walks of the tree from a process of their own; answers the median. */
async function plainWalks(server) {
  const { stdout } = await run(
    process.execPath,
    ['node_modules/vite-node/vite-node.mjs', '../bench/engine/listing.walk.ts', '--', server.url, server.caFile, server.controlUrl, shape.username, String(ROUNDS)],
    { cwd: path.join(repo, 'web'), maxBuffer: 16 * 1024 * 1024 },
  )
  const walks = stdout.trim().split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line))
  return { ms: median(walks.map((w) => w.ms)), graphql: walks[0].graphql, all: walks.map((w) => w.ms) }
}

const work = await mkdtemp(path.join(os.tmpdir(), 'vbd-bench-listing-'))
const server = await startServer(work)
let program
let plain
try {
  program = await startProgram({ name: 'bench-listing', server, browser: false })
  await startSyncEngine(program, server, shape.username)
  await waitFor(async () => (await run('ls', [program.syncFolder])).stdout.trim() !== '', {
    timeoutMs: 60_000,
    what: 'the data rooms',
  })
  const walk = await plainWalks(server)
  const pagesBefore = (await server.control.requests({ operation: 'getContent' })).length
  const first = await lsLR(program.syncFolder)
  const requests = (await server.control.requests({ operation: 'getContent' })).length - pagesBefore
  const listed = await medianLsLR(program.syncFolder)

  plain = await mkdtemp(path.join(os.tmpdir(), 'vbd-bench-plain-'))
  await plainCopy(plain, fixture.datarooms)
  const baseline = await medianLsLR(plain)

  console.log(`tree: ${items} items (${fixture.datarooms.length} data rooms, ${shape.files} files per innermost folder)`)
  console.log(`plain GraphQL walk (median of ${ROUNDS}, ${walk.all.map(seconds).join(' / ')} s): ${seconds(walk.ms)} s  (${walk.graphql} GraphQL requests)`)
  console.log(`first listing (ls -lR of the fresh mount): ${seconds(first.ms)} s  ${((first.ms / items) * 1000).toFixed(0)} us/item  (${requests} content pages)`)
  console.log(`ratio first listing / walk: ${(first.ms / walk.ms).toFixed(2)}x  (target <= 3x)`)
  console.log(`ls -lR of the listed mount (median of ${ROUNDS}): ${seconds(listed.ms)} s  (${listed.lines} lines)`)
  console.log(`ls -lR of a plain folder (median of ${ROUNDS}):   ${seconds(baseline.ms)} s  (${baseline.lines} lines)`)
  console.log(`ratio mount / plain: ${(listed.ms / baseline.ms).toFixed(2)}x  (target <= 1.5x)`)
} finally {
  await program?.stop()
  await server.stop()
  await rm(work, { recursive: true, force: true })
  if (plain) await rm(plain, { recursive: true, force: true })
}
