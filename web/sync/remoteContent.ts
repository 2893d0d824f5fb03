// The server's content listing of one data room or folder, and the
// reconciliation's view of one listed item.

import { gql } from '@apollo/client/core'
import { ListingGuard, fetchAllPages, formatApiError, getApiClient, isPubliclyShared, type ApiClient } from '../api'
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

/** The states a listing of what is in a folder asks for. */
const LISTED_STATES = ['ACCESSIBLE', 'SHARED']

/** Every file and folder directly in the parent, in server order, from the network; `fileStates` narrows it to those. */
export async function fetchContent(
  parentId: string,
  client: ApiClient = getApiClient(),
  fileStates: readonly string[] = LISTED_STATES,
): Promise<ServerContentItem[]> {
  try {
    return await fetchAllPages<GetContentData, ServerContentItem>({
      client,
      query: GET_CONTENT,
      pageSize: CONTENT_PAGE_SIZE,
      getVariables: (page, size) => ({
        parentId,
        page: { page, size, sort: { direction: 'ASC', sortBy: 'NAME' } },
        fileStates,
      }),
      getItems: (data) => data.listContentFromDataroomOnWhichIHaveAccessV2?.items ?? [],
      hasMorePages: (data, items) => items.length > 0 && data.listContentFromDataroomOnWhichIHaveAccessV2?.hasAfter === true,
      what: `folder ${parentId}`,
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

/** A folder's content pages as a listing takes them. */
export interface ContentPages {
  /** The pages in order, all of them; a failed page throws there. */
  pages(): AsyncGenerator<ContentPage>
  /** Whether page `index` is at hand already: taking it would not wait. */
  hasArrived(index: number): boolean
  stop(): void
}

/** Items another owner of the folder fetched moments ago, as pages of CONTENT_PAGE_SIZE, all at hand. */
export function pagesAtHand(items: readonly ServerContentItem[]): ContentPages {
  return {
    async *pages() {
      for (let start = 0; ; start += CONTENT_PAGE_SIZE) {
        const last = start + CONTENT_PAGE_SIZE >= items.length
        yield { items: items.slice(start, start + CONTENT_PAGE_SIZE), last }
        if (last) return
      }
    },
    hasArrived: () => true,
    stop: () => {},
  }
}

/**
 * One folder's content, page by page in server order, fetched from the moment it is
 * made: the next page is asked the moment a page comes back with more to follow,
 * whether or not anybody has taken that page yet, so whoever handles the pages
 * overlaps the fetches and never delays them. One request is in flight at a time.
 * With `ahead`, it stops after that many pages until someone takes them (`pages`).
 */
export class ContentFetch implements ContentPages {
  /** Settles once no request is on its way: the last page arrived, a page failed, it stopped, or it paused at `ahead`. */
  readonly done: Promise<void>
  private readonly arrived: Array<Promise<ContentPage>> = []
  private readonly settled = new Set<number>()
  private stopped = false
  private failedPage = false
  private finish!: () => void
  // The page it stopped before, waiting to be taken.
  private paused: number | undefined
  private readonly guard: ListingGuard

  constructor(
    readonly parentId: string,
    private readonly client: ApiClient = getApiClient(),
    private ahead = Infinity,
  ) {
    this.done = new Promise((resolve) => (this.finish = resolve))
    this.guard = new ListingGuard(`folder ${parentId}`)
    this.arrived.push(this.fetch(0))
  }

  /** Whether page `index` has arrived (or failed) already: taking it would not wait. */
  hasArrived(index: number): boolean {
    return this.settled.has(index)
  }

  /** Whether a page failed: the fetch then ends there. */
  get failed(): boolean {
    return this.failedPage
  }

  /** Asks no further page. */
  stop(): void {
    this.stopped = true
    this.finish()
  }

  /** The pages in order, all of them; a failed page throws there. A caller that stops early stops the fetching. */
  async *pages(): AsyncGenerator<ContentPage> {
    this.ahead = Infinity
    if (this.paused !== undefined && !this.stopped) this.arrived.push(this.fetch(this.paused))
    this.paused = undefined
    try {
      for (let taken = 0; ; taken++) {
        const page = await this.arrived[taken]
        yield page
        if (page.last) return
      }
    } finally {
      this.stop()
    }
  }

  private fetch(page: number): Promise<ContentPage> {
    const asked = this.client
      .query<GetContentData>({
        query: GET_CONTENT,
        variables: {
          parentId: this.parentId,
          page: { page, size: CONTENT_PAGE_SIZE, sort: { direction: 'ASC', sortBy: 'NAME' } },
          fileStates: LISTED_STATES,
        },
        fetchPolicy: 'network-only',
      })
      .then(
        ({ data }) => {
          const listed = data?.listContentFromDataroomOnWhichIHaveAccessV2
          const raw = listed?.items ?? []
          const more = raw.length > 0 && listed?.hasAfter === true
          const items = raw.filter((item): item is ServerContentItem => item !== null && item !== undefined)
          // Pages come one after another, so the guard sees them in order.
          this.guard.take(
            items.map((item) => item.id),
            more,
          )
          if (more && !this.stopped && page + 1 < this.ahead) this.arrived.push(this.fetch(page + 1))
          else {
            if (more && !this.stopped) this.paused = page + 1
            this.finish()
          }
          return { items, last: !more }
        },
      )
      .catch((error: unknown) => {
        log.error(`Error fetching content: ${formatApiError(error)}`)
        this.failedPage = true
        this.finish()
        throw new Error('Failed to query content', { cause: error })
      })
      .finally(() => this.settled.add(page))
    // Pages nobody takes (a caller that stopped early) fail quietly.
    asked.catch(() => {})
    return asked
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
    // As listed: a file's size is checked before anything is made of it (0 is an empty file).
    size: item.size ?? null,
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
