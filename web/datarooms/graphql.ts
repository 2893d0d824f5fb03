// The server's GraphQL vocabulary that the data-room screens and the engine share.

import { gql } from '@apollo/client/core'
import { getApiClient } from '../api'

export { GraphqlErrorAction, getGraphqlErrorMessage } from '../api/errors'
export { SyncActionType } from '../sync/actions'

export enum AccessRoleName {
  OWNER = 'OWNER',
  ADMINISTRATOR = 'ADMINISTRATOR',
  EDITOR = 'EDITOR',
  VIEWER = 'VIEWER',
}

/** The roles that may write into a data room. */
export const WRITABLE_ROLES: readonly string[] = [AccessRoleName.OWNER, AccessRoleName.ADMINISTRATOR, AccessRoleName.EDITOR]

export enum DataroomSortField {
  CREATED_AT = 'CREATED_AT',
  ID = 'ID',
  NAME = 'NAME',
}

export enum ContentSortField {
  ACCESSIBLE_SINCE = 'ACCESSIBLE_SINCE',
  ID = 'ID',
  LAST_MODIFIED = 'LAST_MODIFIED',
  NAME = 'NAME',
  SHARED_AT = 'SHARED_AT',
  SHARER = 'SHARER',
  SIZE = 'SIZE',
  STATUS = 'STATUS',
}

export enum SortDirection {
  ASC = 'ASC',
  DESC = 'DESC',
}

export enum DataroomContentType {
  FILE = 'FILE',
  FOLDER = 'FOLDER',
}

export enum FileState {
  ACCESSIBLE = 'ACCESSIBLE',
  DELETED = 'DELETED',
  INTENDED_FOR_SHARING = 'INTENDED_FOR_SHARING',
  SHARED = 'SHARED',
  UPLOADED = 'UPLOADED',
}

export enum UploadSource {
  PREVIEW_EDIT = 'PREVIEW_EDIT',
  UPLOAD = 'UPLOAD',
}

export enum UploadStrategy {
  KEEP_BOTH = 'KEEP_BOTH',
  VERSIONING = 'VERSIONING',
}

export const DATAROOMS_PAGE_SIZE = 100

export const GET_DATAROOMS = gql`
  query getDatarooms($page: DataroomPage) {
    listDataroomsOnWhichIHaveAccess(page: $page) {
      id
      name
      encrypted
      createdAt
      totalFileSize
      accessRolesAssignedToMeV2 {
        accessRoleName
        forDataroom
      }
      publicLink {
        isPubliclyShared
      }
    }
  }
`

export const DATAROOM_CONTENT_ITEM = gql`
  query dataroomContentItem($id: UUID!, $type: DataroomContentType) {
    dataroomContentItemV2(id: $id, type: $type) {
      ... on DataroomContentItem {
        id
        parentId
        name
        type
        fileState
        fileVersionInformation {
          fileVersionSetId
          fileVersion
        }
      }
    }
  }
`

export interface DataroomContentItem {
  id: string
  parentId: string | null
  name: string
  type: DataroomContentType
  fileState: FileState | null
  fileVersionInformation: { fileVersionSetId: string | null; fileVersion: number | null } | null
}

/** One content item as the server has it now, or null when it has none. */
export async function fetchDataroomContentItem(id: string, type?: DataroomContentType): Promise<DataroomContentItem | null> {
  const result = await getApiClient().query<{ dataroomContentItemV2: DataroomContentItem | null }>({
    query: DATAROOM_CONTENT_ITEM,
    variables: { id, type },
    fetchPolicy: 'network-only',
  })
  if (!result.data) throw new Error('No data returned from query')
  return result.data.dataroomContentItemV2 ?? null
}
