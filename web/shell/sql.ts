// Page side of the native SQL facility: a database opened by its "sqlite:" URL,
// statements with positional `?` parameters. Values are always bound by the
// native side, never written into the statement.

import { invoke } from './bridge'

/** What a parameter may be; the native side refuses arrays and objects. */
export type SqlValue = null | boolean | number | string

export interface QueryResult {
  rowsAffected: number
  lastInsertId: number
}

export default class Database {
  private constructor(readonly url: string) {}

  /** Opens the database (creating the file) and applies the migrations registered for its URL. */
  static async load(url: string): Promise<Database> {
    return new Database(await invoke<string>('sql.load', { db: url }))
  }

  /** A handle on a database already loaded, without loading it. */
  static get(url: string): Database {
    return new Database(url)
  }

  /** Runs one statement; rejects with the engine's error text. */
  execute(query: string, values: SqlValue[] = []): Promise<QueryResult> {
    return invoke<QueryResult>('sql.execute', { db: this.url, query, values })
  }

  /** Rows as objects keyed by column name: NULL as null, integers as numbers, text as text. */
  select<T = Record<string, unknown>[]>(query: string, values: SqlValue[] = []): Promise<T> {
    return invoke<T>('sql.select', { db: this.url, query, values })
  }

  /** Closes this database; statements already sent run first. */
  close(): Promise<boolean> {
    return invoke<boolean>('sql.close', { db: this.url })
  }
}

/** Closes every database the facility holds open. */
export function closeAll(): Promise<boolean> {
  return invoke<boolean>('sql.close', {})
}
