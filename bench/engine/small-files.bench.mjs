// See bench/engine/small-files. Prints the figures and their ratio, measured in the same run.
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import https from 'node:https'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { startProgram, startSyncEngine, waitFor } from '../../tests/e2e/harness.mjs'

const run = promisify(execFile)
const { startFakeServer } = await import('../../tests/fake-server/dist/index.js')

const option = (name, fallback) => {
  const at = process.argv.indexOf(name)
  return at > 0 ? Number(process.argv[at + 1]) : fallback
}
const FILES = option('--files', 300)
const ROUNDS = Math.max(1, option('--rounds', 3))
const FOLDERS = 5
const ROOM = 'Bench'
const PLAIN_ROOM = 'Plain'
const STORAGE = '/api/storage/v1/uploads/'

const fixture = {
  users: [{ username: 'bench' }],
  datarooms: [
    { name: ROOM, roles: { bench: ['OWNER'] }, children: [] },
    { name: PLAIN_ROOM, roles: { bench: ['OWNER'] }, children: [] },
  ],
}

// The documents the engine sends (web/transfer/uploadHandler.ts), for the plain client.
const DOCUMENTS = {
  isVirusScanningEnabled: `query isVirusScanningEnabled {
    clamavEnabled: systemConfiguration(key: "tavex.reviewing.provider.clamav.activated") { value }
    gdataVaasEnabled: systemConfiguration(key: "tavex.reviewing.provider.vaas.activated") { value }
  }`,
  allowedMimeTypeList: `query allowedMimeTypeList {
    allowedMimeTypeList: systemConfigurationAsStringArray(key: "tavex.reviewing.mimeTypes.allowed") { value }
  }`,
  registerFileV2: `mutation registerFileV2($fileInput: RegisterFileInput!) {
    registerFileV2(input: $fileInput) {
      fileId uploadPermit partSize uploadPartUrl completeUploadUrl
      fileVersionInformation { fileVersionSetId fileVersion }
    }
  }`,
}

const seconds = (ms) => (ms / 1000).toFixed(2)
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
const spread = (values, digits = 2, unit = '') =>
  `min ${Math.min(...values).toFixed(digits)}${unit}, median ${median(values).toFixed(digits)}${unit}, max ${Math.max(...values).toFixed(digits)}${unit}`

/** Deterministic sizes of 1-20 KiB and contents, so every run copies the same tree. */
function makeFiles(round) {
  let seed = 0x9e3779b9 ^ round
  const next = () => {
    seed ^= seed << 13
    seed ^= seed >>> 17
    seed ^= seed << 5
    return seed >>> 0
  }
  return Array.from({ length: FILES }, (_, i) => {
    const size = 1024 + (next() % (19 * 1024 + 1))
    const data = Buffer.alloc(size)
    for (let at = 0; at < size; at += 4) data.writeUInt32LE(next(), Math.min(at, size - 4))
    return { folder: `round${round}-folder${(i % FOLDERS) + 1}`, name: `file-${String(i + 1).padStart(4, '0')}.bin`, data }
  })
}

const isRegistration = (r) => r.operation === 'registerFileV2' || r.operation === 'registerFile'
const isCompletion = (r) => r.method === 'POST' && r.path.startsWith(STORAGE) && r.path.endsWith('/complete')
const isPart = (r) => r.method === 'PUT' && r.path.startsWith(STORAGE) && r.path.includes('/parts/')
const kindOf = (r) =>
  r.operation ? `graphql ${r.operation}` : isPart(r) ? 'storage part' : isCompletion(r) ? 'storage completion' : `${r.method} ${r.path}`

/** The accepted TLS connections, counted by the server stand-in when it can, else from the log's client ports. */
function connectionCounter(server) {
  if (typeof server.control.connections === 'function') return { read: () => server.control.connections().accepted, how: "the server's counter" }
  const tls = server.control.transport?.https
  if (tls?.on) {
    let accepted = 0
    tls.on('secureConnection', () => accepted++)
    return { read: () => accepted, how: "the server's TLS connection events" }
  }
  return null
}

