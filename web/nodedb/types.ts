// Rows of the node table and the repository's error.

export enum NodeType {
  File = 'file',
  Folder = 'folder',
  Dataroom = 'dataroom',
}

/** Stored booleans come back as numbers. */
export type DbBoolean = 0 | 1

/** One row of `node`, under its column names. */
export interface NodeRecord {
  id: string
  displayName: string
  type: `${NodeType}`
  local_name: string | null
  local_size: number | null
  local_mtime: number | null
  local_parent_id: string | null
  local_deleted: DbBoolean
  remote_name: string | null
  remote_size: number | null
  remote_mtime: number | null
  remote_parent_id: string | null
  remote_deleted: DbBoolean
  file_version_set_id: string | null
  is_public: DbBoolean
  public_upload_notice_shown: DbBoolean
  /** 1 once the folder's children were listed from the server (the kit then holds them). */
  children_listed: DbBoolean
}

/** A row known only on the server. */
export interface RemoteNodeInput {
  id: string
  displayName: string
  type: `${NodeType}`
  remote_name: string
  remote_size?: number | null
  remote_mtime?: number | null
  remote_parent_id?: string | null
  file_version_set_id?: string | null
  is_public?: boolean | DbBoolean
}

/** A row known only on disk. */
export interface LocalNodeInput {
  id: string
  displayName: string
  type: `${NodeType}`
  local_name: string
  local_size?: number | null
  local_mtime?: number | null
  local_parent_id?: string | null
  is_public?: boolean | DbBoolean
}

/** What `setLocalState` writes; a missing field becomes NULL. */
export interface LocalState {
  local_name?: string | null
  local_size?: number | null
  local_mtime?: number | null
  local_parent_id?: string | null
}

/** What `setRemoteState` writes; a missing field becomes NULL. */
export interface RemoteState {
  remote_name?: string | null
  remote_size?: number | null
  remote_mtime?: number | null
}

/** The server's answer for a registered item, as `promoteTempNode` writes it. */
export interface PromoteUpdate {
  newUUID: string
  remote_name?: string | null
  remote_size?: number | null
  remote_lastModified?: number | null
  remote_parent_id?: string | null
  file_version_set_id?: string | null
}

export type DBErrorCode = 'NODE_NOT_FOUND' | 'INTEGRITY' | 'OPERATION'

export class DBError extends Error {
  override readonly name = 'DBError'

  constructor(
    readonly code: DBErrorCode,
    message: string,
    readonly cause?: unknown,
  ) {
    super(message)
  }

  static notFound(message: string, cause?: unknown): DBError {
    return new DBError('NODE_NOT_FOUND', message, cause)
  }

  static integrity(message: string, cause?: unknown): DBError {
    return new DBError('INTEGRITY', message, cause)
  }

  static operation(message: string, cause?: unknown): DBError {
    return new DBError('OPERATION', message, cause)
  }
}

export function isDBError(err: unknown, code?: DBErrorCode): err is DBError {
  return err instanceof DBError && (code === undefined || err.code === code)
}
