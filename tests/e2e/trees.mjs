// The tree below a data room as the disk shows it and as the server stand-in
// holds it, in one form, so a test can compare the two: path → "folder" or
// "file <size> <sha256>". Empty folders count as much as files.
import { createHash } from 'node:crypto'
import { lstat, readFile, readdir } from 'node:fs/promises'
import path from 'node:path'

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
