// Every read and write of the node table. Each operation is as few statements
// as its answer needs (one, for most): walks over the tree are recursive
// queries, never a statement per row.

import type { SqlValue } from '../shell/sql'
import { DatabaseManager, type SqlConnection } from './databaseManager'
import { errorText, log, redactPath } from './log'
import { isValidNodeName, normalizePosixPath } from './nodePath'
import {
  DBError,
  NodeType,
  type LocalNodeInput,
  type LocalState,
  type NodeRecord,
  type PromoteUpdate,
  type RemoteNodeInput,
  type RemoteState,
} from './types'

/**
 * Walks up a parent chain stop here. Server folders nest at most 100 deep and
 * local paths are far shorter, so a longer chain is a cycle.
 */
export const MAX_TREE_DEPTH = 1024

/** Rows per INSERT of a batch (nine values each, well below the engine's limit). */
export const INSERT_BATCH_ROWS = 500

const TEMP_GLOB = "GLOB 'TEMP_*'"

function notFound(id: string): DBError {
  return DBError.notFound(`Node with ID '${id}' not found`)
}

/** Runs an operation on the shared connection; a failure is logged with `logText` and passed on. */
async function run<T>(logText: string, body: (db: SqlConnection) => Promise<T>, quietNotFound = false): Promise<T> {
  try {
    return await DatabaseManager.withDb(body)
  } catch (err) {
    // An item the kit names before its creation reached the table is the normal course; its caller decides.
    if (quietNotFound && err instanceof DBError && err.code === 'NODE_NOT_FOUND') log.debug(logText + errorText(err))
    else log.error(logText + errorText(err))
    throw err
  }
}

/** Runs one UPDATE or DELETE of the row `id`; no row changed is not found (logged at debug level with `quietNotFound`). */
function changeRow(logText: string | null, id: string, query: string, values: SqlValue[], quietNotFound = false): Promise<void> {
  const body = async (db: SqlConnection): Promise<void> => {
    const { rowsAffected } = await db.execute(query, values)
    if (rowsAffected === 0) throw notFound(id)
  }
  return logText === null ? DatabaseManager.withDb(body) : run(logText, body, quietNotFound)
}

function flag(value: boolean | number | undefined): 0 | 1 {
  return value === true || value === 1 ? 1 : 0
}

function remoteValues(r: RemoteNodeInput): SqlValue[] {
  return [
    r.id,
    r.displayName,
    r.type,
    r.remote_name,
    r.remote_size ?? null,
    r.remote_mtime ?? null,
    r.remote_parent_id ?? null,
    r.file_version_set_id ?? null,
    flag(r.is_public),
  ]
}

// A row known only on this side; its values (or the SELECT giving them) follow.
const INSERT_LOCAL_NODE =
  'INSERT INTO node (id, displayName, type, local_name, local_size, local_mtime, local_parent_id, is_public, ' +
  'remote_name, remote_size, remote_mtime, remote_parent_id, file_version_set_id, local_deleted, remote_deleted)'
const REMOTE_INSERT =
  'INSERT INTO node (id, displayName, type, remote_name, remote_size, remote_mtime, remote_parent_id, ' +
  'file_version_set_id, is_public, local_name, local_size, local_mtime, local_parent_id, local_deleted, remote_deleted) VALUES '
const REMOTE_ROW = '(?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, 0, 0)'

// A listing's record: each child's row whole (remote and local state) and the folder's mark.
// The VALUES rows are columns column1 … column16 in this order.
const LISTING_COLUMNS =
  'id, displayName, type, remote_name, remote_size, remote_mtime, remote_parent_id, file_version_set_id, is_public, ' +
  'local_name, local_size, local_mtime, local_parent_id, local_deleted, remote_deleted, children_listed'
const LISTING_ROW = '(' + new Array(16).fill('?').join(', ') + ')'
// A child not in the table yet is inserted with its local state; one already there (an earlier
// answer left it) gets only its local state. The folder comes as a row of its own with
// children_listed = 1, which alone sets the mark; a folder removed meanwhile is not made again.
const LISTING_UPSERT_TAIL = `)
  WHERE column16 = 0 OR EXISTS (SELECT 1 FROM node f WHERE f.id = column1)
  ON CONFLICT(id) DO UPDATE SET
    local_name = IIF(excluded.children_listed, node.local_name, excluded.local_name),
    local_size = IIF(excluded.children_listed, node.local_size, excluded.local_size),
    local_mtime = IIF(excluded.children_listed, node.local_mtime, excluded.local_mtime),
    local_parent_id = IIF(excluded.children_listed, node.local_parent_id, excluded.local_parent_id),
    children_listed = IIF(excluded.children_listed, 1, node.children_listed)`

