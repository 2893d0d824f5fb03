/// <reference types="node" />
// A stand-in for the native SQL facility in unit tests and benchmarks: the same
// operations, argument checks, answers and error texts as shell/sql.cpp, served
// by SQLite compiled to WebAssembly, with the migrations applied the native way.
// Route the bridge's `sql.*` invocations to `invoke`; every call is recorded in
// `calls`, so a test can count the round trips an operation takes.

import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import initSqlJs, { type BindParams, type Database as Engine, type SqlJsStatic, type Statement } from 'sql.js'
import migrationsSource from '../../src/sql_lite/migrations.inc?raw'

export interface SqlMigration {
  version: number
  description: string
  sql: string
}

export interface FakeSqlCall {
  operation: 'load' | 'execute' | 'select' | 'close'
  db?: string
  query?: string
  values?: unknown[]
}

/** The node database's migrations, read from the file the native build compiles in. */
export function nodeMigrations(upToVersion = Number.POSITIVE_INFINITY): SqlMigration[] {
  const entry = /VBD_MIGRATION\((\d+), "((?:[^"\\]|\\.)*)", R"sql\(([\s\S]*?)\)sql"\)/g
  const out: SqlMigration[] = []
  for (const m of migrationsSource.matchAll(entry)) {
    const version = Number(m[1])
    if (version <= upToVersion) out.push({ version, description: JSON.parse(`"${m[2]}"`) as string, sql: m[3] })
  }
  if (out.length === 0) throw new Error('no migrations found in migrations.inc')
  return out
}

let engine: Promise<SqlJsStatic> | null = null

function loadEngine(): Promise<SqlJsStatic> {
  // The engine's own loader would fetch the binary under jsdom; hand it over instead.
  const wasm = readFileSync(createRequire(import.meta.url).resolve('sql.js/dist/sql-wasm.wasm'))
  engine ??= initSqlJs({ wasmBinary: wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength) as ArrayBuffer })
  return engine
}

const MIGRATIONS_TABLE = '_shell_migrations'
const DEFAULT_FAULT = 'error returned from database: (code: 10) disk I/O error'

function engineError(err: unknown): string {
  const e = err as { errcode?: number; message?: string }
  return `error returned from database: (code: ${e.errcode ?? 1}) ${e.message ?? String(err)}`
}

function describe(value: unknown): string {
  if (value === null) return 'null'
  if (Array.isArray(value)) return 'a sequence'
  return typeof value === 'object' ? 'a map' : typeof value
}

/** Positional parameters of a prepared statement (the engine does not tell). */
function parameterCount(stmt: Statement, given: number): number {
  const fits = (n: number): boolean => {
    try {
      stmt.bind(new Array(n).fill(0))
      return true
    } catch {
      return false
    }
  }
  if (fits(given) && !fits(given + 1)) return given
  let low = 0
  let high = 32766
  while (low < high) {
    const mid = Math.ceil((low + high) / 2)
    if (fits(mid)) low = mid
    else high = mid - 1
  }
  return low
}

export class FakeSqlFacility {
  readonly calls: FakeSqlCall[] = []
  /** The database "files", kept across close and load as files are. */
  private readonly files = new Map<string, Engine>()
  private readonly open = new Set<string>()
  private faults: { match: (query: string) => boolean; error: string }[] = []

  private constructor(
    private readonly sql: SqlJsStatic,
    private readonly migrations: Record<string, SqlMigration[]>,
  ) {}

  /** A facility that applies `migrations[url]` when that URL is loaded. */
  static async create(migrations: Record<string, SqlMigration[]> = {}): Promise<FakeSqlFacility> {
    return new FakeSqlFacility(await loadEngine(), migrations)
  }

