// The tree below a data room as the disk shows it and as the server stand-in
// holds it, in one form, so a test can compare the two: path → "folder" or
// "file <size> <sha256>". Empty folders count as much as files.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { lstat, readFile, readdir } from 'node:fs/promises'
import path from 'node:path'
import { openSignedIn, sleep, waitFor } from './harness.mjs'

// The room's icon file is the program's own and never goes to the server.
const ICON_FILE = '.directory'

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

/** The tree below `dir` as the kernel shows it. */
export async function diskTree(dir, prefix = '', out = new Map()) {
  for (const name of (await readdir(dir)).sort()) {
    if (name === ICON_FILE) continue
    const full = path.join(dir, name)
    const st = await lstat(full)
    if (st.isDirectory()) {
      out.set(`${prefix}/${name}`, 'folder')
      await diskTree(full, `${prefix}/${name}`, out)
    } else {
      out.set(`${prefix}/${name}`, `file ${st.size} ${sha256(await readFile(full))}`)
    }
  }
  return out
}

/** The server's live items below the room `room`. */
export function serverTree(server, room) {
  const out = new Map()
  const top = `/${room}`
  for (const item of server.control.model().items) {
    if (item.status !== 'live' || item.fileState === 'DELETED' || !item.path.startsWith(`${top}/`)) continue
    const ref = item.path.slice(top.length)
    out.set(ref, item.type === 'FOLDER' ? 'folder' : `file ${item.size} ${server.control.contentSha256(item.id)}`)
  }
  return out
}

/** One line per path the two trees disagree on; empty when they are equal. */
export function differences(disk, remote) {
  const lines = []
  for (const [ref, what] of disk) if (remote.get(ref) !== what) lines.push(`disk ${ref}: ${what}; server: ${remote.get(ref) ?? 'none'}`)
  for (const [ref, what] of remote) if (!disk.has(ref)) lines.push(`server only ${ref}: ${what}`)
  return lines
}

/**
 * Waits until the server holds what the disk below `roomDir` holds, and still does
 * `settleMs` later, twice over; fails with the paths they disagree on.
 */
export async function serverEqualsDisk(server, room, roomDir, what, { timeoutMs, intervalMs, settleMs }) {
  let last = []
  const equal = async () => {
    last = differences(await diskTree(roomDir), serverTree(server, room))
    return last.length === 0
  }
  for (let settled = 0; settled < 2; settled++) {
    await waitFor(equal, { timeoutMs, intervalMs, what: `${what}: the server as the disk` }).catch(() => {
      throw new Error(`${what}: the server differs from the disk:\n${last.join('\n')}`)
    })
    await sleep(settleMs)
  }
  assert.equal((await equal()) || last.join('\n'), true)
}

/** Signs `user` in if need be and waits for the room on disk and the main page running. */
export async function signedInWithRoom(program, server, user, room) {
  await openSignedIn(program, server, user)
  await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).includes(room), { timeoutMs: 30_000, what: 'the data room' })
  await readdir(path.join(program.syncFolder, room))
  await program.page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 90_000 })
}
