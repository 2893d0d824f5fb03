// A seeded random walk through the real program and its mount against the server
// stand-in: rounds of ordinary shell-level commands in two data rooms, another
// user's changes between rounds, and rounds that end in a quit, a kill -9 or a
// burst of 503s. After each round the disk, the server and the tree the commands
// meant to make must agree. Everything random comes from the seed, and a run is
// kept as a plan (its rounds' commands and events) that replays as it ran; a
// failing plan is shrunk by delta debugging to a short one that fails the same way.
import { execFile, spawn } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { appendFile, mkdir, readdir, rename, truncate, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { fileURLToPath } from 'node:url'
import { artifactsDir, failedRows, headerTitle, mountsBelow, quitWithin, sleep, startProgram, waitFor } from './harness.mjs'
import { diskTree, serverTree, sha256, signedInWithRoom } from './trees.mjs'

const run = promisify(execFile)
const here = path.dirname(fileURLToPath(import.meta.url))
export const CASES_DIR = path.join(here, 'converge-cases')

export const USER = 'ann'
export const ROOMS = ['Alpha', 'Beta']
const UP_TO_DATE = 'Your files are up to date'
const CONVERGE_MS = 90_000

// ---- randomness ---------------------------------------------------------------

/** mulberry32: a small seeded generator; the same seed gives the same walk. */
export function mulberry32(seed) {
  let a = seed >>> 0
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
    chance: (p) => next() < p,
  }
}

// ---- the fixture and the intended tree ----------------------------------------

const file = (name, content) => ({ type: 'file', name, content })
const folder = (name, children = []) => ({ type: 'folder', name, children })

export const FIXTURE = {
  time: '2026-03-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: 'Alpha',
      roles: { [USER]: ['OWNER'] },
      children: [
        file('notes.txt', 'notes\n'),
        folder('docs', [file('a.txt', 'alpha a\n'), file('b.md', '# b\n')]),
        folder('Archive', [folder('old', [file('x.csv', '1,2\n3,4\n')])]),
        folder('empty'),
      ],
    },
    {
      name: 'Beta',
      roles: { [USER]: ['OWNER'] },
      children: [
        file('readme.txt', 'beta\n'),
        folder('plans', [file('p1.txt', 'plan one\n'), file('p2.txt', 'plan two\n')]),
        folder('media'),
      ],
    },
  ],
}

/** Content of `size` bytes named by `tag`: the same tag and size give the same bytes. */
export function contentFor(tag, size) {
  const unit = `${tag} `
  return Buffer.from(unit.repeat(Math.ceil(size / unit.length) + 1).slice(0, size))
}

/** The intended tree: "/Room/a/b" → { type: 'folder' } or { type: 'file', bytes }. Rooms are not entries. */
export class Model {
  constructor(entries = new Map()) {
    this.entries = entries
  }
  static of(fixture) {
    const m = new Map()
    const walk = (items, prefix) => {
      for (const item of items ?? []) {
        const ref = `${prefix}/${item.name}`
        if (item.type === 'folder') {
          m.set(ref, { type: 'folder' })
          walk(item.children, ref)
        } else m.set(ref, { type: 'file', bytes: Buffer.from(item.content ?? '') })
      }
    }
    for (const room of fixture.datarooms) walk(room.children, `/${room.name}`)
    return new Model(m)
  }
  has(ref) {
    return this.entries.has(ref) || ROOMS.some((r) => ref === `/${r}`)
  }
  get(ref) {
    return this.entries.get(ref)
  }
  isFolder(ref) {
    return ROOMS.some((r) => ref === `/${r}`) || this.entries.get(ref)?.type === 'folder'
  }
  files() {
    return [...this.entries].filter(([, e]) => e.type === 'file').map(([r]) => r)
  }
  folders() {
    return [...this.entries].filter(([, e]) => e.type === 'folder').map(([r]) => r)
  }
  containers() {
    return [...ROOMS.map((r) => `/${r}`), ...this.folders()]
  }
  below(ref) {
    return [...this.entries.keys()].filter((r) => r === ref || r.startsWith(`${ref}/`))
  }
  remove(ref) {
    for (const r of this.below(ref)) this.entries.delete(r)
  }
  move(from, to) {
    if (this.has(to) && !this.isFolder(to)) this.entries.delete(to)
    const moved = this.below(from).map((r) => [r, this.entries.get(r)])
    for (const [r] of moved) this.entries.delete(r)
    for (const [r, e] of moved) this.entries.set(to + r.slice(from.length), e)
  }
  setFile(ref, bytes) {
    this.entries.set(ref, { type: 'file', bytes })
  }
  /** Per room the form of trees.mjs: "/a/b" → "folder" | "file <size> <sha256>". */
  tree(room) {
    const out = new Map()
    const top = `/${room}`
    for (const [ref, e] of [...this.entries].sort(([a], [b]) => (a < b ? -1 : 1))) {
      if (!ref.startsWith(`${top}/`)) continue
      out.set(ref.slice(top.length), e.type === 'folder' ? 'folder' : `file ${e.bytes.length} ${sha256(e.bytes)}`)
    }
    return out
  }
}