/** One keep-alive socket; requests one after another. */
function plainClient(server, token) {
  const agent = new https.Agent({ keepAlive: true, maxSockets: 1, ca: server.caPem })
  const base = new URL(server.url)
  const send = (method, pathname, headers, body) =>
    new Promise((resolve, reject) => {
      const req = https.request(
        { agent, host: base.hostname, port: base.port, method, path: pathname, headers: { authorization: `Bearer ${token}`, ...headers } },
        (res) => {
          const chunks = []
          res.on('data', (c) => chunks.push(c))
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8')
            if (res.statusCode >= 300) reject(new Error(`${method} ${pathname}: ${res.statusCode} ${text}`))
            else resolve(text)
          })
        },
      )
      req.on('error', reject)
      req.end(body)
    })
  const graphql = async (operationName, variables = {}) => {
    const body = JSON.stringify({ operationName, query: DOCUMENTS[operationName], variables })
    const answer = JSON.parse(await send('POST', '/graphql', { 'content-type': 'application/json' }, body))
    if (answer.errors) throw new Error(`${operationName}: ${JSON.stringify(answer.errors)}`)
    return answer.data
  }
  return { send, graphql, close: () => agent.destroy() }
}

/**
 * Where the program's time per file goes, from the log: the median of each request's time at
 * the server and of the gaps between one file's requests (the client's own work, connections included).
 */
function breakdown(round) {
  const steps = []
  for (const r of round) {
    const kind = r.operation === 'isVirusScanningEnabled' ? 'scan' : isRegistration(r) ? 'registration' : isPart(r) ? 'part' : isCompletion(r) ? 'completion' : null
    if (kind) steps.push({ kind, start: r.startedAt, end: r.startedAt + (r.durationMs ?? 0) })
  }
  steps.sort((a, b) => a.start - b.start)
  const gaps = new Map()
  const add = (name, ms) => gaps.set(name, [...(gaps.get(name) ?? []), ms])
  for (let i = 0; i < steps.length; i++) {
    add(`at the server: ${steps[i].kind}`, steps[i].end - steps[i].start)
    if (i > 0) add(`client between ${steps[i - 1].kind} and ${steps[i].kind}`, steps[i].start - steps[i - 1].end)
  }
  return [...gaps].filter(([, v]) => v.length >= 10).map(([name, v]) => `${name} ${median(v)} ms`)
}

/** What the program sent per file in its round: the GraphQL queries before each registration, by name and count. */
function perFileQueries(round, files) {
  const counts = new Map()
  for (const r of round) if (r.operation && DOCUMENTS[r.operation] && !isRegistration(r)) counts.set(r.operation, (counts.get(r.operation) ?? 0) + 1)
  return [...counts].map(([name, count]) => ({ name, times: Math.round(count / files) })).filter((q) => q.times > 0)
}

async function plainRound(server, token, files, queries, parents) {
  const client = plainClient(server, token)
  try {
    const began = performance.now()
    for (const file of files) {
      for (const q of queries) for (let i = 0; i < q.times; i++) await client.graphql(q.name)
      const data = await client.graphql('registerFileV2', {
        fileInput: {
          contentSize: file.data.length,
          fileSystemLastModified: Date.now(),
          name: file.name,
          parentId: parents.get(file.folder),
          uploadStrategy: 'KEEP_BOTH',
          uploadSource: 'UPLOAD',
        },
      })
      const session = data.registerFileV2
      const permit = { 'x-upload-permit': session.uploadPermit }
      const digest = `sha-256=:${createHash('sha256').update(file.data).digest('base64')}:`
      const partPath = new URL(`${session.uploadPartUrl}/1`, server.url).pathname
      await client.send('PUT', partPath, { ...permit, 'content-digest': digest, 'content-type': 'application/octet-stream' }, file.data)
      await client.send('POST', new URL(session.completeUploadUrl, server.url).pathname, { ...permit, 'content-type': 'application/json' }, '{}')
    }
    return performance.now() - began
  } finally {
    client.close()
  }
}

/** Folders for the plain client's copy, made in the server stand-in directly (not timed). */
function plainFolders(server, round) {
  const parents = new Map()
  for (let i = 1; i <= FOLDERS; i++) {
    const name = `round${round}-folder${i}`
    parents.set(name, server.control.createFolder({ parent: `/${PLAIN_ROOM}`, name }).id)
  }
  return parents
}