function listingValues(row: NodeRecord, mark: 0 | 1): SqlValue[] {
  return [
    row.id,
    row.displayName,
    row.type,
    row.remote_name,
    row.remote_size,
    row.remote_mtime,
    row.remote_parent_id,
    row.file_version_set_id,
    flag(row.is_public),
    row.local_name,
    row.local_size,
    row.local_mtime,
    row.local_parent_id,
    flag(row.local_deleted),
    flag(row.remote_deleted),
    mark,
  ]
}

/** The row `insertRemoteNodes` writes for `r`, as the table then answers it. */
export function insertedRemoteRow(r: RemoteNodeInput): NodeRecord {
  return {
    id: r.id,
    displayName: r.displayName,
    type: r.type,
    local_name: null,
    local_size: null,
    local_mtime: null,
    local_parent_id: null,
    local_deleted: 0,
    remote_name: r.remote_name,
    remote_size: r.remote_size ?? null,
    remote_mtime: r.remote_mtime ?? null,
    remote_parent_id: r.remote_parent_id ?? null,
    remote_deleted: 0,
    file_version_set_id: r.file_version_set_id ?? null,
    is_public: flag(r.is_public),
    public_upload_notice_shown: 0,
    children_listed: 0,
  }
}

/** The names of a walk up the tree, data room first, as a path; null when no row was found. */
function pathOf(id: string, rows: { name: string }[]): string | null {
  if (rows.length === 0) return null
  if (rows.length > MAX_TREE_DEPTH) throw DBError.integrity(`The parents of node '${id}' form a cycle`)
  // Joined from validated names only: normalising a joined text could turn a
  // stored ".." into a path somewhere else.
  if (!rows.every((r) => isValidNodeName(r.name)))
    throw DBError.integrity(`A node on the path of node '${id}' has a name that cannot be part of a path`)
  return rows.map((r) => r.name).join('/')
}

function pathAlong(column: 'local_parent_id' | 'remote_parent_id', id: string): Promise<string | null> {
  return run('Error getting node path: ', async (db) => {
    const rows = await db.select<{ name: string }[]>(
      `WITH RECURSIVE up(id, parent, name, level) AS (
         SELECT id, ${column}, displayName, 0 FROM node WHERE id = ?
         UNION ALL
         SELECT n.id, n.${column}, n.displayName, up.level + 1
           FROM node n JOIN up ON n.id = up.parent
          WHERE up.level < ?
       )
       SELECT name FROM up ORDER BY level DESC`,
      [id, MAX_TREE_DEPTH],
    )
    return pathOf(id, rows)
  })
}

/** A count of matching rows, above zero or not. */
async function anyRow(db: SqlConnection, query: string, values: SqlValue[]): Promise<boolean> {
  const rows = await db.select<{ count: number }[]>(query, values)
  return (rows[0]?.count ?? 0) > 0
}

/**
 * The walk along local parents to the row at a path, as a WITH clause: a segment
 * takes the row whose display name matches exactly; failing that, the one row
 * that matches ignoring ASCII case, and nothing when several do.
 */
function pathWalk(path: string): { sql: string; values: SqlValue[]; depth: number } {
  const segments = normalizePosixPath((path ?? '').trim())
    .split('/')
    .filter((s) => s !== '')
  if (segments.length === 0) {
    log.warn(`No parsable path found for path ${redactPath(path)}`)
    throw DBError.operation('No parsable path found for given path')
  }
  const sql = `WITH RECURSIVE
           seg(level, name) AS (VALUES ${segments.map((_, i) => `(${i + 1}, ?)`).join(', ')}),
           walk(level, id) AS (
             SELECT 0, NULL
             UNION ALL
             SELECT seg.level, COALESCE(
               (SELECT n.id FROM node n
                 WHERE n.local_parent_id IS walk.id AND n.displayName = seg.name COLLATE NOCASE
                   AND n.displayName = seg.name
                 LIMIT 1),
               (SELECT CASE WHEN count(*) = 1 THEN max(n.id) END FROM node n
                 WHERE n.local_parent_id IS walk.id AND n.displayName = seg.name COLLATE NOCASE))
               FROM walk JOIN seg ON seg.level = walk.level + 1
              WHERE walk.level = 0 OR walk.id IS NOT NULL
           )`
  return { sql, values: segments, depth: segments.length }
}

// Every column of a row, as one JSON object (a RETURNING clause answers the inserted row's columns only).
const NODE_COLUMNS = [
  'id', 'displayName', 'type', 'local_name', 'local_size', 'local_mtime', 'local_parent_id', 'local_deleted',
  'remote_name', 'remote_size', 'remote_mtime', 'remote_parent_id', 'remote_deleted', 'file_version_set_id',
  'is_public', 'public_upload_notice_shown', 'children_listed',
]
const rowAsJson = (alias: string) => `json_object(${NODE_COLUMNS.map((c) => `'${c}', ${alias}.${c}`).join(', ')})`