const parentOf = (ref) => ref.slice(0, ref.lastIndexOf('/'))
const baseOf = (ref) => ref.slice(ref.lastIndexOf('/') + 1)
const roomOf = (ref) => ref.split('/')[1]
const crossesRooms = (cmd) => cmd.from !== undefined && roomOf(cmd.from) !== roomOf(cmd.to)

// ---- the generator -------------------------------------------------------------

export const LOCAL_KINDS = ['create', 'overwrite', 'append', 'truncate', 'rename', 'move', 'moveren', 'xroom', 'mkdirp', 'rm', 'rmr', 'safesave']
export const EVENT_KINDS = ['quit', 'kill', 'errors']
export const ALL_KINDS = [...LOCAL_KINDS, 'remote', ...EVENT_KINDS]
const WEIGHTS = { create: 5, overwrite: 3, append: 2, truncate: 1, rename: 3, move: 3, moveren: 1, xroom: 1, mkdirp: 2, rm: 2, rmr: 1, safesave: 2 }
const NAMES = ['report', 'notes', 'data', 'Q1', 'draft', 'x', 'plan b', 'été', 'todo', 'img']
const EXTS = ['.txt', '.md', '.bin', '.csv', '']

function freshName(rng, model, parent, { file: isFile = true } = {}) {
  for (let i = 0; i < 20; i++) {
    const name = rng.pick(NAMES) + (isFile ? rng.pick(EXTS) : '') + (i > 3 ? ` ${rng.int(1, 99)}` : '')
    if (!model.has(`${parent}/${name}`)) return name
  }
  return `n${rng.int(1000, 9999)}`
}

const sizeOf = (rng) => (rng.chance(0.1) ? rng.int(100_000, 600_000) : rng.chance(0.1) ? 0 : rng.int(1, 4000))
const pauseOf = (rng) => (rng.chance(0.3) ? 0 : rng.int(0, 2000))

/** One command the model allows now, or null when its kind has nothing to act on. */
function commandOf(kind, rng, model, start) {
  const files = model.files()
  const folders = model.folders()
  const containers = model.containers()
  const tag = `t${rng.int(0, 1e6)}`
  switch (kind) {
    case 'create': {
      const parent = rng.pick(containers)
      return { op: 'create', path: `${parent}/${freshName(rng, model, parent)}`, size: sizeOf(rng), tag }
    }
    case 'overwrite':
    case 'append':
    case 'safesave':
      if (!files.length) return null
      return { op: kind, path: rng.pick(files), size: kind === 'append' ? rng.int(1, 3000) : sizeOf(rng), tag }
    case 'truncate': {
      if (!files.length) return null
      const ref = rng.pick(files)
      return { op: 'truncate', path: ref, size: rng.int(0, model.get(ref).bytes.length) }
    }
    case 'rename': {
      const all = [...files, ...folders]
      if (!all.length) return null
      const from = rng.pick(all)
      return { op: 'rename', from, to: `${parentOf(from)}/${freshName(rng, model, parentOf(from), { file: model.get(from).type === 'file' })}` }
    }
    case 'move':
    case 'moveren':
    case 'xroom': {
      // Into another data room only what the round found there: a move of an item still
      // on its way to the server leaves no telling whether it was uploaded before the move.
      const all = [...files, ...folders].filter((r) => kind !== 'xroom' || start.has(r))
      if (!all.length) return null
      const from = rng.pick(all)
      const targets = containers.filter(
        (c) => c !== parentOf(from) && c !== from && !c.startsWith(`${from}/`) && (roomOf(c) === roomOf(from)) === (kind !== 'xroom'),
      )
      if (!targets.length) return null
      const parent = rng.pick(targets)
      const isFile = model.get(from).type === 'file'
      const name = kind !== 'moveren' ? baseOf(from) : freshName(rng, model, parent, { file: isFile })
      if (model.has(`${parent}/${name}`)) return null
      return { op: 'move', from, to: `${parent}/${name}` }
    }
    case 'mkdirp': {
      let ref = rng.pick(containers)
      for (let i = rng.int(1, 3); i > 0; i--) ref = `${ref}/${freshName(rng, model, ref, { file: false })}`
      return { op: 'mkdirp', path: ref }
    }
    case 'rm':
      return files.length ? { op: 'rm', path: rng.pick(files) } : null
    case 'rmr':
      return folders.length ? { op: 'rmr', path: rng.pick(folders) } : null
  }
  return null
}