const server = await startFakeServer({ fixture })
const counter = connectionCounter(server)
const work = await mkdtemp(path.join(os.tmpdir(), 'vbd-small-files-'))
let program
try {
  const token = server.control.createToken('bench').access_token
  program = await startProgram({ name: 'bench-small-files', server, browser: false })
  await startSyncEngine(program, server, 'bench')
  const roomDir = path.join(program.syncFolder, ROOM)
  await waitFor(async () => (await run('ls', ['-d', roomDir])).stdout.trim() !== '', { timeoutMs: 60_000, what: 'the room' })
  console.log(`${FILES} files of 1-20 KiB in ${FOLDERS} folders per round, ${ROUNDS} rounds; connections counted from ${counter?.how ?? "the log's client ports only"}`)

  const ratios = []
  const programTimes = []
  const plainTimes = []
  const connections = []
  for (let round = 1; round <= ROUNDS; round++) {
    const files = makeFiles(round)
    const source = path.join(work, `round${round}`)
    for (const f of files) {
      await mkdir(path.join(source, f.folder), { recursive: true })
      await writeFile(path.join(source, f.folder, f.name), f.data)
    }
    const since = server.control.lastRequestSeq()
    const acceptedBefore = counter?.read() ?? 0
    const copyBegan = performance.now()
    await run('sh', ['-c', 'cp -r "$1"/* "$2"/', 'copy', source, roomDir])
    const copyMs = performance.now() - copyBegan
    const done = () => server.control.requests({ since }).filter((r) => isCompletion(r) && r.status === 200 && r.outcome === 'answered')
    await waitFor(() => done().length >= FILES, { timeoutMs: 600_000, intervalMs: 200, what: `${FILES} completions` })
    const acceptedDuring = (counter?.read() ?? 0) - acceptedBefore
    const logged = server.control.requests({ since })
    const first = logged.find(isRegistration)
    const last = done().reduce((a, b) => (a.startedAt + a.durationMs >= b.startedAt + b.durationMs ? a : b))
    const end = last.startedAt + last.durationMs
    const inRound = logged.filter((r) => r.startedAt >= first.startedAt && r.startedAt <= end)
    const programMs = end - first.startedAt
    const ports = new Set(inRound.map((r) => r.clientPort)).size

    // What the program sent per file is what the plain client sends.
    const queries = perFileQueries(inRound, FILES)
    const parents = plainFolders(server, round)
    const plainMs = await plainRound(server, token, files, queries, parents)
    const ratio = programMs / plainMs
    ratios.push(ratio)
    programTimes.push(programMs)
    plainTimes.push(plainMs)
    connections.push(counter ? acceptedDuring : ports)

    const kinds = new Map()
    for (const r of inRound) kinds.set(kindOf(r), (kinds.get(kindOf(r)) ?? 0) + 1)
    console.log(`round ${round}:`)
    console.log(`  cp -r into the mount:                       ${seconds(copyMs)} s`)
    console.log(`  program, first registration to last completion: ${seconds(programMs)} s  (${(programMs / FILES).toFixed(1)} ms per file)`)
    console.log(`  plain client, one kept connection:         ${seconds(plainMs)} s  (${(plainMs / FILES).toFixed(1)} ms per file)`)
    console.log(`  ratio program / plain client:              ${ratio.toFixed(2)}x`)
    console.log(`  connections during the program's round:    ${counter ? `${acceptedDuring} accepted, ` : ''}${ports} client port(s) in the log`)
    console.log(`  the program's requests in the round:       ${[...kinds].map(([k, n]) => `${k} ${n}`).join(', ')}`)
    console.log(`  where the program's time per file goes (medians, ms resolution of the log):`)
    for (const line of breakdown(inRound)) console.log(`    ${line}`)
    console.log(`  the plain client's per file:               ${[...queries.map((q) => `${q.name} x${q.times}`), 'registerFileV2', 'part', 'completion'].join(', ')}`)
  }
  console.log(`program:      ${spread(programTimes.map((ms) => ms / 1000), 2, ' s')}`)
  console.log(`plain client: ${spread(plainTimes.map((ms) => ms / 1000), 2, ' s')}`)
  console.log(`ratio program / plain client over ${ROUNDS} rounds: ${spread(ratios, 2, 'x')}  (target <= 5x)`)
  console.log(`connections during the program's rounds: ${spread(connections, 0)}  (target <= 8)`)
} finally {
  await program?.stop()
  await server.stop()
  await rm(work, { recursive: true, force: true })
}
