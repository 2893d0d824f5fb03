// The server's content listing of one data room or folder, and the
// reconciliation's view of one listed item.

import { gql } from '@apollo/client/core'
import { fetchAllPages, formatApiError, getApiClient, isPubliclyShared, type ApiClient } from '../api'
import { log } from '../nodedb'

export const DATAROOM_CONTENT_ITEM_DRIVE = gql`
  fragment DataroomContentItemDrive on DataroomContentItem {
    id
    parentId
    name
    size
    contentSize
    totalFileSize
    lastModified
    accessibleSince
    type
    fileVersionInformation {
      fileVersionSetId
      fileVersion
    }
    userFileEncryptedKey {
      fileEncryptedKey
      fileEncryptionMetaData {
        initializationVectors {
          chunkOffset
          iV
        }
      }
    }
    fileInformation {
      isChunked
      chunkSize
    }
    publicLink {
      isPubliclyShared
    }
  }
`

export const GET_CONTENT = gql`
  query getContent($parentId: UUID!, $page: DataroomContentPage, $type: DataroomContentType, $fileStates: [FileState]) {
    listContentFromDataroomOnWhichIHaveAccessV2(parentId: $parentId, page: $page, type: $type, fileStates: $fileStates) {
      items {
        ... on DataroomContentItem {
          ...DataroomContentItemDrive
        }
      }
      hasBefore
      hasAfter
      page
      pageSize
    }
  }
  ${DATAROOM_CONTENT_ITEM_DRIVE}
`

/** One item of the content listing as the server sends it. */
export interface ServerContentItem {
  id: string
  name?: string | null
  type?: 'FILE' | 'FOLDER' | string | null
  parentId?: string | null
  size?: number | null
  lastModified?: number | null
  accessibleSince?: number | null
  fileVersionInformation?: { fileVersionSetId?: string | null; fileVersion?: number | null } | null
  publicLink?: { isPubliclyShared?: boolean | null } | null
}

interface GetContentData {
  listContentFromDataroomOnWhichIHaveAccessV2?: {
    items?: (ServerContentItem | null)[] | null
    hasAfter?: boolean | null
  } | null
}

export const CONTENT_PAGE_SIZE = 100

/** Every file and folder directly in the parent, in server order, from the network. */
export async function fetchContent(parentId: string, client: ApiClient = getApiClient()): Promise<ServerContentItem[]> {
  try {
    return await fetchAllPages<GetContentData, ServerContentItem>({
      client,
      query: GET_CONTENT,
      pageSize: CONTENT_PAGE_SIZE,
      getVariables: (page, size) => ({
        parentId,
        page: { page, size, sort: { direction: 'ASC', sortBy: 'NAME' } },
        fileStates: ['ACCESSIBLE', 'SHARED'],
      }),
      getItems: (data) => data.listContentFromDataroomOnWhichIHaveAccessV2?.items ?? [],
      hasMorePages: (data, items) => items.length > 0 && data.listContentFromDataroomOnWhichIHaveAccessV2?.hasAfter === true,
    })
  } catch (error) {
    log.error(`Error fetching content: ${formatApiError(error)}`)
    throw new Error('Failed to query content', { cause: error })
  }
}

/** One page of a folder's content; `last` when no page follows. */
export interface ContentPage {
  items: ServerContentItem[]
  last: boolean
}

/**
 * The folder's content page by page, in server order, each page handed on as it
 * arrives: the next page is asked as soon as a page comes back with more to follow,
 * before the caller has handled it, so the caller's work on page k overlaps the
 * fetch of page k+1 (never more than one page ahead).
 */
export async function* contentPages(parentId: string, client: ApiClient = getApiClient()): AsyncGenerator<ContentPage> {
  const ask = (page: number) => {
    const asked = client.query<GetContentData>({
      query: GET_CONTENT,
      variables: {
        parentId,
        page: { page, size: CONTENT_PAGE_SIZE, sort: { direction: 'ASC', sortBy: 'NAME' } },
        fileStates: ['ACCESSIBLE', 'SHARED'],
      },
      fetchPolicy: 'network-only',
    })
    // A caller that stops early leaves the page ahead unread: its failure is not a stray rejection.
    asked.catch(() => {})
    return asked
  }
  let next = ask(0)
  for (let page = 0; ; page++) {
    let data: GetContentData | undefined
    try {
      data = (await next).data ?? undefined
    } catch (error) {
      log.error(`Error fetching content: ${formatApiError(error)}`)
      throw new Error('Failed to query content')
    }
    const listed = data?.listContentFromDataroomOnWhichIHaveAccessV2
    const raw = listed?.items ?? []
    const more = raw.length > 0 && listed?.hasAfter === true
    if (more) next = ask(page + 1)
    yield { items: raw.filter((item): item is ServerContentItem => item !== null && item !== undefined), last: !more }
    if (!more) return
  }
}

export interface RemoteContentItem {
  id: string
  name: string
  type: 'file' | 'folder'
  parentId: string
  createdAt: number
  size: number | null
  fileVersionSetId: string | null
  publicLink: boolean
}

/** The reconciliation's view of a listed item; `listedParentId` stands in for a missing parent. */
export function toRemoteContentItem(item: ServerContentItem, listedParentId: string, now = Date.now()): RemoteContentItem {
  return {
    id: item.id,
    name: item.name ?? '',
    type: item.type === 'FILE' ? 'file' : 'folder',
    parentId: item.parentId || listedParentId,
    createdAt: item.accessibleSince ? item.accessibleSince : now,
    // A size of 0 is carried as null, as the creation handler expects.
    size: item.size ? item.size : null,
    fileVersionSetId: item.fileVersionInformation?.fileVersionSetId ?? null,
    publicLink: isPubliclyShared(item.publicLink),
  }
}

/**
 * The API client with its answers kept out of the normalised cache: nothing reads
 * them from there, and writing a whole tree's listings into it costs a pass several
 * times the listing itself.
 */
export function uncachedClient(): ApiClient {
  const client = getApiClient()
  return new Proxy(client, {
    get(target, key, receiver) {
      if (key === 'query')
        return (options: Parameters<ApiClient['query']>[0]) => target.query({ ...options, fetchPolicy: 'no-cache' })
      return Reflect.get(target, key, receiver)
    },
  })
}