/** Another user's change on the server; null when there is nothing for it. */
function remoteOf(rng, model) {
  const files = model.files()
  const folders = model.folders()
  const containers = model.containers()
  const kind = rng.pick(['createFile', 'createFile', 'rename', 'move', 'delete', 'newVersion', 'newVersion'])
  const tag = `r${rng.int(0, 1e6)}`
  switch (kind) {
    case 'createFile': {
      const parent = rng.pick(containers)
      return { op: 'createFile', parent, name: freshName(rng, model, parent), size: rng.int(0, 3000), tag }
    }
    case 'newVersion':
      return files.length ? { op: 'newVersion', item: rng.pick(files), size: rng.int(0, 3000), tag } : null
    case 'delete': {
      const all = [...files, ...folders]
      return all.length ? { op: 'delete', item: rng.pick(all) } : null
    }
    case 'rename': {
      const all = [...files, ...folders]
      if (!all.length) return null
      const item = rng.pick(all)
      return { op: 'rename', item, name: freshName(rng, model, parentOf(item), { file: model.get(item).type === 'file' }) }
    }
    case 'move': {
      const all = [...files, ...folders]
      if (!all.length) return null
      const item = rng.pick(all)
      const targets = containers.filter(
        (c) => roomOf(c) === roomOf(item) && c !== parentOf(item) && c !== item && !c.startsWith(`${item}/`) && !model.has(`${c}/${baseOf(item)}`),
      )
      return targets.length ? { op: 'move', item, parent: rng.pick(targets) } : null
    }
  }
  return null
}

/** A round made from the model as it stands; `kinds` limits what it may hold. */
export function generateRound(rng, model, { ops = [30, 50], kinds = ALL_KINDS } = {}) {
  const local = LOCAL_KINDS.filter((k) => kinds.includes(k))
  const weighted = local.flatMap((k) => Array(WEIGHTS[k]).fill(k))
  // A scratch model: the round's commands are drawn against what the earlier ones make.
  const scratch = new Model(new Map(model.entries))
  const remote = []
  if (kinds.includes('remote') && rng.chance(0.6)) {
    for (let i = rng.int(1, 3); i > 0; i--) {
      const change = remoteOf(rng, scratch)
      if (change && applyRemoteToModel(change, scratch)) remote.push(change)
    }
  }
  const commands = []
  const count = weighted.length ? rng.int(ops[0], ops[1]) : 0
  for (let tries = 0; commands.length < count && tries < count * 5; tries++) {
    const cmd = commandOf(rng.pick(weighted), rng, scratch, model)
    if (!cmd) continue
    cmd.pause = pauseOf(rng)
    applyToModel(cmd, scratch)
    commands.push(cmd)
  }
  const events = EVENT_KINDS.filter((k) => kinds.includes(k))
  let event = null
  if (events.length && rng.chance(0.5)) {
    const type = rng.pick(events)
    if (type === 'errors') event = { type, at: rng.int(0, Math.max(0, commands.length - 1)), ms: rng.int(2000, 5000) }
    else if (type === 'kill') event = { type, afterMs: rng.int(200, 1500) }
    else event = { type }
  }
  return { remote, commands, event }
}

// ---- commands and their effect on the model ----------------------------------

/** What a command does to the intended tree once the file system took it; false when the model forbids it. */
export function applyToModel(cmd, model) {
  switch (cmd.op) {
    case 'create':
    case 'overwrite':
    case 'safesave':
    case 'append': {
      // As in a shell, a write to a name that is not there (any more) makes the file.
      const e = model.get(cmd.path)
      if (e ? e.type !== 'file' || cmd.op === 'create' : !model.isFolder(parentOf(cmd.path))) return false
      const before = cmd.op === 'append' && e ? e.bytes : Buffer.alloc(0)
      model.setFile(cmd.path, Buffer.concat([before, contentFor(cmd.tag, cmd.size)]))
      return true
    }
    case 'truncate': {
      const e = model.get(cmd.path)
      if (e?.type !== 'file') return false
      const bytes = Buffer.alloc(cmd.size)
      e.bytes.copy(bytes, 0, 0, Math.min(cmd.size, e.bytes.length))
      model.setFile(cmd.path, bytes)
      return true
    }
    case 'rename':
    case 'move':
      if (!model.get(cmd.from) || model.has(cmd.to) || !model.isFolder(parentOf(cmd.to)) || cmd.to.startsWith(`${cmd.from}/`)) return false
      // The server refuses a move into another data room and the program moves the item back.
      if (crossesRooms(cmd)) return true
      model.move(cmd.from, cmd.to)
      return true
    case 'mkdirp': {
      const parts = cmd.path.split('/').filter(Boolean)
      for (let i = 2; i <= parts.length; i++) {
        const ref = `/${parts.slice(0, i).join('/')}`
        if (model.get(ref)?.type === 'file') return false
      }
      for (let i = 2; i <= parts.length; i++) {
        const ref = `/${parts.slice(0, i).join('/')}`
        if (!model.has(ref)) model.entries.set(ref, { type: 'folder' })
      }
      return true
    }
    case 'rm':
      if (model.get(cmd.path)?.type !== 'file') return false
      model.remove(cmd.path)
      return true
    case 'rmr':
      if (!model.get(cmd.path)) return false
      model.remove(cmd.path)
      return true
  }
  return false
}

