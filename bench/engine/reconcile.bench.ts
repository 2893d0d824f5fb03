// Reconciliation of an unchanged generated tree (100 040 items by default): the
// page's engine in this process, its GraphQL client talking HTTPS to the fake
// server on loopback, the node database on sql.js behind the page's real bridge
// (each round trip answered one event-loop turn later). The baseline, measured in
// the same run, is a plain walk of the same tree with the same listing query and
// the same number of listings in flight. Prints both times, their ratio, the
// GraphQL requests and the bridge round trips of one pass.
//
//   bench/engine/reconcile [--files N]   (N files per innermost folder; default 249)

/// <reference types="node" />
import { spawn } from 'node:child_process'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { connectGraphql, folderTree, plainWalk } from './graphqlWalk'

const filesArg = process.argv.indexOf('--files')
const shape = { username: 'bench', files: filesArg > 0 ? Number(process.argv[filesArg + 1]) : 249 }
const seconds = (ms: number) => (ms / 1000).toFixed(2)
const SYNC_ROOT = '/home/bench/Vaultbays Drive'
const ITEM_COMMANDS = new Set([
  'cmd_create_file',
  'cmd_create_folder',
  'cmd_delete_file',
  'cmd_delete_folder',
  'cmd_rename_item',
  'cmd_move_item',
  'cmd_update_folder_public_state',
])

// The server runs in a process of its own, as it does for the program.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const fake: any = await import('../../tests/fake-server/dist/index.js')
const work = await mkdtemp(path.join(os.tmpdir(), 'vbd-bench-reconcile-'))
const fixtureFile = path.join(work, 'fixture.json')
await writeFile(fixtureFile, JSON.stringify(fake.generatedTreeFixture(shape)))
const serverProc = spawn(process.execPath, [fileURLToPath(new URL('../../tests/fake-server/dist/cli.js', import.meta.url)), '--fixture', fixtureFile, '--json', '--control-port', '0'], {
  stdio: ['ignore', 'pipe', 'inherit'],
})
const started = await new Promise<{ url: string; caFile: string; controlUrl: string }>((resolve, reject) => {
  let out = ''
  serverProc.stdout.on('data', (d: Buffer) => {
    out += d.toString()
    const line = out.split('\n')[0]
    if (out.includes('\n')) resolve(JSON.parse(line))
  })
  serverProc.once('exit', (code) => reject(new Error(`the fake server ended (${code})`)))
})
const server = { url: started.url, caPem: await readFile(started.caFile, 'utf8'), control: fake.createControlClient({ url: started.controlUrl }) }
const token = (await server.control.createToken('bench')).access_token as string

;(globalThis as { window?: unknown }).window ??= globalThis
const { createNodeDbFake } = await import('../../web/nodedb/testing')
const db = await createNodeDbFake()
const counts = { bridge: 0, sql: 0, itemCommands: 0 }

const { initBridge } = await import('../../web/shell/bridge')
let answered: (callId: number, ok: boolean, json: string) => void = () => {}
async function answer(name: string, args: Record<string, unknown>): Promise<unknown> {
  counts.bridge++
  if (name === 'get_database_url' || name.startsWith('sql.')) {
    counts.sql++
    return db.invoke(name, args)
  }
  if (name === 'cmd_get_sync_root_path') return SYNC_ROOT
  if (ITEM_COMMANDS.has(name)) {
    counts.itemCommands++
    return null
  }
  return null
}
await initBridge({
  invoke(callId: number, name: string, _kind: unknown, payload: string) {
    setImmediate(() => {
      answer(name, JSON.parse(payload) as Record<string, unknown>).then(
        (value) => answered(callId, true, JSON.stringify(value ?? null)),
        (err: unknown) => answered(callId, false, JSON.stringify(String(err))),
      )
    })
  },
  answered: { connect: (handler: typeof answered) => (answered = handler) },
  nativeEvent: { connect: () => {} },
} as never)

