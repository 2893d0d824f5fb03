// See bench/engine/small-files and bench/engine/large-copy. Prints the figures and their ratio,
// measured in the same run.
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises'
import https from 'node:https'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { peakConnections, startProgram, startSyncEngine, waitFor } from '../../tests/e2e/harness.mjs'

const run = promisify(execFile)
const { startFakeServer } = await import('../../tests/fake-server/dist/index.js')

const option = (name, fallback) => {
  const at = process.argv.lastIndexOf(name)
  return at > 0 ? Number(process.argv[at + 1]) : fallback
}
const FILES = option('--files', 300)
const ROUNDS = Math.max(1, option('--rounds', 3))
// Folders of a tree, breadth first: each has up to FANOUT subfolders (all at the top by default).
const FOLDERS = Math.max(1, option('--folders', 5))
const FANOUT = Math.max(1, option('--fanout', FOLDERS))
const MIN_SIZE = Math.round(option('--min-kib', 1) * 1024)
const MAX_SIZE = Math.max(MIN_SIZE, Math.round(option('--max-kib', 20) * 1024))
const TIMEOUT_MS = option('--timeout-s', 3600) * 1000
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
  CreateFolder: `mutation CreateFolder($name: String!, $parentId: String!) {
    createFolder(name: $name, parentId: $parentId) { id name parentId publicLink { isPubliclyShared } }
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

/** The round's folders, parents first: their paths below the room. */
function folderPaths(round) {
  const paths = []
  for (let i = 0; i < FOLDERS; i++) {
    const parent = Math.floor(i / FANOUT) - 1
    const name = parent < 0 ? `round${round}-folder${i + 1}` : `folder${i + 1}`
    paths.push(parent < 0 ? name : `${paths[parent]}/${name}`)
  }
  return paths
}

/** Deterministic sizes and contents, so every run copies the same tree. */
function makeFiles(round) {
  const folders = folderPaths(round)
  let seed = 0x9e3779b9 ^ round
  const next = () => {
    seed ^= seed << 13
    seed ^= seed >>> 17
    seed ^= seed << 5
    return seed >>> 0
  }
  return Array.from({ length: FILES }, (_, i) => {
    const size = MIN_SIZE + (next() % (MAX_SIZE - MIN_SIZE + 1))
    const data = Buffer.alloc(size)
    for (let at = 0; at + 4 <= size; at += 4) data.writeUInt32LE(next(), at)
    return { folder: folders[i % FOLDERS], name: `file-${String(i + 1).padStart(4, '0')}.bin`, data }
  })
}

const isFolder = (r) => r.operation === 'CreateFolder'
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
 * The server stand-in's log from `since` on, gathered as it grows: the log keeps only its
 * latest entries, fewer than a large round makes. An entry is taken again until it is no longer pending.
 */
function requestCollector(server, since) {
  const entries = new Map()
  let from = since
  let last = since
  const pending = new Set()
  const poll = () => {
    for (const r of server.control.requests({ since: from })) {
      entries.set(r.seq, r)
      last = Math.max(last, r.seq)
      if (r.outcome === 'pending') pending.add(r.seq)
      else pending.delete(r.seq)
    }
    let lowest = last
    for (const seq of pending) lowest = Math.min(lowest, seq - 1)
    from = lowest
  }
  return { poll, all: () => (poll(), [...entries.values()].sort((a, b) => a.seq - b.seq)) }
}

/** Samples the descriptors the native program holds, every 100 ms, until stopped; answers the peak. */
function sampleDescriptors(pid) {
  let peak = 0
  let stopped = false
  const done = (async () => {
    while (!stopped) {
      try {
        peak = Math.max(peak, (await readdir(`/proc/${pid}/fd`)).length)
      } catch {}
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
  })()
  return async () => {
    stopped = true
    await done
    return peak
  }
}

/**
 * Where the program's time per file goes, from the log: the median of each request's time at
 * the server and of the gaps between one file's requests (the client's own work, connections included).
 */
function breakdown(round) {
  const steps = []
  for (const r of round) {
    const kind = r.operation === 'CreateFolder' ? 'folder' : r.operation === 'isVirusScanningEnabled' ? 'scan' : isRegistration(r) ? 'registration' : isPart(r) ? 'part' : isCompletion(r) ? 'completion' : null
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

/** The GraphQL queries the program sent beside its registrations in its round, by name and count. */
function perFileQueries(round) {
  const counts = new Map()
  for (const r of round) if (r.operation && DOCUMENTS[r.operation] && !isRegistration(r) && !isFolder(r)) counts.set(r.operation, (counts.get(r.operation) ?? 0) + 1)
  return [...counts].map(([name, count]) => ({ name, count }))
}

/** How many times the query goes before file `i`: its count spread evenly over the files. */
const timesBefore = (q, i) => Math.floor(((i + 1) * q.count) / FILES) - Math.floor((i * q.count) / FILES)

async function plainRound(server, token, files, queries, round) {
  const client = plainClient(server, token)
  try {
    const began = performance.now()
    const parents = await plainFolders(client, round)
    for (const [at, file] of files.entries()) {
      for (const q of queries) for (let i = 0; i < timesBefore(q, at); i++) await client.graphql(q.name)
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

/** The plain client's folders, made one after another with the program's mutation, parents first. */
async function plainFolders(client, round) {
  const parents = new Map()
  const room = server.control.find(`/${PLAIN_ROOM}`).id
  for (const folder of folderPaths(round)) {
    const at = folder.lastIndexOf('/')
    const parentId = at < 0 ? room : parents.get(folder.slice(0, at))
    const data = await client.graphql('CreateFolder', { name: folder.slice(at + 1), parentId })
    parents.set(folder, data.createFolder.id)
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
  const sizes = `${(MIN_SIZE / 1024).toFixed(0)}-${(MAX_SIZE / 1024).toFixed(0)} KiB`
  const tree = FANOUT >= FOLDERS ? `${FOLDERS} folders` : `${FOLDERS} folders (a tree of up to ${FANOUT} subfolders each)`
  console.log(`${FILES} files of ${sizes} in ${tree} per round, ${ROUNDS} rounds; connections counted from ${counter?.how ?? "the log's client ports only"}`)

  const ratios = []
  const programTimes = []
  const plainTimes = []
  const connections = []
  const peaks = []
  const descriptors = []
  for (let round = 1; round <= ROUNDS; round++) {
    const files = makeFiles(round)
    const source = path.join(work, `round${round}`)
    for (const folder of folderPaths(round)) await mkdir(path.join(source, folder), { recursive: true })
    for (const f of files) await writeFile(path.join(source, f.folder, f.name), f.data)
    const stopSampling = sampleDescriptors(program.proc.pid)
    const since = server.control.lastRequestSeq()
    const acceptedBefore = counter?.read() ?? 0
    const copyBegan = performance.now()
    await run('sh', ['-c', 'cp -r "$1"/* "$2"/', 'copy', source, roomDir])
    const copyMs = performance.now() - copyBegan
    const log = requestCollector(server, since)
    let completed = 0
    const done = () => log.all().filter((r) => isCompletion(r) && r.status === 200 && r.outcome === 'answered')
    const poller = setInterval(log.poll, 200)
    try {
      await waitFor(() => (completed = done().length) >= FILES, { timeoutMs: TIMEOUT_MS, intervalMs: 1000, what: `${FILES} completions` })
    } catch (error) {
      throw new Error(`${error.message}: ${completed} came`)
    } finally {
      clearInterval(poller)
    }
    const peakDescriptors = await stopSampling()
    const acceptedDuring = (counter?.read() ?? 0) - acceptedBefore
    const logged = log.all()
    const first = logged.find((r) => isRegistration(r) || isFolder(r))
    const last = done().reduce((a, b) => (a.startedAt + a.durationMs >= b.startedAt + b.durationMs ? a : b))
    const end = last.startedAt + last.durationMs
    const inRound = logged.filter((r) => r.startedAt >= first.startedAt && r.startedAt <= end)
    const programMs = end - first.startedAt
    const firstRegistration = logged.find(isRegistration)
    const ports = new Set(inRound.map((r) => r.clientPort)).size

    // What the program sent per file is what the plain client sends.
    const queries = perFileQueries(inRound)
    const plainMs = await plainRound(server, token, files, queries, round)
    const ratio = programMs / plainMs
    ratios.push(ratio)
    programTimes.push(programMs)
    plainTimes.push(plainMs)
    connections.push(counter ? acceptedDuring : ports)
    const peak = peakConnections(inRound)
    peaks.push(peak)
    descriptors.push(peakDescriptors)

    const kinds = new Map()
    for (const r of inRound) kinds.set(kindOf(r), (kinds.get(kindOf(r)) ?? 0) + 1)
    console.log(`round ${round}:`)
    console.log(`  cp -r into the mount:                       ${seconds(copyMs)} s`)
    console.log(`  program, first creation to last completion: ${seconds(programMs)} s  (${(programMs / FILES).toFixed(1)} ms per file)`)
    console.log(`  of which first registration to last completion: ${seconds(end - firstRegistration.startedAt)} s`)
    console.log(`  plain client, one kept connection:         ${seconds(plainMs)} s  (${(plainMs / FILES).toFixed(1)} ms per file)`)
    console.log(`  ratio program / plain client:              ${ratio.toFixed(2)}x`)
    console.log(`  connections during the program's round:    ${counter ? `${acceptedDuring} accepted, ` : ''}${ports} client port(s) in the log, at most ${peak} at once`)
    console.log(`  peak descriptors of the native program:    ${peakDescriptors}`)
    console.log(`  the program's requests in the round:       ${[...kinds].map(([k, n]) => `${k} ${n}`).join(', ')}`)
    console.log(`  where the program's time per file goes (medians, ms resolution of the log):`)
    for (const line of breakdown(inRound)) console.log(`    ${line}`)
    console.log(`  the plain client's requests:               ${FOLDERS} CreateFolder, then per file ${['registerFileV2', 'part', 'completion'].join(', ')}${queries.map((q) => `, ${q.name} ${q.count} in all`).join('')}`)
  }
  console.log(`program:      ${spread(programTimes.map((ms) => ms / 1000), 2, ' s')}`)
  console.log(`plain client: ${spread(plainTimes.map((ms) => ms / 1000), 2, ' s')}`)
  console.log(`ratio program / plain client over ${ROUNDS} rounds: ${spread(ratios, 2, 'x')}  (target <= 5x)`)
  console.log(`connections accepted during the program's rounds: ${spread(connections, 0)}`)
  console.log(`peak connections at once: ${spread(peaks, 0)}  (target <= 8)`)
  console.log(`peak native descriptors: ${spread(descriptors, 0)}  (target <= 200)`)
} finally {
  await program?.stop()
  await server.stop()
  await rm(work, { recursive: true, force: true })
}