export function applyRemoteToModel(change, model) {
  switch (change.op) {
    case 'createFile': {
      const ref = `${change.parent}/${change.name}`
      if (!model.isFolder(change.parent) || model.has(ref)) return false
      model.setFile(ref, contentFor(change.tag, change.size))
      return true
    }
    case 'newVersion':
      if (model.get(change.item)?.type !== 'file') return false
      model.setFile(change.item, contentFor(change.tag, change.size))
      return true
    case 'delete':
      if (!model.get(change.item)) return false
      model.remove(change.item)
      return true
    case 'rename':
      return applyToModel({ op: 'rename', from: change.item, to: `${parentOf(change.item)}/${change.name}` }, model)
    case 'move':
      return applyToModel({ op: 'move', from: change.item, to: `${change.parent}/${baseOf(change.item)}` }, model)
  }
  return false
}

/** Runs one command in the mounted folder; answers null or the error's text. */
async function execute(cmd, syncFolder) {
  const at = (ref) => path.join(syncFolder, ...ref.split('/').filter(Boolean))
  try {
    switch (cmd.op) {
      case 'create':
        // wx: a name that turned out taken is a refusal, not an overwrite.
        await writeFile(at(cmd.path), contentFor(cmd.tag, cmd.size), { flag: 'wx' })
        break
      case 'overwrite':
        await writeFile(at(cmd.path), contentFor(cmd.tag, cmd.size))
        break
      case 'append':
        await appendFile(at(cmd.path), contentFor(cmd.tag, cmd.size))
        break
      case 'truncate':
        await truncate(at(cmd.path), cmd.size)
        break
      case 'safesave': {
        const temp = `${at(cmd.path)}.tmp-${cmd.tag}`
        await writeFile(temp, contentFor(cmd.tag, cmd.size))
        await rename(temp, at(cmd.path))
        break
      }
      case 'rename':
      case 'move':
        // rename(2), not mv: mv copies where the kernel refuses (EXDEV), which is another command.
        if (existsSync(at(cmd.to))) return 'EEXIST (target exists)'
        await rename(at(cmd.from), at(cmd.to))
        if (crossesRooms(cmd)) {
          // Moved back by the program; what follows must find it where it was.
          const back = await waitFor(() => existsSync(at(cmd.from)) && !existsSync(at(cmd.to)), { timeoutMs: 30_000, intervalMs: 200 }).catch(() => false)
          if (!back) {
            // A new item the program had not reported yet is created where it was put: nothing
            // on the server had to move. The rounds' checks judge the server all the same.
            if (existsSync(at(cmd.to)) && !existsSync(at(cmd.from))) return { stayed: true }
            return { moved: 'not moved back from another data room within 30 s' }
          }
        }
        break
      case 'mkdirp':
        await run('mkdir', ['-p', '--', at(cmd.path)])
        break
      case 'rm':
        await run('rm', ['--', at(cmd.path)])
        break
      case 'rmr':
        await run('rm', ['-r', '--', at(cmd.path)])
        break
      default:
        return `unknown command ${cmd.op}`
    }
    return null
  } catch (err) {
    return (err.code ? `${err.code} ` : '') + (err.stderr?.trim() || err.message)
  }
}

async function executeRemote(change, control) {
  try {
    switch (change.op) {
      case 'createFile':
        control.createFile({ parent: change.parent, name: change.name, content: contentFor(change.tag, change.size).toString() })
        break
      case 'newVersion':
        control.newVersion({ item: change.item, content: contentFor(change.tag, change.size).toString() })
        break
      case 'delete':
        control.delete({ item: change.item })
        break
      case 'rename':
        control.rename({ item: change.item, name: change.name })
        break
      case 'move':
        control.move({ item: change.item, parent: change.parent })
        break
    }
    return null
  } catch (err) {
    return err.message
  }
}

export const describeCommand = (c) =>
  (c.op === 'rename' || c.op === 'move') && c.from !== undefined
    ? `${c.op} ${JSON.stringify(c.from)} → ${JSON.stringify(c.to)}`
    : c.path !== undefined
      ? `${c.op} ${JSON.stringify(c.path)}${c.size !== undefined ? ` (${c.size} B)` : ''}`
      : `remote ${c.op} ${JSON.stringify(c.item ?? `${c.parent}/${c.name}`)}${c.name && c.item ? ` → ${JSON.stringify(c.name)}` : ''}${c.parent && c.item ? ` → ${JSON.stringify(c.parent)}` : ''}`

// ---- the program --------------------------------------------------------------


/** Log lines worth showing with a failure: warnings and errors, the noise of a normal run left out. */
export function notableLogLines(text, limit = 40) {
  return text
    .split('\n')
    .filter((l) => /\b(ERROR|WARN|WARNING|CRITICAL|FATAL)\b|ROLLBACK|Failed /.test(l))
    .slice(-limit)
}

class Session {
  constructor({ name, fixture, log }) {
    this.name = name
    this.fixture = fixture
    this.log = log
    this.starts = 0
    this.logs = []
  }

  async open() {
    const { startFakeServer } = await import('../fake-server/dist/index.js')
    this.server = await startFakeServer({ fixture: this.fixture })
    await this.start()
  }

