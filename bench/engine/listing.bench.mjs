// See bench/engine/listing. Prints the figures and their ratio, measured in the same run.
import { execFile } from 'node:child_process'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { startProgram, startSyncEngine, waitFor } from '../../tests/e2e/harness.mjs'

const run = promisify(execFile)
const { generatedTreeFixture, generatedTreeSize } = await import('../../tests/fake-server/dist/index.js')

const filesArg = process.argv.indexOf('--files')
const shape = { username: 'bench', files: filesArg > 0 ? Number(process.argv[filesArg + 1]) : 249 }
const fixture = generatedTreeFixture(shape)
const items = generatedTreeSize(shape)
const ROUNDS = 3

const seconds = (ms) => (ms / 1000).toFixed(2)

async function lsLR(folder) {
  const began = performance.now()
  const { stdout } = await run('ls', ['-lR', folder], { maxBuffer: 512 * 1024 * 1024 })
  return { ms: performance.now() - began, lines: stdout.split('\n').length }
}

/** The median of ROUNDS runs of `ls -lR`. */
async function medianLsLR(folder) {
  const times = []
  let lines = 0
  for (let i = 0; i < ROUNDS; i++) {
    const r = await lsLR(folder)
    times.push(r.ms)
    lines = r.lines
  }
  times.sort((a, b) => a - b)
  return { ms: times[Math.floor(ROUNDS / 2)], lines }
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

const server = await (await import('../../tests/fake-server/dist/index.js')).startFakeServer({ fixture })
let program
let plain
try {
  program = await startProgram({ name: 'bench-listing', server, browser: false })
  await startSyncEngine(program, server, 'bench')
  await waitFor(async () => (await run('ls', [program.syncFolder])).stdout.trim() !== '', {
    timeoutMs: 60_000,
    what: 'the data rooms',
  })
  const first = await lsLR(program.syncFolder)
  const listed = await medianLsLR(program.syncFolder)

  plain = await mkdtemp(path.join(os.tmpdir(), 'vbd-bench-plain-'))
  await plainCopy(plain, fixture.datarooms)
  const baseline = await medianLsLR(plain)
  const requests = server.control.requests({ operation: 'getContent' }).length

  console.log(`tree: ${items} items (${fixture.datarooms.length} data rooms, ${shape.files} files per innermost folder)`)
  console.log(`first listing (ls -lR of the fresh mount): ${seconds(first.ms)} s  ${((first.ms / items) * 1000).toFixed(0)} us/item  (${requests} content pages)`)
  console.log(`ls -lR of the listed mount (median of ${ROUNDS}): ${seconds(listed.ms)} s  (${listed.lines} lines)`)
  console.log(`ls -lR of a plain folder (median of ${ROUNDS}):   ${seconds(baseline.ms)} s  (${baseline.lines} lines)`)
  console.log(`ratio mount / plain: ${(listed.ms / baseline.ms).toFixed(2)}x  (target <= 5x)`)
} finally {
  await program?.stop()
  await server.stop()
  if (plain) await rm(plain, { recursive: true, force: true })
}