export const nodeRepository = {
  /**
   * Whether the database takes a write now: one row's column is written with its
   * own value, which changes nothing but needs room in the file as any write does.
   * A refusal is thrown as the engine gave it.
   */
  probeWrite(): Promise<void> {
    return DatabaseManager.withDb(async (db) => {
      await db.execute('UPDATE node SET displayName = displayName WHERE rowid = (SELECT rowid FROM node LIMIT 1)')
    })
  },

  // ---- reading rows --------------------------------------------------------

  getNodeById(id: string): Promise<NodeRecord> {
    return run('Error getting node by ID: ', async (db) => {
      const rows = await db.select<NodeRecord[]>('SELECT * FROM node WHERE id = ?', [id])
      if (rows.length === 0) throw notFound(id)
      if (rows.length > 1)
        throw DBError.integrity(
          `Database integrity error: Found ${rows.length} nodes with the same ID '${id.trim()}'. ` +
            'This should never happen as ID is a PRIMARY KEY.',
        )
      return rows[0]
    })
  },

  /**
   * The row at a path, segment by segment along local parents. A segment takes
   * the row whose display name matches exactly; failing that, the one row that
   * matches ignoring ASCII case, and nothing when several do.
   */
  getNodeByPath(path: string): Promise<NodeRecord> {
    return run('Error getting node by path: ', async (db) => {
      const walk = pathWalk(path)
      const rows = await db.select<NodeRecord[]>(
        `${walk.sql} SELECT node.* FROM walk JOIN node ON node.id = walk.id WHERE walk.level = ?`,
        [...walk.values, walk.depth],
      )
      if (rows.length === 0) {
        log.warn(`No node found for path ${redactPath(path)}`)
        throw DBError.notFound('No node found for given path')
      }
      return rows[0]
    }, true)
  },

  /**
   * The folder at this path and, when its children were never listed, the rows whose
   * remote parent it is: what a first listing reads, in one statement.
   */
  getFolderToList(path: string): Promise<{ folder: NodeRecord; remoteChildren?: NodeRecord[] }> {
    return run('Error getting node by path: ', async (db) => {
      const walk = pathWalk(path)
      const rows = await db.select<Array<NodeRecord & { listed_folder: number }>>(
        `${walk.sql}, folder AS (SELECT node.* FROM walk JOIN node ON node.id = walk.id WHERE walk.level = ? LIMIT 1)
         SELECT 1 AS listed_folder, folder.* FROM folder
         UNION ALL
         SELECT 0, node.* FROM folder JOIN node ON node.remote_parent_id = folder.id
          WHERE NOT COALESCE(folder.children_listed, 0)`,
        [...walk.values, walk.depth],
      )
      const strip = ({ listed_folder: _, ...row }: NodeRecord & { listed_folder: number }): NodeRecord => row
      const folder = rows.find((row) => row.listed_folder === 1)
      if (!folder) {
        log.warn(`No node found for path ${redactPath(path)}`)
        throw DBError.notFound('No node found for given path')
      }
      const result = strip(folder)
      if (result.children_listed) return { folder: result }
      return { folder: result, remoteChildren: rows.filter((row) => row.listed_folder === 0).map(strip) }
    }, true)
  },

  getDataroomIdOfNode(id: string): Promise<string | null> {
    return run('Error finding dataroom ID of node: ', async (db) => {
      const rows = await db.select<{ id: string }[]>(
        `WITH RECURSIVE up(id, parent, type, level) AS (
           SELECT id, local_parent_id, type, 0 FROM node WHERE id = ?
           UNION ALL
           SELECT n.id, n.local_parent_id, n.type, up.level + 1
             FROM node n JOIN up ON n.id = up.parent
            WHERE up.type <> 'dataroom' AND up.level < ?
         )
         SELECT id FROM up WHERE type = 'dataroom' ORDER BY level LIMIT 1`,
        [id, MAX_TREE_DEPTH],
      )
      return rows[0]?.id ?? null
    })
  },

  getRemotePathOfNode(id: string): Promise<string | null> {
    return pathAlong('remote_parent_id', id)
  },

  getLocalPathOfNode(id: string): Promise<string | null> {
    return pathAlong('local_parent_id', id)
  },

  getDataroomNodes(): Promise<NodeRecord[]> {
    return run('Error retrieving dataroom nodes: ', (db) =>
      db.select<NodeRecord[]>('SELECT * FROM node WHERE type = ?', [NodeType.Dataroom]),
    )
  },

  getChildren(parentId: string): Promise<NodeRecord[]> {
    return run('Error retrieving nodes by parent ID: ', (db) =>
      db.select<NodeRecord[]>('SELECT * FROM node WHERE local_parent_id = ? OR remote_parent_id = ?', [
        parentId,
        parentId,
      ]),
    )
  },

  getLocalChildren(parentId: string): Promise<NodeRecord[]> {
    return run('Error retrieving child nodes by local parent ID: ', (db) =>
      db.select<NodeRecord[]>(
        'SELECT * FROM node WHERE local_parent_id = ? AND local_name IS NOT NULL AND local_deleted = 0',
        [parentId],
      ),
    )
  },

  getNodesByParentAndName(parentId: string, name: string): Promise<NodeRecord[]> {
    return run('Error retrieving nodes by parent ID and name: ', (db) =>
      db.select<NodeRecord[]>(
        'SELECT * FROM node WHERE (local_parent_id = ? OR remote_parent_id = ?) AND displayName = ?',
        [parentId, parentId, name],
      ),
    )
  },

  /** Rows of a file's version set, other versions of the file. */
  getNodesByVersionSet(setId: string): Promise<NodeRecord[]> {
    return run('Error retrieving nodes by version set: ', (db) =>
      db.select<NodeRecord[]>('SELECT * FROM node WHERE file_version_set_id = ?', [setId]),
    )
  },

  /** The temporary rows anywhere below the given rows, each once. */
  async findTempNodesUnder(ids: string[]): Promise<NodeRecord[]> {
    if (ids.length === 0) return []
    // Walks up from the few temporary rows rather than down the whole tree.
    return run('Error finding temp file nodes in datarooms: ', (db) =>
      db.select<NodeRecord[]>(
        `WITH RECURSIVE
           roots(id) AS (SELECT value FROM json_each(?)),
           up(temp, id) AS (
             SELECT id, local_parent_id FROM node WHERE id ${TEMP_GLOB} AND local_parent_id IS NOT NULL
             UNION SELECT id, remote_parent_id FROM node WHERE id ${TEMP_GLOB} AND remote_parent_id IS NOT NULL
             UNION SELECT up.temp, n.local_parent_id FROM up JOIN node n ON n.id = up.id WHERE n.local_parent_id IS NOT NULL
             UNION SELECT up.temp, n.remote_parent_id FROM up JOIN node n ON n.id = up.id WHERE n.remote_parent_id IS NOT NULL
           )
         SELECT * FROM node WHERE id IN (SELECT temp FROM up WHERE id IN roots)`,
        [JSON.stringify(ids)],
      ),
    )
  },

  // ---- checks --------------------------------------------------------------

  /** False also when the database fails: the row is then not known to be on disk. */
  async existsLocally(id: string): Promise<boolean> {
    try {
      return await DatabaseManager.withDb((db) =>
        anyRow(db, 'SELECT count(*) AS count FROM node WHERE id = ? AND local_deleted = 0 AND local_name IS NOT NULL', [
          id,
        ]),
      )
    } catch (err) {
      log.error('Error checking if node exists locally: ' + errorText(err))
      return false
    }
  },

  /** A database error is passed on, never read as a free name. */
  isNameTakenInParent(parentId: string, name: string, excludeId?: string | null): Promise<boolean> {
    return run('Error checking displayName in parent: ', (db) =>
      anyRow(
        db,
        'SELECT count(*) AS count FROM node WHERE (local_parent_id = ? OR remote_parent_id = ?) ' +
          'AND displayName = ? AND local_deleted = 0 AND id IS NOT ?',
        [parentId, parentId, name, excludeId ?? null],
      ),
    )
  },

  /** A database error is passed on, never read as a free name. */
  isDataroomNameTaken(name: string, excludeId?: string | null): Promise<boolean> {
    return run('Error checking dataroom displayName: ', (db) =>
      anyRow(
        db,
        "SELECT count(*) AS count FROM node WHERE type = 'dataroom' AND displayName = ? COLLATE NOCASE " +
          'AND local_deleted = 0 AND id IS NOT ?',
        [name, excludeId ?? null],
      ),
    )
  },

  // ---- writing rows --------------------------------------------------------

  insertRemoteNode(record: RemoteNodeInput): Promise<void> {
    return run('Error creating node with remote state: ', async (db) => {
      await db.execute(REMOTE_INSERT + REMOTE_ROW, remoteValues(record))
    })
  },

  /**
   * Inserts many rows known only on the server, all or none: one statement per
   * INSERT_BATCH_ROWS rows, in one transaction when there is more than one.
   * A row may name a parent that comes later in the list.
   */
  /**
   * Answers how many rows were inserted. With `keepExisting`, a row whose id is already
   * in the table is left as it is instead of failing the batch.
   */
  async insertRemoteNodes(records: RemoteNodeInput[], { keepExisting = false } = {}): Promise<number> {
    if (records.length === 0) return 0
    const chunks: RemoteNodeInput[][] = []
    for (let i = 0; i < records.length; i += INSERT_BATCH_ROWS) chunks.push(records.slice(i, i + INSERT_BATCH_ROWS))
    const tail = keepExisting ? ' ON CONFLICT(id) DO NOTHING' : ''
    const insert = async (db: SqlConnection, chunk: RemoteNodeInput[]) =>
      (await db.execute(REMOTE_INSERT + chunk.map(() => REMOTE_ROW).join(', ') + tail, chunk.flatMap(remoteValues))).rowsAffected
    try {
      if (chunks.length === 1) return await DatabaseManager.withDb((db) => insert(db, chunks[0]))
      return await DatabaseManager.withTransaction(async (db) => {
        let inserted = 0
        for (const chunk of chunks) inserted += await insert(db, chunk)
        return inserted
      })
    } catch (err) {
      log.error('Error creating nodes with remote state: ' + errorText(err))
      throw err
    }
  },

  /** The rows whose remote parent is this one. */
  getNodesByRemoteParent(parentId: string): Promise<NodeRecord[]> {
    return run('Error retrieving nodes by remote parent ID: ', (db) =>
      db.select<NodeRecord[]>('SELECT * FROM node WHERE remote_parent_id = ?', [parentId]),
    )
  },

  /** The rows of these ids that the table holds. */
  getNodesByIds(ids: string[]): Promise<NodeRecord[]> {
    if (ids.length === 0) return Promise.resolve([])
    return run('Error retrieving nodes by ID: ', (db) =>
      db.select<NodeRecord[]>('SELECT * FROM node WHERE id IN (SELECT value FROM json_each(?))', [JSON.stringify(ids)]),
    )
  },

  /**
   * Records a listing the kit took: each child's row as given (inserted when new, its
   * local state set when the table has it already) and the folder's mark, in one
   * statement (one transaction when the children fill several statements). Nothing
   * of it lands when it fails.
   */
  async recordListing(folder: NodeRecord | undefined, children: NodeRecord[]): Promise<void> {
    const rows: Array<[NodeRecord, 0 | 1]> = children.map((row): [NodeRecord, 0 | 1] => [row, 0])
    // Without the folder: a page of its children, the mark left to the last page.
    if (folder) rows.push([folder, 1])
    if (rows.length === 0) return
    const chunks: Array<Array<[NodeRecord, 0 | 1]>> = []
    for (let i = 0; i < rows.length; i += INSERT_BATCH_ROWS) chunks.push(rows.slice(i, i + INSERT_BATCH_ROWS))
    const write = (db: SqlConnection, chunk: Array<[NodeRecord, 0 | 1]>) =>
      db.execute(
        `INSERT INTO node (${LISTING_COLUMNS}) SELECT * FROM (VALUES ` + chunk.map(() => LISTING_ROW).join(', ') + LISTING_UPSERT_TAIL,
        chunk.flatMap(([row, mark]) => listingValues(row, mark)),
      )
    try {
      if (chunks.length === 1) await DatabaseManager.withDb((db) => write(db, chunks[0]))
      else
        await DatabaseManager.withTransaction(async (db) => {
          for (const chunk of chunks) await write(db, chunk)
        })
    } catch (err) {
      log.error('Error recording a listing: ' + errorText(err))
      throw err
    }
  },

  insertLocalNode(record: LocalNodeInput): Promise<void> {
    return run('Error creating node with local state: ', async (db) => {
      await db.execute(
        `${INSERT_LOCAL_NODE} VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL, 0, 0)`,
        [
          record.id,
          record.displayName,
          record.type,
          record.local_name,
          record.local_size ?? null,
          record.local_mtime ?? null,
          record.local_parent_id ?? null,
          flag(record.is_public),
        ],
      )
    })
  },

  /**
   * Inserts a row with local state below the folder at `parentPath`, found and
   * written in one statement; answers that folder's row. No folder there is
   * NODE_NOT_FOUND, and nothing is written.
   */
  async insertLocalNodeAtPath(parentPath: string, record: Omit<LocalNodeInput, 'local_parent_id'>): Promise<NodeRecord> {
    return (await this.insertLocalFileAtPath(parentPath, record)).parent
  },

  /**
   * As `insertLocalNodeAtPath`, answering as well the synced row of the same name in
   * that folder (the file whose new content the row holds), read in the same statement.
   * That is the row whatever name the server has for it still: a rename on its way
   * there reaches it before the new content's registration does.
   */
  insertLocalFileAtPath(
    parentPath: string,
    record: Omit<LocalNodeInput, 'local_parent_id'>,
  ): Promise<{ parent: NodeRecord; namesakeId: string | null }> {
    return run('Error creating node with local state: ', async (db) => {
      const walk = pathWalk(parentPath)
      const rows = await db.select<{ parent: string; namesake: string | null }[]>(
        `${INSERT_LOCAL_NODE} ${walk.sql} SELECT ?, ?, ?, ?, ?, ?, walk.id, ?, NULL, NULL, NULL, NULL, NULL, 0, 0 ` +
          'FROM walk WHERE walk.level = ? AND walk.id IS NOT NULL ' +
          `RETURNING (SELECT ${rowAsJson('p')} FROM node p WHERE p.id = node.local_parent_id) AS parent, ` +
          `(SELECT s.id FROM node s WHERE s.local_parent_id = node.local_parent_id AND s.displayName = node.displayName ` +
          `AND NOT s.id ${TEMP_GLOB} LIMIT 1) AS namesake`,
        [
          ...walk.values,
          record.id,
          record.displayName,
          record.type,
          record.local_name,
          record.local_size ?? null,
          record.local_mtime ?? null,
          flag(record.is_public),
          walk.depth,
        ],
      )
      if (rows.length === 0) {
        log.warn(`No node found for path ${redactPath(parentPath)}`)
        throw DBError.notFound('No node found for given path')
      }
      // Written through a statement that answers rows: the write is told about here.
      DatabaseManager.onWriteSucceeded?.()
      return { parent: JSON.parse(rows[0].parent) as NodeRecord, namesakeId: rows[0].namesake ?? null }
    }, true)
  },

  /**
   * A row with the number of rows named as it is in its local parent (counting
   * itself), in one query: what an upload needs before its registration. Without
   * the row, `node` is null and the count is taken for `parentId` and `name`.
   */
  getNodeWithNamesakes(
    id: string,
    parentId: string,
    name: string,
  ): Promise<{ node: NodeRecord | null; parentId: string; name: string; namesakes: number }> {
    return run('Error getting node by ID: ', async (db) => {
      const rows = await db.select<{ node: string | null; parent: string; name: string; namesakes: number }[]>(
        `WITH target(node, parent, name) AS (
           SELECT (SELECT ${rowAsJson('n')} FROM node n WHERE n.id = ?1),
                  COALESCE((SELECT local_parent_id FROM node WHERE id = ?1), ?2),
                  COALESCE((SELECT displayName FROM node WHERE id = ?1), ?3))
         SELECT target.node AS node, target.parent AS parent, target.name AS name,
                (SELECT count(*) FROM node s
                  WHERE (s.local_parent_id = target.parent OR s.remote_parent_id = target.parent)
                    AND s.displayName = target.name) AS namesakes
           FROM target`,
        [id, parentId, name],
      )
      const row = rows[0]
      return {
        node: row?.node ? (JSON.parse(row.node) as NodeRecord) : null,
        parentId: row?.parent ?? parentId,
        name: row?.name ?? name,
        namesakes: Number(row?.namesakes ?? 0),
      }
    })
  },

  setLocalName(id: string, name: string): Promise<void> {
    return changeRow('Error updating node to local state: ', id, 'UPDATE node SET displayName = ?, local_name = ? WHERE id = ?', [
      name,
      name,
      id,
    ])
  },

  setDisplayNameFromRemote(id: string, name: string): Promise<void> {
    return changeRow(
      'Error updating displayName from remote: ',
      id,
      'UPDATE node SET displayName = ?, local_name = ? WHERE id = ?',
      [name, name, id],
    )
  },

  setDisplayName(id: string, name: string): Promise<void> {
    return changeRow("Error updating node column 'displayName': ", id, 'UPDATE node SET displayName = ? WHERE id = ?', [
      name,
      id,
    ])
  },

  setLocalParent(id: string, parentId: string | null): Promise<void> {
    return changeRow('Error updating local parent ID of node: ', id, 'UPDATE node SET local_parent_id = ? WHERE id = ?', [
      parentId,
      id,
    ])
  },

  /**
   * A local move, and the name it gave, in one statement: a write in two could meet
   * the row renumbered by a promotion in between, leaving it moved and not renamed.
   * A miss is the caller's to judge (the promotion landed just before): not logged as an error.
   */
  setLocalParentAndName(id: string, parentId: string, name: string): Promise<void> {
    return changeRow(
      'Error recording the local move of node: ',
      id,
      'UPDATE node SET local_parent_id = ?, displayName = ? WHERE id = ?',
      [parentId, name, id],
      true,
    )
  },

  setRemoteParent(id: string, parentId: string | null): Promise<void> {
    return changeRow(
      'Error updating remote parent ID of node: ',
      id,
      'UPDATE node SET remote_parent_id = ? WHERE id = ?',
      [parentId, id],
    )
  },

  /** A move from the server in one statement: both parents, and the name the item took there. */
  recordRemoteMove(id: string, parentId: string, name: string): Promise<void> {
    return changeRow(
      'Error recording the move of node: ',
      id,
      'UPDATE node SET local_parent_id = ?, remote_parent_id = ?, displayName = ?, local_name = ? WHERE id = ?',
      [parentId, parentId, name, name, id],
    )
  },

  setPublicState(id: string, isPublic: boolean): Promise<void> {
    return changeRow('Error updating public state of node: ', id, 'UPDATE node SET is_public = ? WHERE id = ?', [
      isPublic ? 1 : 0,
      id,
    ])
  },

  setRemoteName(id: string, name: string | null): Promise<void> {
    return changeRow('Error updating node remote state: ', id, 'UPDATE node SET remote_name = ? WHERE id = ?', [name, id])
  },

  setLocalState(id: string, state: LocalState): Promise<void> {
    return changeRow(
      'Error updating node to local state: ',
      id,
      'UPDATE node SET local_name = ?, local_size = ?, local_mtime = ?, local_parent_id = ? WHERE id = ?',
      [state.local_name ?? null, state.local_size ?? null, state.local_mtime ?? null, state.local_parent_id ?? null, id],
    )
  },

  setRemoteState(id: string, state: RemoteState): Promise<void> {
    return changeRow(
      'Error updating node remote state: ',
      id,
      'UPDATE node SET remote_name = ?, remote_size = ?, remote_mtime = ?, remote_deleted = 0 WHERE id = ?',
      [state.remote_name ?? null, state.remote_size ?? null, state.remote_mtime ?? null, id],
    )
  },

  promoteTempNode(tempId: string, update: PromoteUpdate): Promise<void> {
    return run('Error updating node to remote state: ', async (db) => {
      const { rowsAffected } = await db.execute(
        'UPDATE node SET id = ?, remote_name = ?, remote_size = ?, remote_mtime = ?, remote_parent_id = ?, ' +
          'file_version_set_id = ? WHERE id = ?',
        [
          update.newUUID,
          update.remote_name ?? null,
          update.remote_size ?? null,
          update.remote_lastModified ?? null,
          update.remote_parent_id ?? null,
          update.file_version_set_id ?? null,
          tempId,
        ],
      )
      if (rowsAffected === 0) throw DBError.notFound(`Node with temporary ID '${tempId}' not found`)
    })
  },

  /**
   * Gives a folder the id the server answered when it was created there again:
   * the row takes the new id and server state, and the rows below it (along either
   * parent) name the new id, all in one transaction.
   */
  async renumberNode(oldId: string, update: PromoteUpdate): Promise<void> {
    try {
      await DatabaseManager.withTransaction(async (db) => {
        const { rowsAffected } = await db.execute(
          'UPDATE node SET id = ?, remote_name = ?, remote_parent_id = ?, remote_deleted = 0 WHERE id = ?',
          [update.newUUID, update.remote_name ?? null, update.remote_parent_id ?? null, oldId],
        )
        if (rowsAffected === 0) throw notFound(oldId)
        await db.execute('UPDATE node SET local_parent_id = ? WHERE local_parent_id = ?', [update.newUUID, oldId])
        await db.execute('UPDATE node SET remote_parent_id = ? WHERE remote_parent_id = ?', [update.newUUID, oldId])
      })
    } catch (err) {
      log.error('Error renumbering node: ' + errorText(err))
      throw err
    }
  },

  markRemoteDeleted(id: string): Promise<void> {
    return changeRow(null, id, 'UPDATE node SET remote_deleted = 1 WHERE id = ?', [id])
  },

  markLocalDeleted(id: string): Promise<void> {
    return changeRow(null, id, 'UPDATE node SET local_deleted = 1 WHERE id = ?', [id])
  },

  unmarkLocalDeleted(id: string): Promise<void> {
    return changeRow(null, id, 'UPDATE node SET local_deleted = 0 WHERE id = ?', [id])
  },

  /** Records that the folder's children were listed from the server and handed to the kit. */
  markChildrenListed(id: string): Promise<void> {
    return changeRow('Error marking children listed: ', id, 'UPDATE node SET children_listed = 1 WHERE id = ?', [id])
  },

  /**
   * Records the listings an earlier run left half done: a folder not marked as
   * listed whose children have rows from the server but no local state. Either the
   * kit took that listing and the record was lost (its children are on disk as the
   * rows say), or it did not and asks for the folder again, which the rows then
   * answer. Answers the ids of the folders recorded.
   */
  async recordUnrecordedListings(): Promise<string[]> {
    try {
      return await DatabaseManager.withTransaction(async (db) => {
        const folders = await db.select<{ id: string }[]>(
          `SELECT f.id FROM node f
            WHERE f.type <> 'file' AND f.children_listed = 0 AND f.local_deleted = 0 AND f.remote_deleted = 0
              AND EXISTS (SELECT 1 FROM node c WHERE c.remote_parent_id = f.id AND c.local_name IS NULL
                            AND c.local_deleted = 0 AND c.remote_deleted = 0)`,
        )
        if (folders.length === 0) return []
        const ids = JSON.stringify(folders.map((f) => f.id))
        await db.execute(
          `UPDATE node SET local_name = displayName, local_mtime = remote_mtime, local_parent_id = remote_parent_id,
                  local_size = NULL
            WHERE local_name IS NULL AND local_deleted = 0 AND remote_deleted = 0
              AND remote_parent_id IN (SELECT value FROM json_each(?))`,
          [ids],
        )
        await db.execute('UPDATE node SET children_listed = 1 WHERE id IN (SELECT value FROM json_each(?))', [ids])
        return folders.map((f) => f.id)
      })
    } catch (err) {
      log.error('Error recording interrupted listings: ' + errorText(err))
      throw err
    }
  },

  /** True for the one caller that first claims the notice of a public data room. */
  claimPublicUploadNotice(dataroomId: string): Promise<boolean> {
    return run(`Error claiming public upload notice for dataroom ${dataroomId}: `, async (db) => {
      const { rowsAffected } = await db.execute(
        "UPDATE node SET public_upload_notice_shown = 1 WHERE id = ? AND type = 'dataroom' AND is_public = 1 " +
          'AND public_upload_notice_shown = 0',
        [dataroomId],
      )
      return rowsAffected === 1
    })
  },

  releasePublicUploadNotice(dataroomId: string): Promise<void> {
    return run(`Error releasing public upload notice for dataroom ${dataroomId}: `, async (db) => {
      await db.execute('UPDATE node SET public_upload_notice_shown = 0 WHERE id = ?', [dataroomId])
    })
  },

  /**
   * Deletes these rows in one statement; the rows below them go with them. With
   * `remoteParentId`, only those of that remote parent (a row met elsewhere is kept).
   */
  deleteNodes(ids: readonly string[], remoteParentId?: string): Promise<void> {
    if (ids.length === 0) return Promise.resolve()
    return run('Error removing node entries: ', async (db) => {
      await db.execute(
        'DELETE FROM node WHERE id IN (SELECT value FROM json_each(?))' + (remoteParentId ? ' AND remote_parent_id = ?' : ''),
        remoteParentId ? [JSON.stringify(ids), remoteParentId] : [JSON.stringify(ids)],
      )
    })
  },

  /** Deletes the row; the rows below it along either parent go with it. */
  deleteNode(id: string): Promise<void> {
    return changeRow('Error removing node entry: ', id, 'DELETE FROM node WHERE id = ?', [id])
  },

  /** Deletes the one other row named `name` in the parent, which an upload replaced. */
  removeOverwrittenNode(parentId: string, name: string, newNodeId: string): Promise<string> {
    return run('Error removing overwritten node: ', async (db) => {
      const rows = await db.select<{ id: string }[]>(
        'SELECT id FROM node WHERE (local_parent_id = ? OR remote_parent_id = ?) AND displayName = ? AND id <> ?',
        [parentId, parentId, name, newNodeId],
      )
      if (rows.length === 0) {
        log.error(
          `No existing node found with parent_id '${parentId}' and the overwritten name (excluding new node '${newNodeId}')`,
        )
        throw DBError.notFound(`No existing node found with parent_id '${parentId}' (excluding new node '${newNodeId}')`)
      }
      if (rows.length > 1) {
        log.error(
          `Database integrity error: Found ${rows.length} nodes with parent_id '${parentId}' and the overwritten name ` +
            `(excluding new node '${newNodeId}'). Expected at most 1 existing node.`,
        )
        throw DBError.integrity(
          `Database integrity error: Found ${rows.length} nodes for overwritten file in parent '${parentId}'. ` +
            'Expected at most 1 existing node.',
        )
      }
      const id = rows[0].id
      const { rowsAffected } = await db.execute('DELETE FROM node WHERE id = ?', [id])
      if (rowsAffected === 0)
        throw DBError.operation(`Failed to delete node '${id}' - may have been deleted by another operation`)
      return id
    })
  },

  /** Deletes every temporary row and everything below it; answers how many rows went. */
  removeTempNodes(): Promise<number> {
    const doomed = `WITH RECURSIVE doomed(id) AS (
        SELECT id FROM node WHERE id ${TEMP_GLOB}
        UNION SELECT n.id FROM node n JOIN doomed d ON n.local_parent_id = d.id
        UNION SELECT n.id FROM node n JOIN doomed d ON n.remote_parent_id = d.id
      )`
    return run('Error removing temp nodes: ', async (db) => {
      const rows = await db.select<{ count: number }[]>(`${doomed} SELECT count(*) AS count FROM doomed`)
      const count = rows[0]?.count ?? 0
      if (count === 0) return 0
      await db.execute(`${doomed} DELETE FROM node WHERE id IN doomed`)
      return count
    })
  },

  /** Empties the table; a failure is only logged. */
  async clearAllNodes(): Promise<void> {
    try {
      await DatabaseManager.withDb((db) => db.execute('DELETE FROM node'))
    } catch (err) {
      log.error('Error cleaning up nodes: ' + errorText(err))
    }
  },
}

export type NodeRepository = typeof nodeRepository