  async start() {
    const name = `${this.name}.${this.starts++}`
    this.program = await startProgram({ name, server: this.server, dirs: this.dirs, keepDirs: true })
    this.dirs = this.program.dirs
    await signedInWithRoom(this.program, this.server, USER, ROOMS[0])
    for (const room of ROOMS) {
      await waitFor(async () => (await readdir(this.program.syncFolder).catch(() => [])).includes(room), { timeoutMs: 30_000, what: `the room ${room}` })
    }
    await waitFor(() => mountsBelow(this.dirs.root).includes(this.program.syncFolder), { timeoutMs: 20_000, what: 'the mount' })
    // Every folder listed, as a user who looked around first; an item going meanwhile
    // (the program still at work) is for the checker to judge.
    for (const room of ROOMS) await diskTree(path.join(this.program.syncFolder, room)).catch(() => {})
  }

  logText() {
    return [...this.logs, this.program?.logs().text ?? ''].join('\n')
  }

  async quit() {
    const result = await quitWithin(this.program, 20_000)
    this.logs.push(this.program.logs().text)
    await this.program.stop()
    if (typeof result === 'string') this.log(`  quit: ${result} (stopped)`)
    await this.start()
  }

  async kill() {
    process.kill(this.program.proc.pid, 'SIGKILL')
    await this.program.exited
    this.logs.push(this.program.logs().text)
    // stop() of an ended program detaches its mount (fusermount3 -u).
    await this.program.stop()
    await this.start()
  }

  async close() {
    if (this.program) {
      this.logs.push(this.program.logs().text)
      await this.program.stop().catch(() => {})
    }
    await this.server?.stop().catch(() => {})
    if (this.dirs) {
      const { rm } = await import('node:fs/promises')
      await rm(this.dirs.root, { recursive: true, force: true }).catch(() => {})
    }
  }

  async syncNow() {
    const button = await this.program.page.$('[data-testid="sync-now"]:not([disabled])').catch(() => null)
    if (button) await button.click().catch(() => {})
    await button?.dispose().catch(() => {})
  }

  /** Disk, server and model compared: lines naming each path they disagree on. */
  async differences(model) {
    const lines = []
    for (const room of ROOMS) {
      const disk = await diskTree(path.join(this.program.syncFolder, room)).catch((err) => new Map([['(unreadable)', err.message]]))
      const server = serverTree(this.server, room)
      const meant = model.tree(room)
      const refs = new Set([...disk.keys(), ...server.keys(), ...meant.keys()])
      for (const ref of [...refs].sort()) {
        const d = disk.get(ref) ?? 'none'
        const s = server.get(ref) ?? 'none'
        const m = meant.get(ref) ?? 'none'
        if (d !== m || s !== m) lines.push(`/${room}${ref}: model ${short(m)}; disk ${short(d)}; server ${short(s)}`)
      }
    }
    return lines
  }

  /**
   * Waits (bounded) until disk == server == model, with no conflicted copy, the header
   * saying up to date and no failed row, and all of it still so a moment later.
   * Answers null or the failure.
   */
  async converge(model, { timeoutMs = CONVERGE_MS, syncNow = false } = {}) {
    const deadline = Date.now() + timeoutMs
    let state = null
    let lastSync = 0
    for (;;) {
      state = await this.state(model)
      if (state.ok) {
        await sleep(2000)
        state = await this.state(model)
        if (state.ok) return null
      }
      if (Date.now() >= deadline) break
      if (syncNow && Date.now() - lastSync > 8000) {
        lastSync = Date.now()
        await this.syncNow()
      }
      await sleep(500)
    }
    return state
  }

  async state(model) {
    const diffs = await this.differences(model)
    const header = await headerTitle(this.program.page)
    const failed = await failedRows(this.program.page)
    const conflicted = diffs.filter((l) => /conflicted copy/i.test(l))
    return { ok: diffs.length === 0 && header === UP_TO_DATE && failed.length === 0, diffs, header, failed, conflicted }
  }
}

const short = (what) => (what.startsWith('file ') ? what.replace(/^file (\d+) (.{10}).*/, 'file $1 B $2…') : what)

/** Kinds of fault a failure shows, so a shrunk plan can be held to fail the same way. */
export function signatureOf(state) {
  const kinds = new Set()
  for (const line of state.diffs ?? []) {
    const [, m, d, s] = line.match(/model (.*); disk (.*); server (.*)$/) ?? []
    if (/conflicted copy/i.test(line)) kinds.add('conflicted copy')
    else if (m === 'none' && d !== 'none' && s !== 'none') kinds.add('came back')
    else if (m === 'none') kinds.add(d !== 'none' ? 'left on disk' : 'left on server')
    else if (d === 'none' && s === 'none') kinds.add('lost')
    else if (d === 'none') kinds.add('missing on disk')
    else if (s === 'none') kinds.add('missing on server')
    else kinds.add('content differs')
  }
  if (kinds.size === 0 && state.header !== UP_TO_DATE) kinds.add(`header "${state.header}"`)
  if (state.failed?.length) kinds.add('failed row')
  if (state.error) kinds.add(state.kind ?? 'error')
  return [...kinds].sort()
}

