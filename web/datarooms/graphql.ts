// The server's GraphQL vocabulary that the data-room screens and the engine share.

import { gql } from '@apollo/client/core'

export { GraphqlErrorAction, getGraphqlErrorMessage } from '../api/errors'
export {
  DATAROOM_CONTENT_ITEM,
  DataroomContentType,
  FileState,
  fetchDataroomContentItem,
  type DataroomContentItem,
} from '../api/content'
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