  /** The bridge's `invoke` for the `sql.*` operations: answers or rejects with an error text. */
  async invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    // As on the wire: what JSON cannot carry is gone or null.
    args = JSON.parse(JSON.stringify(args)) as Record<string, unknown>
    switch (name) {
      case 'sql.load':
        return this.load(args)
      case 'sql.execute':
        return this.statement(args, false)
      case 'sql.select':
        return this.statement(args, true)
      case 'sql.close':
        return this.close(args)
      default:
        throw `the fake SQL facility has no operation ${name}`
    }
  }

  /** Registers the migrations of a URL anew, as a later version of the program would at its start. */
  register(url: string, migrations: SqlMigration[]): void {
    this.migrations[url] = migrations
  }

  /** The statements whose text `match` accepts fail with `error` until the returned function is called. */
  failWhen(match: (query: string) => boolean, error = DEFAULT_FAULT): () => void {
    const fault = { match, error }
    this.faults.push(fault)
    return () => {
      this.faults = this.faults.filter((f) => f !== fault)
    }
  }

  /** The database behind a URL, loaded or not, for reading it directly. */
  file(url: string): Engine {
    const db = this.files.get(url)
    if (!db) throw new Error(`no database file for ${url}`)
    return db
  }

  isOpen(url: string): boolean {
    return this.open.has(url)
  }

  /** Number of calls of an operation since the last `resetCalls`. */
  count(operation?: FakeSqlCall['operation']): number {
    return operation ? this.calls.filter((c) => c.operation === operation).length : this.calls.length
  }

  resetCalls(): void {
    this.calls.length = 0
  }

  private text(args: Record<string, unknown>, key: string, command: string): string {
    const value = args[key]
    if (value === undefined) throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`
    if (typeof value !== 'string')
      throw `invalid args \`${key}\` for command \`${command}\`: invalid type: ${describe(value)}, expected a string`
    return value
  }

  private load(args: Record<string, unknown>): string {
    const url = this.text(args, 'db', 'sql.load')
    this.calls.push({ operation: 'load', db: url })
    if (!url.startsWith('sqlite:')) throw `database URL \`${url}\` must begin with "sqlite:"`
    if (!url.slice('sqlite:'.length).startsWith('/')) throw `database URL \`${url}\` must name an absolute path`
    if (this.open.has(url)) return url
    const db = this.files.get(url) ?? new this.sql.Database()
    this.files.set(url, db)
    this.migrate(db, this.migrations[url] ?? [])
    db.exec('PRAGMA foreign_keys=ON')
    this.open.add(url)
    return url
  }

  private migrate(db: Engine, migrations: SqlMigration[]): void {
    db.exec(
      `CREATE TABLE IF NOT EXISTS ${MIGRATIONS_TABLE} (version INTEGER PRIMARY KEY, description TEXT NOT NULL, installed_on INTEGER NOT NULL)`,
    )
    const applied = new Set((db.exec(`SELECT version FROM ${MIGRATIONS_TABLE}`)[0]?.values ?? []).map((r) => Number(r[0])))
    for (const m of [...migrations].sort((a, b) => a.version - b.version)) {
      if (applied.has(m.version)) continue
      const fail = (why: string): never => {
        try {
          db.exec('ROLLBACK')
        } catch {
          // nothing was begun
        }
        throw `migration ${m.version} (${m.description}) failed: ${why}`
      }
      db.exec('PRAGMA foreign_keys=OFF')
      db.exec('BEGIN IMMEDIATE')
      try {
        db.exec(m.sql)
      } catch (err) {
        fail(engineError(err))
      }
      const broken = db.exec('PRAGMA foreign_key_check')[0]?.values[0]
      if (broken) fail(`it leaves rows of ${broken[0]} whose parent in ${broken[2]} is missing (rowid ${broken[1]})`)
      db.run(`INSERT INTO ${MIGRATIONS_TABLE} (version, description, installed_on) VALUES (?, ?, ?)`, [
        m.version,
        m.description,
        Date.now(),
      ])
      db.exec('COMMIT')
    }
  }

  private statement(args: Record<string, unknown>, select: boolean): unknown {
    const command = select ? 'sql.select' : 'sql.execute'
    const url = this.text(args, 'db', command)
    const query = this.text(args, 'query', command)
    const raw = args.values ?? []
    if (!Array.isArray(raw))
      throw `invalid args \`values\` for command \`${command}\`: invalid type: ${describe(raw)}, expected a sequence`
    this.calls.push({ operation: select ? 'select' : 'execute', db: url, query, values: raw })
    if (!this.open.has(url)) throw `database ${url} is not loaded`
    const fault = this.faults.find((f) => f.match(query))
    if (fault) throw fault.error

    const db = this.files.get(url)!
    let count = 0
    for (const s of db.iterateStatements(query)) {
      s.free()
      if (++count > 1) throw 'only one statement can be run per call'
    }
    if (count === 0) throw 'the query holds no statement'

    const values = raw.map((v, i) => {
      if (v === null || typeof v === 'string') return v
      if (typeof v === 'boolean') return v ? 1 : 0
      if (typeof v === 'number') return Number.isInteger(v) ? BigInt(v) : v
      throw `value ${i + 1} is ${Array.isArray(v) ? 'an array' : 'an object'}: only null, booleans, numbers and text can be bound`
    })
    let stmt: Statement
    try {
      stmt = db.prepare(query)
    } catch (err) {
      throw engineError(err)
    }
    try {
      const expected = parameterCount(stmt, values.length)
      if (expected !== values.length) throw `the statement takes ${expected} values but ${values.length} were given`
      stmt.bind(values as unknown as BindParams)
      const rows: Record<string, unknown>[] = []
      try {
        while (stmt.step()) {
          if (!select) continue
          const row: Record<string, unknown> = {}
          const names = stmt.getColumnNames()
          stmt.get().forEach((value, c) => {
            row[names[c]] = value instanceof Uint8Array ? Array.from(value) : value
          })
          rows.push(row)
        }
      } catch (err) {
        throw engineError(err)
      }
      if (select) return rows
      const rowsAffected = db.getRowsModified()
      const lastInsertId = Number(db.exec('SELECT last_insert_rowid()')[0].values[0][0])
      return { rowsAffected, lastInsertId }
    } finally {
      stmt.free()
    }
  }

  private close(args: Record<string, unknown>): boolean {
    const only = args.db === undefined || args.db === null ? null : this.text(args, 'db', 'sql.close')
    this.calls.push({ operation: 'close', db: only ?? undefined })
    if (only !== null) {
      if (!this.open.has(only)) throw `database ${only} is not loaded`
      this.open.delete(only)
    } else {
      this.open.clear()
    }
    return true
  }
}