// ---- the walk -----------------------------------------------------------------

/**
 * Runs a walk from a fresh server and program. With `plan` its rounds are replayed as
 * they are; otherwise `rounds` rounds are drawn from the seed. Answers { ok, plan, failure }.
 */
export async function runWalk({ seed = 1, rounds = 3, ops = [30, 50], kinds = ALL_KINDS, plan = null, name = `converge-${seed}`, log = () => {}, fixture = FIXTURE }) {
  const rng = mulberry32(seed)
  const model = Model.of(plan?.fixture ?? fixture)
  const done = { seed, fixture: plan?.fixture ?? fixture, rounds: [] }
  const session = new Session({ name, fixture: done.fixture, log })
  let failure = null
  try {
    await session.open()
    const first = await session.converge(model)
    if (first) return { ok: false, plan: done, failure: { round: 0, what: 'the first synchronisation', state: first, signature: signatureOf(first) } }
    const total = plan ? plan.rounds.length : rounds
    for (let r = 1; r <= total; r++) {
      const round = plan ? plan.rounds[r - 1] : generateRound(rng, model, { ops, kinds })
      done.rounds.push(round)
      const notes = []
      const what = `round ${r}`
      // Another user's changes first, on a converged client; the disk shows them before the commands start.
      if (round.remote?.length) {
        for (const change of round.remote) {
          const error = await executeRemote(change, session.server.control)
          if (error) notes.push(`refused: ${describeCommand(change)}: ${error}`)
          else applyRemoteToModel(change, model)
        }
        const state = await session.converge(model, { syncNow: true })
        if (state) {
          failure = { round: r, what: `${what}: another user's changes`, state, notes }
          break
        }
      }
      const event = round.event
      for (const [i, cmd] of round.commands.entries()) {
        if (event?.type === 'errors' && event.at === i) {
          for (const route of ['/graphql', '/api/**', '/datarooms/**', '/vaultbays/**']) {
            session.server.control.fault({ route, status: 503, body: { error: 'unavailable' }, forMs: event.ms })
          }
        }
        const error = await execute(cmd, session.program.syncFolder)
        if (error?.moved) {
          failure = { round: r, what: `${what}: ${describeCommand(cmd)}`, state: { error: error.moved, kind: 'not moved back', diffs: await session.differences(model) }, notes }
          break
        }
        if (error?.stayed) {
          notes.push(`taken in the other room as a new item: ${describeCommand(cmd)}`)
          if (model.get(cmd.from) && !model.has(cmd.to)) model.move(cmd.from, cmd.to)
        } else if (error) notes.push(`refused: ${describeCommand(cmd)}: ${error}`)
        else if (!applyToModel(cmd, model)) notes.push(`done by the file system but not possible in the model: ${describeCommand(cmd)}`)
        const last = i === round.commands.length - 1
        if (!last || !event || event.type === 'errors') await sleep(cmd.pause ?? 0)
      }
      if (failure) break
      if (event?.type === 'kill') {
        await sleep(event.afterMs)
        await session.kill()
      } else if (event?.type === 'quit') await session.quit()
      for (const n of notes) log(`  ${what}: ${n}`)
      const state = await session.converge(model)
      if (state) {
        failure = { round: r, what, state, notes }
        break
      }
      log(`  ${what}: converged (${round.commands.length} commands, ${round.remote?.length ?? 0} remote, event ${event?.type ?? 'none'})`)
    }
  } catch (err) {
    failure = { round: done.rounds.length, what: 'the walk', state: { error: err.message, diffs: [] } }
  } finally {
    if (failure) {
      failure.signature = signatureOf(failure.state)
      failure.logLines = notableLogLines(session.logText())
      failure.logFile = path.join(artifactsDir(), `${name}.${session.starts - 1}.log`)
    }
    await session.close()
  }
  return { ok: !failure, plan: done, failure }
}

/** A failure as a text a person can act on. */
export function report({ plan, failure }, rerun = '') {
  if (!failure) return `seed ${plan.seed}: passed`
  const round = plan.rounds[failure.round - 1]
  const lines = [`seed ${plan.seed}: FAILED in ${failure.what} (${failure.signature.join(', ')})`]
  if (rerun) lines.push(`  re-run: ${rerun}`)
  if (round) {
    lines.push(`  event: ${JSON.stringify(round.event)}`)
    for (const c of round.remote ?? []) lines.push(`  - ${describeCommand(c)}`)
    for (const c of round.commands) lines.push(`  - ${describeCommand(c)}${c.pause ? ` (pause ${c.pause} ms)` : ''}`)
  }
  for (const n of failure.notes ?? []) lines.push(`  note: ${n}`)
  const s = failure.state
  if (s.error) lines.push(`  error: ${s.error}`)
  if (s.header !== undefined) lines.push(`  header: ${s.header}`)
  for (const f of s.failed ?? []) lines.push(`  failed row: ${f}`)
  for (const d of (s.diffs ?? []).slice(0, 40)) lines.push(`  differs: ${d}`)
  lines.push(`  log: ${failure.logFile}`)
  for (const l of failure.logLines ?? []) lines.push(`  | ${l}`)
  return lines.join('\n')
}

