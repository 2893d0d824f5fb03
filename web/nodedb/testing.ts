// For unit tests of the engine: the node database served by the fake SQL
// facility with the real migrations, reached through the page's own SQL client.
//
//   vi.mock('../shell/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }))
//   let db: NodeDbFake
//   beforeEach(async () => {
//     db = await createNodeDbFake()
//     vi.mocked(invoke).mockImplementation(db.invoke)
//   })
//   afterEach(() => resetDatabaseManager())

import { FakeSqlFacility, nodeMigrations } from '../shell/sql.fake'
import { DatabaseManager } from './databaseManager'
import type { NodeRecord } from './types'

export const TEST_DATABASE_URL = 'sqlite:/test/Tavex/Vaultbays Drive/Database/vaultbaysdrive.db'

export interface NodeDbFake {
  facility: FakeSqlFacility
  /** The bridge's invoke: `get_database_url` and the `sql.*` operations. */
  invoke: <T>(name: string, args?: Record<string, unknown> | Uint8Array) => Promise<T>
  /** Rows read directly, without the bridge, in id order. */
  rows(where?: string): NodeRecord[]
  /** Runs statements directly, without the bridge (fixtures). */
  exec(sql: string): void
}

/** A fresh database; `upToVersion` stops the migrations early (benchmarks without the indexes). */
export async function createNodeDbFake(options: { upToVersion?: number } = {}): Promise<NodeDbFake> {
  const facility = await FakeSqlFacility.create({ [TEST_DATABASE_URL]: nodeMigrations(options.upToVersion) })
  // The file exists and is migrated before the page first loads it, so fixtures can be written.
  await facility.invoke('sql.load', { db: TEST_DATABASE_URL })
  facility.resetCalls()
  const file = () => facility.file(TEST_DATABASE_URL)
  return {
    facility,
    invoke: async <T>(name: string, args?: Record<string, unknown> | Uint8Array): Promise<T> => {
      if (name === 'get_database_url') return TEST_DATABASE_URL as T
      if (args instanceof Uint8Array) throw `the fake bridge takes no bytes for ${name}`
      return (await facility.invoke(name, args)) as T
    },
    rows(where = '1') {
      const result = file().exec(`SELECT * FROM node WHERE ${where} ORDER BY id`)[0]
      if (!result) return []
      return result.values.map((v) => Object.fromEntries(result.columns.map((c, i) => [c, v[i]])) as unknown as NodeRecord)
    },
    exec(sql) {
      file().exec(sql)
    },
  }
}

/** Forgets the page's connection, as a reload of the page would. */
export function resetDatabaseManager(): void {
  DatabaseManager.db = null
  DatabaseManager.dbPromise = null
  DatabaseManager.activeOperations = 0
  DatabaseManager.closeRequested = false
}
