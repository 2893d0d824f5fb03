import { describe, expect, it } from 'vitest'
import { FakeSqlFacility, nodeMigrations } from './sql.fake'

const URL = 'sqlite:/test/a.db'

describe('FakeSqlFacility', () => {
  it('reads every migration the native build compiles in, in version order', () => {
    const versions = nodeMigrations().map((m) => m.version)
    expect(versions).toEqual([...versions].sort((a, b) => a - b))
    expect(versions.slice(0, 8)).toEqual([1, 2, 3, 4, 5, 6, 7, 8])
    expect(nodeMigrations(4).map((m) => m.description)).toEqual([
      'Initial migration',
      'Add node table for hierarchical file/folder structure',
      'Make local and remote state nullable',
      'Drop unused DATAROOMS table',
    ])
  })

  it('applies the pending migrations at load, records them, and enforces foreign keys afterwards', async () => {
    const sql = await FakeSqlFacility.create({ [URL]: nodeMigrations() })
    await expect(sql.invoke('sql.load', { db: URL })).resolves.toBe(URL)
    const recorded = sql.file(URL).exec('SELECT version FROM _shell_migrations')[0].values.map((v) => v[0])
    expect(recorded).toEqual(nodeMigrations().map((m) => m.version))
    await expect(
      sql.invoke('sql.execute', {
        db: URL,
        query: "INSERT INTO node (id, displayName, type, local_name, local_parent_id) VALUES ('a', 'a', 'file', 'a', 'ghost')",
      }),
    ).rejects.toBe('error returned from database: (code: 787) FOREIGN KEY constraint failed')
  })

  it('fails a load whose migration fails and applies none of it', async () => {
    const sql = await FakeSqlFacility.create({
      [URL]: [
        { version: 1, description: 'one', sql: 'CREATE TABLE t (x)' },
        { version: 2, description: 'two', sql: 'CREATE TABLE u (x); SELEC 1' },
      ],
    })
    await expect(sql.invoke('sql.load', { db: URL })).rejects.toMatch(/^migration 2 \(two\) failed: error returned from database: \(code: 1\) near "SELEC": syntax error/)
    expect(sql.file(URL).exec("SELECT name FROM sqlite_master WHERE name IN ('t', 'u')")[0].values).toEqual([['t']])
    expect(sql.isOpen(URL)).toBe(false)
  })

  it.each([
    [{ query: 'SELECT 1; SELECT 2' }, 'only one statement can be run per call'],
    [{ query: 'SELECT ?, ?', values: [1] }, 'the statement takes 2 values but 1 were given'],
    [{ query: 'SELECT ?', values: [1, 2] }, 'the statement takes 1 values but 2 were given'],
    [{ query: 'SELECT ?', values: [[1]] }, 'value 1 is an array: only null, booleans, numbers and text can be bound'],
    [{ query: 'SELECT ?', values: 'x' }, 'invalid args `values` for command `sql.select`: invalid type: string, expected a sequence'],
    [{ query: '  -- nothing' }, 'the query holds no statement'],
  ])('refuses %j as the native side does', async (args, error) => {
    const sql = await FakeSqlFacility.create()
    await sql.invoke('sql.load', { db: URL })
    await expect(sql.invoke('sql.select', { db: URL, ...args })).rejects.toBe(error)
  })

  it('answers rows by column name and counts changes; a closed database is not loaded', async () => {
    const sql = await FakeSqlFacility.create()
    await sql.invoke('sql.load', { db: URL })
    await sql.invoke('sql.execute', { db: URL, query: 'CREATE TABLE t (n INTEGER, s TEXT, b BLOB)' })
    await expect(
      sql.invoke('sql.execute', { db: URL, query: 'INSERT INTO t VALUES (?, ?, ?)', values: [1734000000000, 'x', true] }),
    ).resolves.toEqual({ rowsAffected: 1, lastInsertId: 1 })
    await expect(sql.invoke('sql.select', { db: URL, query: "SELECT n, typeof(n) AS t, s, b, x'0102' AS raw FROM t" })).resolves.toEqual([
      { n: 1734000000000, t: 'integer', s: 'x', b: 1, raw: [1, 2] },
    ])
    await expect(sql.invoke('sql.close', { db: URL })).resolves.toBe(true)
    await expect(sql.invoke('sql.select', { db: URL, query: 'SELECT 1' })).rejects.toBe(`database ${URL} is not loaded`)
    // The file outlives the connection.
    await sql.invoke('sql.load', { db: URL })
    await expect(sql.invoke('sql.select', { db: URL, query: 'SELECT count(*) AS c FROM t' })).resolves.toEqual([{ c: 1 }])
  })

  it('upgrades a version-8 database to the current schema, keeping every row that has an id', async () => {
    const sql = await FakeSqlFacility.create({ [URL]: nodeMigrations(8) })
    await sql.invoke('sql.load', { db: URL })
    const insert = (values: string) =>
      sql.invoke('sql.execute', { db: URL, query: `INSERT INTO node (id, displayName, type, local_name, local_parent_id, remote_parent_id) VALUES ${values}` })
    await insert("('room', 'Room', 'dataroom', 'Room', NULL, NULL), ('A', 'A', 'folder', 'A', 'room', 'room')")
    await insert("('c', 'c', 'file', 'c', 'A', NULL), (NULL, 'lost', 'file', 'lost', 'room', NULL)")
    await sql.invoke('sql.close', {})

    sql.register(URL, nodeMigrations())
    await sql.invoke('sql.load', { db: URL })
    const ids = async () => ((await sql.invoke('sql.select', { db: URL, query: 'SELECT id FROM node ORDER BY id' })) as { id: string }[]).map((r) => r.id)
    expect(await ids()).toEqual(['A', 'c', 'room'])
    await expect(insert("(NULL, 'n', 'dataroom', 'n', NULL, NULL)")).rejects.toMatch('(code: 1299) NOT NULL constraint failed: node.id')
    await sql.invoke('sql.execute', { db: URL, query: "DELETE FROM node WHERE id = 'room'" })
    expect(await ids()).toEqual([])
  })
})