// ---- the shrinker -------------------------------------------------------------

/** The plan's steps one by one: each remote change, command and event, with its round. */
function stepsOf(plan) {
  const steps = []
  plan.rounds.forEach((round, r) => {
    for (const c of round.remote ?? []) steps.push({ r, part: 'remote', value: c })
    for (const [i, c] of round.commands.entries()) {
      // An error burst is anchored to the command it starts at.
      steps.push({ r, part: 'commands', value: c, burst: round.event?.type === 'errors' && round.event.at === i ? round.event : null })
    }
    if (round.event && round.event.type !== 'errors') steps.push({ r, part: 'event', value: round.event })
  })
  return steps
}

function planOf(base, steps) {
  const rounds = base.rounds.map(() => ({ remote: [], commands: [], event: null }))
  for (const s of steps) {
    const round = rounds[s.r]
    if (s.part === 'event') round.event = s.value
    else round[s.part].push(s.value)
    if (s.burst) round.event = { ...s.burst, at: round.commands.length - 1 }
  }
  return { ...base, rounds: rounds.filter((r) => r.remote.length || r.commands.length || r.event) }
}

/**
 * Delta debugging of a failing plan: chunks of steps dropped, then single steps, each try
 * from a fresh state; a try counts when it fails with a signature sharing a kind with the first.
 */
export async function shrink(plan, failure, { log = () => {}, maxTries = 40, name = 'shrink' } = {}) {
  const wanted = new Set(failure.signature)
  let steps = stepsOf({ ...plan, rounds: plan.rounds.slice(0, failure.round) })
  let best = { plan: planOf(plan, steps), failure }
  let tries = 0
  const fails = async (candidate) => {
    tries++
    const p = planOf(plan, candidate)
    const result = await runWalk({ plan: p, seed: plan.seed, name: `${name}-${tries}` })
    const same = !result.ok && result.failure.signature.some((k) => wanted.has(k))
    log(`  shrink try ${tries}: ${candidate.length} steps: ${result.ok ? 'passed' : `failed (${result.failure.signature.join(', ')})`}${same ? ' — kept' : ''}`)
    if (same) best = { plan: p, failure: result.failure }
    return same
  }
  let n = 2
  while (steps.length >= 1 && tries < maxTries) {
    const size = Math.ceil(steps.length / n)
    let reduced = false
    for (let start = 0; start < steps.length && tries < maxTries; start += size) {
      const candidate = [...steps.slice(0, start), ...steps.slice(start + size)]
      if (candidate.length && (await fails(candidate))) {
        steps = candidate
        n = Math.max(n - 1, 2)
        reduced = true
        break
      }
    }
    if (!reduced) {
      if (size <= 1) break
      n = Math.min(n * 2, steps.length)
    }
  }
  return { ...best, tries }
}

/** Writes a shrunk case; answers its path. */
export async function writeCase(shortName, { plan, failure }, { open = true } = {}) {
  const dir = open ? path.join(CASES_DIR, 'open') : CASES_DIR
  await mkdir(dir, { recursive: true })
  const file = path.join(dir, `${shortName}.json`)
  // One command a line, and the walk's own fixture by name, so a case reads as the row it is.
  const fixture = JSON.stringify(plan.fixture) === JSON.stringify(FIXTURE) ? '"default"' : JSON.stringify(plan.fixture)
  const list = (items) => (items.length ? `[\n${items.map((c) => `    ${JSON.stringify(c)}`).join(',\n')}\n   ]` : '[]')
  const rounds = plan.rounds.map(
    (r) => `  {\n   "remote": ${list(r.remote ?? [])},\n   "commands": ${list(r.commands)},\n   "event": ${JSON.stringify(r.event ?? null)}\n  }`,
  )
  const head = { what: failure.what, signature: failure.signature, seed: plan.seed }
  const lines = Object.entries(head).map(([k, v]) => ` ${JSON.stringify(k)}: ${JSON.stringify(v)},`)
  await writeFile(file, `{\n${lines.join('\n')}\n "fixture": ${fixture},\n "rounds": [\n${rounds.join(',\n')}\n ]\n}\n`)
  return file
}

export function readCase(file) {
  const c = JSON.parse(readFileSync(file, 'utf8'))
  return { seed: c.seed ?? 0, fixture: c.fixture && c.fixture !== 'default' ? c.fixture : FIXTURE, rounds: c.rounds }
}

// ---- the command line (scripts/converge) ---------------------------------------

function range(text) {
  const [a, b] = text.split('-').map(Number)
  return [a, b ?? a]
}

