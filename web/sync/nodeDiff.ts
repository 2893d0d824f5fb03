// What the comparison of one level with the server answers, shared by the
// reconciliation and the steps that apply its differences.

import type { NodeRecord } from '../nodedb'
import type { RemoteContentItem } from './remoteContent'

/** A data room as the reconciliation compares it. */
export interface RemoteDataroomItem {
  id: string
  name: string
  encrypted: boolean
  createdAt: number | null
  publicLink: boolean
  /** Data rooms carry no version set; present so both levels share one shape. */
  fileVersionSetId?: null
}

/** What `diffNodes` compares on the server side. */
export type RemoteItem = RemoteContentItem | RemoteDataroomItem

export interface VersionUpdate<T extends RemoteItem = RemoteItem> {
  remote: T
  local: NodeRecord
}

export interface MoveCandidate<T extends RemoteItem = RemoteItem> {
  remote: T
  local: NodeRecord
}

export interface NodeDiff<T extends RemoteItem = RemoteItem> {
  nodesToCreate: T[]
  nodesToRename: T[]
  unchangedNodes: T[]
  nodesToDelete: NodeRecord[]
  nodesToUpdate: VersionUpdate<T>[]
  nodesToMove: MoveCandidate<T>[]
  nodesToUpdatePublicState: T[]
}
