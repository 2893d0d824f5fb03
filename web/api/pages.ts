// Collects every page of a paged GraphQL query, always from the server, and keeps
// every listing bounded whatever the server answers.

import type { DocumentNode } from 'graphql'
import type { OperationVariables } from '@apollo/client/core'
import type { ApiClient } from './graphql'

export const DEFAULT_PAGE_SIZE = 100

/** Pages of one listing, at most: far above any real folder or data-room list. */
export const MAX_LISTING_PAGES = 1000
/** Items of one listing, at most. */
export const MAX_LISTING_ITEMS = 100_000

/** A listing the server's answers could not end: a repeated page or one past the bound. */
export class ListingBoundError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'ListingBoundError'
  }
}

export interface ListingBounds {
  maxPages?: number
  maxItems?: number
}

/**
 * Follows one listing page by page. A page whose every item came already (a server
 * that repeats a page, or cycles) and a listing past its bound fail the listing:
 * it is not known complete, so nothing may take it as the whole content.
 */
export class ListingGuard {
  private pages = 0
  private items = 0
  private readonly seen = new Set<string>()
  private readonly maxPages: number
  private readonly maxItems: number

  constructor(
    private readonly what: string,
    { maxPages = MAX_LISTING_PAGES, maxItems = MAX_LISTING_ITEMS }: ListingBounds = {},
  ) {
    this.maxPages = maxPages
    this.maxItems = maxItems
  }

  /** Takes one page's item ids, with whether the server says another follows; throws where the listing must end in failure. */
  take(ids: readonly string[], more: boolean): void {
    const index = this.pages++
    if (index > 0 && ids.length > 0 && ids.every((id) => this.seen.has(id)))
      throw new ListingBoundError(`The server repeated a page of ${this.what} (page ${index}); the listing is incomplete`)
    for (const id of ids) this.seen.add(id)
    this.items += ids.length
    if (this.items > this.maxItems)
      throw new ListingBoundError(`The listing of ${this.what} exceeds ${this.maxItems} items; it is incomplete`)
    if (more && this.pages >= this.maxPages)
      throw new ListingBoundError(`The listing of ${this.what} exceeds ${this.maxPages} pages; it is incomplete`)
  }
}

function defaultIdOf(item: unknown): string {
  const id = (item as { id?: unknown } | null)?.id
  return typeof id === 'string' || typeof id === 'number' ? String(id) : JSON.stringify(item)
}

export interface FetchAllPagesOptions<TData, TItem> {
  client: ApiClient
  query: DocumentNode
  pageSize?: number
  /** The variables for page `page` (0, 1, 2 …); `{ page, size }` by default. */
  getVariables?: (page: number, size: number) => OperationVariables
  getItems: (data: TData) => readonly (TItem | null | undefined)[] | null | undefined
  /** Whether another page follows; by default, while a page is full. */
  hasMorePages?: (data: TData, items: readonly (TItem | null | undefined)[], pageSize: number) => boolean
  /** An item's id, to tell a repeated page; `item.id` by default. */
  idOf?: (item: TItem) => string
  /** What is listed, for the error. */
  what?: string
  bounds?: ListingBounds
  /** `no-cache` keeps the pages out of the normalised cache as well. */
  fetchPolicy?: 'network-only' | 'no-cache'
}

export async function fetchAllPages<TData, TItem>({
  client,
  query,
  pageSize = DEFAULT_PAGE_SIZE,
  getVariables = (page, size) => ({ page, size }),
  getItems,
  hasMorePages = (_data, items, size) => items.length >= size,
  idOf = defaultIdOf,
  what = 'a list',
  bounds,
  fetchPolicy = 'network-only',
}: FetchAllPagesOptions<TData, TItem>): Promise<TItem[]> {
  const all: TItem[] = []
  const guard = new ListingGuard(what, bounds)
  for (let page = 0; ; page++) {
    const result = await client.query<TData>({ query, variables: getVariables(page, pageSize), fetchPolicy })
    if (!result.data) break
    const items = getItems(result.data) ?? []
    if (items.length === 0) break
    const kept = items.filter((item): item is TItem => item !== null && item !== undefined)
    const more = hasMorePages(result.data, items, pageSize)
    guard.take(kept.map(idOf), more)
    all.push(...kept)
    if (!more) break
  }
  return all
}