function parseArgs(argv) {
  const o = { seeds: [1, 1], rounds: 6, ops: [30, 50], kinds: ALL_KINDS, shrink: false, shrinkTries: 30, parallel: 1, replay: null, one: null }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    const v = () => argv[++i]
    if (a === '--seeds') o.seeds = range(v())
    else if (a === '--seed') o.seeds = range(v())
    else if (a === '--rounds') o.rounds = Number(v())
    else if (a === '--ops') o.ops = range(v())
    else if (a === '--kinds') o.kinds = v().split(',')
    else if (a === '--no-kinds') {
      const off = v().split(',')
      o.kinds = o.kinds.filter((k) => !off.includes(k))
    } else if (a === '--shrink') o.shrink = true
    else if (a === '--shrink-tries') o.shrinkTries = Number(v())
    else if (a === '--parallel') o.parallel = Number(v())
    else if (a === '--replay') o.replay = v()
    else if (a === '--one') o.one = true
    else throw new Error(`unknown argument ${a}`)
  }
  for (const k of o.kinds) if (!ALL_KINDS.includes(k)) throw new Error(`unknown kind ${k} (kinds: ${ALL_KINDS.join(',')})`)
  return o
}

function rerunCommand(o, seed) {
  const kinds = o.kinds.length === ALL_KINDS.length ? '' : ` --kinds ${o.kinds.join(',')}`
  return `scripts/converge --seeds ${seed} --rounds ${o.rounds} --ops ${o.ops.join('-')}${kinds}`
}

/** One seed in this process (a child of the parallel runner, on its own display). */
async function runOne(o, seed) {
  const log = (line) => process.stdout.write(`[seed ${seed}] ${line}\n`)
  const name = `converge-${seed}-${Date.now().toString(36)}`
  const result = await runWalk({ seed, rounds: o.rounds, ops: o.ops, kinds: o.kinds, log, name })
  log(report(result, rerunCommand(o, seed)).split('\n').join(`\n[seed ${seed}] `))
  if (!result.ok && o.shrink) {
    const shrunk = await shrink(result.plan, result.failure, { log, name: `converge-${seed}-shrink`, maxTries: o.shrinkTries })
    const name = `seed${seed}-${shrunk.failure.signature[0]?.replace(/[^a-z0-9]+/gi, '-') ?? 'fails'}`
    const file = await writeCase(name, shrunk)
    log(`shrunk to ${shrunk.plan.rounds.reduce((n, r) => n + r.commands.length + (r.remote?.length ?? 0), 0)} steps in ${shrunk.tries} tries: ${path.relative(process.cwd(), file)}`)
    log(report(shrunk, `scripts/converge --replay ${path.relative(process.cwd(), file)}`).split('\n').join(`\n[seed ${seed}] `))
  }
  return result.ok
}

function startDisplay() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] })
    let out = ''
    xvfb.stdio[3].on('data', (d) => {
      out += d
      if (out.includes('\n')) resolve({ display: `:${out.trim()}`, proc: xvfb })
    })
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)))
  })
}

async function main(argv) {
  const o = parseArgs(argv)
  // Interrupted, the exit handlers still end the programs and detach their mounts (the
  // children's too, told first).
  const children = new Set()
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      for (const child of children) child.kill(signal)
      process.exit(130)
    })
  }
  let own = null
  if ((o.replay || o.one) && !process.env.DISPLAY) {
    own = await startDisplay()
    process.env.DISPLAY = own.display
    process.on('exit', () => own.proc.kill())
  }
  if (o.replay) {
    const plan = readCase(o.replay)
    const result = await runWalk({ plan, seed: plan.seed, name: `converge-replay-${path.basename(o.replay, '.json')}`, log: (l) => console.log(l) })
    console.log(report(result))
    return result.ok ? 0 : 1
  }
  if (o.one) return (await runOne(o, o.seeds[0])) ? 0 : 1
  const seeds = []
  for (let s = o.seeds[0]; s <= o.seeds[1]; s++) seeds.push(s)
  const displays = []
  for (let i = 0; i < Math.min(o.parallel, seeds.length); i++) displays.push(await startDisplay())
  const results = new Map()
  const childArgs = argv.filter((_, i) => !['--seeds', '--seed', '--parallel'].includes(argv[i]) && !['--seeds', '--seed', '--parallel'].includes(argv[i - 1]))
  const worker = async ({ display }) => {
    while (seeds.length) {
      const seed = seeds.shift()
      const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--one', '--seed', String(seed), ...childArgs], {
        env: { ...process.env, DISPLAY: display },
        stdio: ['ignore', 'inherit', 'inherit'],
      })
      children.add(child)
      const code = await new Promise((resolve) => child.once('exit', (c) => resolve(c)))
      children.delete(child)
      results.set(seed, code === 0)
    }
  }
  try {
    await Promise.all(displays.map(worker))
  } finally {
    for (const d of displays) d.proc.kill()
  }
  console.log('== convergence walk:')
  for (const [seed, ok] of [...results].sort(([a], [b]) => a - b)) {
    console.log(`   seed ${seed}: ${ok ? 'passed' : `FAILED   re-run: ${rerunCommand(o, seed)}`}`)
  }
  return [...results.values()].every(Boolean) ? 0 : 1
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  main(process.argv.slice(2)).then(
    (code) => process.exit(code),
    (err) => {
      console.error(err)
      process.exit(2)
    },
  )
}
