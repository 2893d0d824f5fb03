// The page's one connection to the node database: opened by the first
// operation, shared by all, closed only when no operation holds it.

import { invoke } from '../shell/bridge'
import Database, { type QueryResult, type SqlValue } from '../shell/sql'
import { log } from './log'

/** What an operation may do with the connection. */
export interface SqlConnection {
  execute(query: string, values?: SqlValue[]): Promise<QueryResult>
  select<T = Record<string, unknown>[]>(query: string, values?: SqlValue[]): Promise<T>
}

export class DatabaseManager {
  static db: Database | null = null
  static dbPromise: Promise<Database> | null = null
  static activeOperations = 0
  static closeRequested = false
  // Set while a batch runs inside BEGIN … COMMIT; other statements wait for it,
  // so that nothing else lands in (or is rolled back with) that transaction.
  private static transaction: Promise<void> | null = null
  /** Told after every statement that changed the database went through (engines waiting for space listen). */
  static onWriteSucceeded: (() => void) | null = null

  static initDb(): Promise<Database> {
    if (this.db) return Promise.resolve(this.db)
    this.dbPromise ??= this.loadDb()
    return this.dbPromise
  }

  static async loadDb(): Promise<Database> {
    try {
      const url = await invoke<string>('get_database_url')
      const db = await Database.load(url)
      this.db = db
      return db
    } finally {
      this.dbPromise = null
    }
  }

  static async getDb(): Promise<Database> {
    this.activeOperations++
    try {
      return await this.initDb()
    } catch (err) {
      this.activeOperations = Math.max(0, this.activeOperations - 1)
      throw err
    }
  }

  static async releaseDb(): Promise<void> {
    this.activeOperations = Math.max(0, this.activeOperations - 1)
    if (this.closeRequested && this.activeOperations === 0) await this.reallyCloseDb()
  }

  static async withDb<T>(callback: (db: SqlConnection) => Promise<T>): Promise<T> {
    const db = await this.getDb()
    let result: T
    try {
      result = await callback(this.waitingForTransactions(db))
    } catch (err) {
      await this.releaseDb()
      throw err
    }
    await this.releaseDb()
    return result
  }

  /**
   * Runs the callback's statements as one transaction: committed when it
   * succeeds, rolled back when it fails. Foreign keys are checked at the commit,
   * so a batch may name parents it inserts later.
   */
  static withTransaction<T>(callback: (db: SqlConnection) => Promise<T>): Promise<T> {
    return this.withDb(async () => {
      const db = this.db!
      while (this.transaction) await this.transaction
      let end!: () => void
      this.transaction = new Promise<void>((resolve) => (end = resolve))
      try {
        await db.execute('BEGIN IMMEDIATE')
        try {
          await db.execute('PRAGMA defer_foreign_keys = ON')
          const result = await callback(db)
          await db.execute('COMMIT')
          this.onWriteSucceeded?.()
          return result
        } catch (err) {
          await db.execute('ROLLBACK').catch(() => undefined)
          throw err
        }
      } finally {
        this.transaction = null
        end()
      }
    })
  }

  static async closeDb(): Promise<void> {
    if (this.dbPromise) await this.dbPromise.catch(() => undefined)
    if (!this.db) return
    if (this.activeOperations > 0) this.closeRequested = true
    else await this.reallyCloseDb()
  }

  static async reallyCloseDb(): Promise<void> {
    if (!this.db) return
    log.debug('Closing database connection')
    await this.db.close()
    this.db = null
    this.closeRequested = false
  }

  private static waitingForTransactions(db: Database): SqlConnection {
    // The last check and the send happen in one step: a transaction that begins
    // as this statement wakes would otherwise take it in (and roll it back with it).
    const whenIdle = async <T>(send: () => Promise<T>): Promise<T> => {
      while (this.transaction) await this.transaction
      return send()
    }
    return {
      execute: async (query, values) => {
        const result = await whenIdle(() => db.execute(query, values))
        if (result.rowsAffected > 0) this.onWriteSucceeded?.()
        return result
      },
      select: <T>(query: string, values?: SqlValue[]) => whenIdle(() => db.select<T>(query, values)),
    }
  }
}
