// Fails when production code of a module imports a module on a higher floor, when
// web/shell imports any other module of the page, or when a folder of the page has
// no floor yet. Tests and their helpers may reach up: they wire the whole page; a
// helper that production code imports counts as production code.
//
//   node check-layers.mjs        (npm run check:layers)

import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import ts from 'typescript'

/** The page's floors, lowest first; a module may import its own floor and those below. */
export const FLOORS = [
  { name: 'facilities over the native bridge', modules: ['shell'] },
  { name: "the page's own foundations", modules: ['api', 'nodedb', 'i18n', 'config', 'telemetry', 'components'] },
  { name: "the engine's core", modules: ['sync'] },
  { name: 'what stands on the engine', modules: ['auth', 'transfer', 'datarooms', 'ops', 'settings'] },
  { name: 'the main page and its wiring', modules: ['main'] },
  { name: 'the start', modules: ['app'] },
]

/** Its production code imports no other module of the page. */
const ISOLATED = 'shell'

/** Folders of the page that hold no module. */
const NOT_MODULES = new Set(['node_modules', 'dist', 'public'])

const SOURCE = /\.(ts|mts|js|mjs|vue)$/

export function isTestCode(relativePath) {
  const parts = relativePath.split('/')
  const file = parts[parts.length - 1]
  return (
    /\.(test|spec)\.[cm]?[jt]s$/.test(file) ||
    parts.slice(0, -1).includes('testing') ||
    /^testing.*\.[jt]s$/.test(file) ||
    /\.fake\.[jt]s$/.test(file)
  )
}

/** The script of a .vue file in place, everything else blanked, so lines keep their numbers. */
function scriptOf(file, text) {
  if (!file.endsWith('.vue')) return text
  const blank = (part) => part.replace(/[^\n]/g, ' ')
  let out = ''
  let last = 0
  for (const m of text.matchAll(/(<script\b[^>]*>)([\s\S]*?)<\/script>/g)) {
    const start = m.index + m[1].length
    out += blank(text.slice(last, start)) + m[2]
    last = start + m[2].length
  }
  return out + blank(text.slice(last))
}

function isFolder(p) {
  return fs.statSync(p, { throwIfNoEntry: false })?.isDirectory() === true
}

function* sourceFiles(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith('.') || NOT_MODULES.has(entry.name)) continue
    const full = path.join(dir, entry.name)
    if (entry.isDirectory()) yield* sourceFiles(full)
    else if (SOURCE.test(entry.name)) yield full
  }
}

/** The file an import names: as written, with an extension, or a folder's index. */
function resolveImport(file, specifier) {
  const base = path.resolve(path.dirname(file), specifier.replace(/\?.*$/, ''))
  const candidates = [base, ...['.ts', '.vue', '.mts', '.js', '.mjs'].map((e) => base + e), path.join(base, 'index.ts')]
  return candidates.find((c) => fs.statSync(c, { throwIfNoEntry: false })?.isFile()) ?? base
}

/** Every violation under `root` (the web folder), as `{ file, line, imported, reason }`. */
export function checkLayers(root) {
  const floorOf = new Map(FLOORS.flatMap((floor, level) => floor.modules.map((m) => [m, level])))
  const violations = []
  const imports = new Map()
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    if (!entry.isDirectory() || entry.name.startsWith('.') || NOT_MODULES.has(entry.name)) continue
    if (!floorOf.has(entry.name)) {
      violations.push({ file: `${entry.name}/`, line: 0, imported: '', reason: 'a folder with no floor (add it to FLOORS)' })
      continue
    }
    for (const file of sourceFiles(path.join(root, entry.name))) {
      const text = scriptOf(file, fs.readFileSync(file, 'utf8'))
      const refs = ts.preProcessFile(text, true, true).importedFiles.filter((ref) => ref.fileName.startsWith('.'))
      imports.set(
        file,
        refs.map((ref) => ({
          specifier: ref.fileName,
          resolved: resolveImport(file, ref.fileName),
          line: text.slice(0, ref.pos).split('\n').length,
        })),
      )
    }
  }

  // Production code is every file that is no test helper, and whatever such a file imports.
  const relativeOf = (file) => path.relative(root, file).split(path.sep).join('/')
  const production = new Set([...imports.keys()].filter((file) => !isTestCode(relativeOf(file))))
  for (const pending = [...production]; pending.length > 0; ) {
    for (const { resolved } of imports.get(pending.pop()) ?? []) {
      if (imports.has(resolved) && !production.has(resolved)) {
        production.add(resolved)
        pending.push(resolved)
      }
    }
  }

  for (const file of production) {
    const relative = relativeOf(file)
    const from = relative.split('/')[0]
    for (const { specifier, resolved, line } of imports.get(file)) {
      const target = relativeOf(resolved)
      const to = target.split('/')[0]
      // Outside the page (the native side's sources), or a file at the page's top level.
      if (target.startsWith('..') || to === from || !isFolder(path.join(root, to))) continue
      const at = { file: relative, line, imported: specifier }
      if (!floorOf.has(to)) violations.push({ ...at, reason: `'${to}' has no floor` })
      else if (from === ISOLATED) violations.push({ ...at, reason: `${ISOLATED} imports no other module ('${to}')` })
      else if (floorOf.get(to) > floorOf.get(from))
        violations.push({
          ...at,
          reason: `'${from}' (${FLOORS[floorOf.get(from)].name}) imports '${to}' (${FLOORS[floorOf.get(to)].name}), a higher floor`,
        })
    }
  }
  return violations
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const violations = checkLayers(path.dirname(fileURLToPath(import.meta.url)))
  for (const v of violations) console.error(`${v.file}${v.line ? `:${v.line}` : ''}: ${v.imported ? `${v.imported}: ` : ''}${v.reason}`)
  if (violations.length > 0) {
    console.error(`✖ ${violations.length} import(s) against the floors`)
    process.exit(1)
  }
  console.log('✔ Every import runs down the floors')
}
