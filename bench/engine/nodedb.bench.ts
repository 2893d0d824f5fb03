// Node database at scale: builds a tree of N rows (default 100 000) and times
// clearAllNodes, deleting a data room, findTempNodesUnder and getNodeByPath,
// once on the full schema and once without the parent-column indexes, each
// (schema, operation) in a child process of its own so that a slow one can be
// stopped. Prints each time, the ratio between the two schemas and the number
// of SQL-facility round trips per operation.
//
//   bench/engine/run [--rows N] [--timeout SECONDS]

/// <reference types="node" />
import { spawn } from 'node:child_process'
import { fileURLToPath } from 'node:url'

const OPERATIONS = ['clearAllNodes', 'deleteDataroom', 'findTempNodesUnder', 'getNodeByPath'] as const
type Operation = (typeof OPERATIONS)[number]
type Schema = 'indexed' | 'unindexed'

interface Measurement {
  ms: number
  roundTrips: number
  build?: { ms: number; roundTrips: number; rows: number }
}

const ROOMS = 4
const TOP_FOLDERS = 10
const SUB_FOLDERS = 10

function arg(name: string, fallback: number): number {
  const i = process.argv.indexOf(name)
  return i === -1 ? fallback : Number(process.argv[i + 1])
}

// ---- the child: one schema, one operation ----------------------------------

async function child(schema: Schema, operation: Operation, rows: number): Promise<Measurement> {
  // The repository reaches the facility through the bridge; here the bridge is the fake.
  const fake = await import('../../web/nodedb/testing')
  const db = await fake.createNodeDbFake({ upToVersion: schema === 'indexed' ? undefined : indexMigration() - 1 })
  await connectBridge(db.invoke)
  const { nodeRepository } = await import('../../web/nodedb/nodeRepository')
  const { setLogger } = await import('../../web/nodedb/log')
  setLogger({ error: (m) => console.error(m), warn: () => {}, info: () => {}, debug: () => {} })

  const { records, deepPaths } = tree(rows)
  db.facility.resetCalls()
  let start = performance.now()
  await nodeRepository.insertRemoteNodes(records)
  const build = { ms: performance.now() - start, roundTrips: db.facility.count(), rows: records.length }
  // Placed on disk: the local side mirrors the remote one (temporary rows are local only).
  db.exec('UPDATE node SET local_name = remote_name, local_parent_id = remote_parent_id WHERE remote_name IS NOT NULL')
  db.exec("UPDATE node SET remote_name = NULL, remote_parent_id = NULL WHERE id GLOB 'TEMP_*'")

  const roomIds = Array.from({ length: ROOMS }, (_, r) => `room-${r}`)
  db.facility.resetCalls()
  start = performance.now()
  switch (operation) {
    case 'clearAllNodes':
      await nodeRepository.clearAllNodes()
      if (db.rows().length !== 0) throw new Error('clearAllNodes left rows')
      break
    case 'deleteDataroom':
      await nodeRepository.deleteNode(roomIds[0])
      break
    case 'findTempNodesUnder': {
      const found = await nodeRepository.findTempNodesUnder(roomIds)
      if (found.length === 0) throw new Error('no temporary rows found')
      break
    }
    case 'getNodeByPath':
      for (const path of deepPaths) await nodeRepository.getNodeByPath(path)
      break
  }
  const ms = (performance.now() - start) / (operation === 'getNodeByPath' ? deepPaths.length : 1)
  const roundTrips = db.facility.count() / (operation === 'getNodeByPath' ? deepPaths.length : 1)
  return { ms, roundTrips, build }
}

/** The page's real bridge over a transport that answers from the fake, one turn of the event loop later. */
async function connectBridge(answer: (name: string, args: Record<string, unknown>) => Promise<unknown>): Promise<void> {
  ;(globalThis as { window?: unknown }).window ??= globalThis
  const { initBridge } = await import('../../web/shell/bridge')
  let answered: (callId: number, ok: boolean, json: string) => void = () => {}
  await initBridge({
    invoke(callId, name, _kind, payload) {
      setImmediate(() => {
        answer(name, JSON.parse(payload) as Record<string, unknown>).then(
          (value) => answered(callId, true, JSON.stringify(value ?? null)),
          (err: unknown) => answered(callId, false, JSON.stringify(String(err))),
        )
      })
    },
    answered: { connect: (handler) => (answered = handler) },
    nativeEvent: { connect: () => {} },
  })
}

function indexMigration(): number {
  // Resolved lazily so the parent does not load the engine.
  return indexVersion
}
let indexVersion = 0

