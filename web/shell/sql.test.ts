import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('./bridge', () => ({ invoke: vi.fn() }))

import { invoke } from './bridge'
import Database, { closeAll } from './sql'

const invokeMock = vi.mocked(invoke)

beforeEach(() => {
  invokeMock.mockReset()
})

describe('Database', () => {
  it('loads by URL and sends every statement with its values to that database', async () => {
    invokeMock.mockImplementation(async (name: string) => {
      if (name === 'sql.load') return 'sqlite:/data/node.db' as never
      if (name === 'sql.execute') return { rowsAffected: 1, lastInsertId: 4 } as never
      if (name === 'sql.select') return [{ id: 'a', n: 1 }] as never
      return true as never
    })
    const db = await Database.load('sqlite:/data/node.db')
    await expect(db.execute('UPDATE node SET displayName = ? WHERE id = ?', ['x', 'a'])).resolves.toEqual({
      rowsAffected: 1,
      lastInsertId: 4,
    })
    await expect(db.select('SELECT * FROM node WHERE id = ?', ['a'])).resolves.toEqual([{ id: 'a', n: 1 }])
    await db.select('SELECT 1')
    await db.close()
    await closeAll()
    expect(invokeMock.mock.calls).toEqual([
      ['sql.load', { db: 'sqlite:/data/node.db' }],
      ['sql.execute', { db: 'sqlite:/data/node.db', query: 'UPDATE node SET displayName = ? WHERE id = ?', values: ['x', 'a'] }],
      ['sql.select', { db: 'sqlite:/data/node.db', query: 'SELECT * FROM node WHERE id = ?', values: ['a'] }],
      ['sql.select', { db: 'sqlite:/data/node.db', query: 'SELECT 1', values: [] }],
      ['sql.close', { db: 'sqlite:/data/node.db' }],
      ['sql.close', {}],
    ])
  })

  it('passes the engine error text on', async () => {
    invokeMock.mockRejectedValue('error returned from database: (code: 787) FOREIGN KEY constraint failed')
    await expect(Database.get('sqlite:/d.db').execute('DELETE FROM node')).rejects.toBe(
      'error returned from database: (code: 787) FOREIGN KEY constraint failed',
    )
  })
})
