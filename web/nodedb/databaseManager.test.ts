import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../shell/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }))

import { invoke } from '../shell/bridge'
import { DatabaseManager } from './databaseManager'
import { setLogger } from './log'
import { nodeRepository as repo } from './nodeRepository'
import { createNodeDbFake, resetDatabaseManager, TEST_DATABASE_URL, type NodeDbFake } from './testing'

let db: NodeDbFake
const invokeMock = vi.mocked(invoke)
const debug: string[] = []

beforeEach(async () => {
  db = await createNodeDbFake()
  invokeMock.mockReset()
  invokeMock.mockImplementation(db.invoke)
  debug.length = 0
  setLogger({ error: () => {}, warn: () => {}, info: () => {}, debug: (m) => debug.push(m) })
})

afterEach(() => {
  resetDatabaseManager()
  setLogger(console)
})

const commands = () => invokeMock.mock.calls.map((c) => c[0])

describe('DatabaseManager', () => {
  it('opens the database once, by the URL the native side answers, for concurrent first callers', async () => {
    await Promise.all([repo.getDataroomNodes(), repo.getDataroomNodes(), repo.isDataroomNameTaken('x')])
    await repo.getDataroomNodes()
    expect(commands().filter((c) => c === 'get_database_url' || c === 'sql.load')).toEqual(['get_database_url', 'sql.load'])
    expect(db.facility.calls.find((c) => c.operation === 'load')?.db).toBe(TEST_DATABASE_URL)
    expect(DatabaseManager.activeOperations).toBe(0)
  })

  it('hands a failed load to everyone waiting for it, and tries again on the next operation', async () => {
    invokeMock.mockImplementationOnce(async () => {
      throw 'Failed to create database directory: Permission denied'
    })
    const results = await Promise.allSettled([repo.getDataroomNodes(), repo.getDataroomNodes()])
    expect(results).toEqual([
      { status: 'rejected', reason: 'Failed to create database directory: Permission denied' },
      { status: 'rejected', reason: 'Failed to create database directory: Permission denied' },
    ])
    expect(DatabaseManager.activeOperations).toBe(0)
    expect(DatabaseManager.dbPromise).toBeNull()
    await expect(repo.getDataroomNodes()).resolves.toEqual([])
  })

  it('closes after the operation that holds the connection ends, and opens again afterwards', async () => {
    let release!: () => void
    const holding = DatabaseManager.withDb(async (conn) => {
      await new Promise<void>((resolve) => (release = resolve))
      return conn.select('SELECT 1 AS one')
    })
    await vi.waitFor(() => expect(DatabaseManager.activeOperations).toBe(1))
    await DatabaseManager.closeDb()
    expect(DatabaseManager.closeRequested).toBe(true)
    expect(db.facility.isOpen(TEST_DATABASE_URL)).toBe(true)

    release()
    await expect(holding).resolves.toEqual([{ one: 1 }])
    expect(db.facility.isOpen(TEST_DATABASE_URL)).toBe(false)
    expect(DatabaseManager.db).toBeNull()
    expect(debug).toEqual(['Closing database connection'])

    await expect(repo.getDataroomNodes()).resolves.toEqual([])
    expect(commands().filter((c) => c === 'sql.load')).toHaveLength(2)
  })

  it('waits for a load in flight before closing', async () => {
    const reading = repo.getDataroomNodes()
    const closing = DatabaseManager.closeDb()
    await Promise.all([reading, closing])
    expect(db.facility.isOpen(TEST_DATABASE_URL)).toBe(false)
    expect(DatabaseManager.activeOperations).toBe(0)
  })

  it('keeps the connection recorded as open when the close fails, and hands the failure to the caller', async () => {
    await repo.getDataroomNodes()
    invokeMock.mockImplementationOnce(async () => {
      throw 'database busy'
    })
    await expect(DatabaseManager.closeDb()).rejects.toBe('database busy')
    expect(DatabaseManager.db).not.toBeNull()
  })

  it('rolls a failed transaction back and commits a good one', async () => {
    const insert = "INSERT INTO node (id, displayName, type, remote_name) VALUES (?, ?, 'dataroom', ?)"
    await expect(
      DatabaseManager.withTransaction(async (conn) => {
        await conn.execute(insert, ['r1', 'R1', 'R1'])
        await conn.execute(insert, ['r1', 'R1', 'R1'])
      }),
    ).rejects.toMatch('(code: 1555)')
    expect(db.rows()).toEqual([])
    await DatabaseManager.withTransaction((conn) => conn.execute(insert, ['r2', 'R2', 'R2']))
    expect(db.rows().map((r) => r.id)).toEqual(['r2'])
    expect(DatabaseManager.activeOperations).toBe(0)
  })

  it('never runs a statement that waited for one transaction inside the next, which then rolls back', async () => {
    const insert = "INSERT INTO node (id, displayName, type, remote_name) VALUES (?, ?, 'dataroom', ?)"
    const ticks = async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve()
    }
    let release!: () => void
    const held = new Promise<void>((resolve) => (release = resolve))
    const first = DatabaseManager.withTransaction(async (conn) => {
      await conn.execute(insert, ['t1', 'T1', 'T1'])
      await held
    })
    await vi.waitFor(() => expect(db.rows().map((r) => r.id)).toEqual(['t1']))
    // Both wait for the first transaction and wake when it ends.
    const outside = DatabaseManager.withDb((conn) => conn.execute(insert, ['s', 'S', 'S']))
    await ticks()
    const second = DatabaseManager.withTransaction(async (conn) => {
      await conn.execute(insert, ['t2', 'T2', 'T2'])
      throw new Error('refused')
    })
    await ticks()
    release()
    await first
    await expect(outside).resolves.toMatchObject({ rowsAffected: 1 })
    await expect(second).rejects.toThrow('refused')
    expect(db.rows().map((r) => r.id)).toEqual(['s', 't1'])
    expect(DatabaseManager.activeOperations).toBe(0)
  })
})