/** ROOMS data rooms, each with TOP_FOLDERS × SUB_FOLDERS folders holding the files; every 100th file is an unfinished upload. */
function tree(rows: number) {
  type Rec = { id: string; displayName: string; type: 'dataroom' | 'folder' | 'file'; remote_name: string; remote_parent_id?: string; remote_size?: number; remote_mtime?: number }
  const records: Rec[] = []
  const leaves: { id: string; path: string }[] = []
  for (let r = 0; r < ROOMS; r++) {
    records.push({ id: `room-${r}`, displayName: `Room ${r}`, type: 'dataroom', remote_name: `Room ${r}` })
    for (let t = 0; t < TOP_FOLDERS; t++) {
      const top = `r${r}-f${t}`
      records.push({ id: top, displayName: `Folder ${t}`, type: 'folder', remote_name: `Folder ${t}`, remote_parent_id: `room-${r}` })
      for (let s = 0; s < SUB_FOLDERS; s++) {
        const sub = `${top}-${s}`
        records.push({ id: sub, displayName: `Sub ${s}`, type: 'folder', remote_name: `Sub ${s}`, remote_parent_id: top })
        leaves.push({ id: sub, path: `/Room ${r}/Folder ${t}/Sub ${s}` })
      }
    }
  }
  const files = Math.max(0, rows - records.length)
  const deepPaths: string[] = []
  for (let i = 0; i < files; i++) {
    const leaf = leaves[i % leaves.length]
    const name = `file-${i}.bin`
    const id = i % 100 === 99 ? `TEMP_${String(i).padStart(8, '0')}` : `file-${i}`
    records.push({ id, displayName: name, type: 'file', remote_name: name, remote_parent_id: leaf.id, remote_size: i, remote_mtime: 1734000000000 + i })
    if (i % Math.max(1, Math.floor(files / 100)) === 0 && !id.startsWith('TEMP_')) deepPaths.push(`${leaf.path}/${name}`)
  }
  return { records, deepPaths }
}

// ---- the parent: every (schema, operation) in a child of its own -----------

function runChild(schema: Schema, operation: Operation, rows: number, timeoutS: number): Promise<Measurement | 'timeout'> {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, [...process.execArgv, ...childCommand(), '--child', schema, operation, '--rows', String(rows)], {
      stdio: ['ignore', 'pipe', 'inherit'],
    })
    let out = ''
    proc.stdout.on('data', (d: Buffer) => (out += d.toString()))
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutS * 1000)
    proc.on('exit', (code, signal) => {
      clearTimeout(timer)
      if (signal === 'SIGKILL') return resolve('timeout')
      const line = out.split('\n').find((l) => l.startsWith('RESULT '))
      if (code !== 0 || !line) return reject(new Error(`${schema} ${operation} failed (exit ${code})\n${out}`))
      resolve(JSON.parse(line.slice('RESULT '.length)) as Measurement)
    })
  })
}

function childCommand(): string[] {
  return [process.env.VBD_VITE_NODE!, fileURLToPath(import.meta.url), '--']
}

function seconds(ms: number): string {
  return ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${ms.toFixed(ms < 10 ? 2 : 0)} ms`
}

async function parent(): Promise<void> {
  const rows = arg('--rows', 100_000)
  const timeoutS = arg('--timeout', 120)
  console.log(`node database, ${rows} rows (${ROOMS} data rooms, ${ROOMS * TOP_FOLDERS * (SUB_FOLDERS + 1)} folders, 1 in 100 files temporary); sql.js`)
  console.log(`each figure in a fresh database; without the indexes an operation is stopped after ${timeoutS} s\n`)
  const pad = (s: string, n: number) => s.padEnd(n)
  console.log(pad('operation', 20) + pad('with indexes', 15) + pad('without', 15) + pad('ratio', 10) + 'round trips')
  let build: Measurement['build']
  for (const op of OPERATIONS) {
    const withIdx = await runChild('indexed', op, rows, 600)
    if (withIdx === 'timeout') throw new Error(`${op} with indexes took over 600 s`)
    build ??= withIdx.build
    const without = await runChild('unindexed', op, rows, timeoutS)
    const per = op === 'getNodeByPath' ? ' (per lookup)' : ''
    const w = without === 'timeout' ? `> ${timeoutS} s` : seconds(without.ms)
    const ratio = without === 'timeout' ? `> ${Math.floor((timeoutS * 1000) / withIdx.ms)}×` : `${(without.ms / withIdx.ms).toFixed(1)}×`
    console.log(pad(op, 20) + pad(seconds(withIdx.ms), 15) + pad(w, 15) + pad(ratio, 10) + `${withIdx.roundTrips}${per}`)
  }
  if (build)
    console.log(
      `\nbuilding the ${build.rows} rows with insertRemoteNodes: ${seconds(build.ms)} ` +
        `(${((build.ms * 1000) / build.rows).toFixed(1)} µs per row), ${build.roundTrips} round trips`,
    )
}

async function main(): Promise<void> {
  const { nodeMigrations } = await import('../../web/shell/sql.fake')
  indexVersion = nodeMigrations().find((m) => m.description === 'Add indexes on node parent columns')!.version
  const c = process.argv.indexOf('--child')
  if (c === -1) return parent()
  const result = await child(process.argv[c + 1] as Schema, process.argv[c + 2] as Operation, arg('--rows', 100_000))
  console.log('RESULT ' + JSON.stringify(result))
}

// Awaited at the top level: the module loader stays up while the engine is imported.
try {
  await main()
  process.exit(0)
} catch (err) {
  console.error(err)
  process.exit(1)
}
