// One content item of a data room as the server has it now: the query the engine,
// the folder operations and the uploads share, and the public-link flag.

import { gql } from '@apollo/client/core'
import { getApiClient } from './graphql'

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

export function isPubliclyShared(publicLink: { isPubliclyShared?: unknown } | null | undefined): boolean {
  return publicLink?.isPubliclyShared === true
}