const { setLogger } = await import('../../web/nodedb/log')
setLogger({ error: (m) => console.error(m), warn: (m) => console.error(m), info: () => {}, debug: () => {} })

// GraphQL over HTTPS to the loopback server, trusting its test CA.
const graphql = await connectGraphql({ url: server.url, caPem: server.caPem, token })

// The table as a finished first listing leaves it: one row per live item, placed on disk.
const model = await server.control.model()
const rows: Array<Record<string, unknown>> = []
for (const room of model.datarooms) rows.push({ id: room.id, displayName: room.name, type: 'dataroom', parent: null, size: null, mtime: room.createdAt, set: null, pub: room.public ? 1 : 0 })
for (const item of model.items) {
  if (item.status !== 'live' || item.fileState === 'DELETED') continue
  const isFile = item.type === 'FILE'
  rows.push({
    id: item.id,
    displayName: item.name,
    type: isFile ? 'file' : 'folder',
    parent: item.parentId,
    size: isFile ? item.size : null,
    mtime: item.lastModified,
    set: item.fileVersionSetId ?? null,
    pub: item.publiclyShared ? 1 : 0,
  })
}
db.exec('PRAGMA foreign_keys = OFF')
db.exec('BEGIN')
for (let i = 0; i < rows.length; i += 500) {
  const values = rows.slice(i, i + 500).map((r) => {
    const q = (v: unknown) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replace(/'/g, "''")}'`)
    return `(${q(r.id)}, ${q(r.displayName)}, ${q(r.type)}, ${q(r.displayName)}, ${q(r.size)}, ${q(r.mtime)}, ${q(r.parent)}, 0, ${q(r.displayName)}, ${q(r.size)}, ${q(r.mtime)}, ${q(r.parent)}, 0, ${q(r.set)}, ${q(r.pub)})`
  })
  db.exec(
    `INSERT INTO node (id, displayName, type, local_name, local_size, local_mtime, local_parent_id, local_deleted,
       remote_name, remote_size, remote_mtime, remote_parent_id, remote_deleted, file_version_set_id, is_public) VALUES ${values.join(', ')}`,
  )
}
db.exec('COMMIT')
db.exec('PRAGMA foreign_keys = ON')

const sync = await import('../../web/sync')
const folders = rows.filter((r) => r.type !== 'file').length
sync.configureEngine({
  datarooms: {
    queryDatarooms: async (dropEncrypted) => (await import('../../web/datarooms/datarooms')).queryDatarooms(dropEncrypted),
    isDataroomDeselected: () => false,
  },
})

// Baseline: every folder listed once with the same query and client, the same limit in flight.
const baseline = await plainWalk(graphql, folderTree(model))

Object.assign(counts, { bridge: 0, sql: 0, itemCommands: 0 })
const requestsBefore = graphql.requests
const start = performance.now()
await sync.runSync()
const pass = { ms: performance.now() - start, ...counts, graphql: graphql.requests - requestsBefore }

console.log(`tree: ${rows.length} items (${model.datarooms.length} data rooms, ${folders} data rooms and folders, ${shape.files} files per innermost folder)`)
console.log(`plain GraphQL walk of the tree:      ${seconds(baseline.ms)} s  (${baseline.graphql} GraphQL requests)`)
console.log(`reconciliation of the unchanged tree: ${seconds(pass.ms)} s  (target < 10 s)`)
console.log(`  ${pass.graphql} GraphQL requests, ${pass.bridge} bridge round trips (${pass.sql} SQL), ${pass.itemCommands} item commands`)
console.log(`  at most ${sync.MAX_LEVELS_IN_FLIGHT} child listings in flight per level`)
console.log(`ratio reconciliation / walk: ${(pass.ms / baseline.ms).toFixed(2)}x`)
graphql.close()
serverProc.kill('SIGTERM')
await rm(work, { recursive: true, force: true })
process.exit(0)
