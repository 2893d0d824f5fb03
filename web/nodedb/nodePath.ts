// The engine's '/'-separated paths. Paths from native events are relative to the
// synchronisation root and begin with '/'; paths built from the table do not.

function normalizeSegments(path: string, allowAboveRoot: boolean): string {
  const out: string[] = []
  for (const segment of path.split('/')) {
    if (segment === '' || segment === '.') continue
    if (segment === '..') {
      if (out.length > 0 && out[out.length - 1] !== '..') out.pop()
      else if (allowAboveRoot) out.push('..')
      continue
    }
    out.push(segment)
  }
  return out.join('/')
}

function posixNormalize(path: string): string {
  if (path === '') return '.'
  const absolute = path.startsWith('/')
  const trailing = path.endsWith('/')
  let body = normalizeSegments(path, !absolute)
  if (body === '' && !absolute) body = '.'
  if (body !== '' && trailing) body += '/'
  return absolute ? `/${body}` : body
}

function posixBasename(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  return trimmed.slice(trimmed.lastIndexOf('/') + 1)
}

function posixDirname(path: string): string {
  if (path === '') return '.'
  const absolute = path.startsWith('/')
  const trimmed = path.replace(/\/+$/, '')
  if (trimmed === '') return '/'
  const slash = trimmed.lastIndexOf('/')
  if (slash === -1) return '.'
  const dir = trimmed.slice(0, slash).replace(/\/+$/, '')
  return dir === '' ? (absolute ? '/' : '.') : dir
}

/** '\' read as '/', then the POSIX rules: repeated '/' collapse, "." goes, ".." removes the segment before. */
export function normalizePosixPath(path: string): string {
  if (!path) throw new Error('Input path is empty')
  return posixNormalize(path.replace(/\\/g, '/'))
}

/** True when the parent directory is "/": /Room, and "/" itself. */
export function isDataroomPath(path: string): boolean {
  return getParentDirectory(path) === '/'
}

export function getDataroomName(path: string): string {
  const first = normalizePosixPath(path)
    .split('/')
    .find((s) => s !== '')
  if (first === undefined) throw new Error('Path is not a dataroom path')
  return first
}

export function getFileOrFolderName(path: string): string {
  return posixBasename(normalizePosixPath(path))
}

export function getParentDirectory(path: string): string {
  return posixDirname(normalizePosixPath(path))
}

/** The normalised directory and the name, joined by the POSIX rules. */
export function createPath(directory: string, name: string): string {
  return posixNormalize([normalizePosixPath(directory), name].filter((p) => p !== '').join('/'))
}

export function createDataroomPath(name: string): string {
  return createPath('/', name)
}

/** The text after the last '.' in lower case; "unknown" without a '.'. */
export function getFileExtension(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot === -1 ? 'unknown' : name.slice(dot + 1).toLowerCase()
}

// C0 controls, DEL and C1 controls.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/

/**
 * Whether a name can be one part of a path: not empty, not "." or "..", and
 * without '/', '\', NUL or another control character.
 */
export function isValidNodeName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !/[/\\]/.test(name) && !CONTROL.test(name)
}
