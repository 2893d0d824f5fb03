// Collects every page of a paged GraphQL query, always from the server.

import type { DocumentNode } from 'graphql'
import type { OperationVariables } from '@apollo/client/core'
import type { ApiClient } from './graphql'

export const DEFAULT_PAGE_SIZE = 100

export interface FetchAllPagesOptions<TData, TItem> {
  client: ApiClient
  query: DocumentNode
  pageSize?: number
  /** The variables for page `page` (0, 1, 2 …); `{ page, size }` by default. */
  getVariables?: (page: number, size: number) => OperationVariables
  getItems: (data: TData) => readonly (TItem | null | undefined)[] | null | undefined
  /** Whether another page follows; by default, while a page is full. */
  hasMorePages?: (data: TData, items: readonly (TItem | null | undefined)[], pageSize: number) => boolean
}

export async function fetchAllPages<TData, TItem>({
  client,
  query,
  pageSize = DEFAULT_PAGE_SIZE,
  getVariables = (page, size) => ({ page, size }),
  getItems,
  hasMorePages = (_data, items, size) => items.length >= size,
}: FetchAllPagesOptions<TData, TItem>): Promise<TItem[]> {
  const all: TItem[] = []
  for (let page = 0; ; page++) {
    const result = await client.query<TData>({ query, variables: getVariables(page, pageSize), fetchPolicy: 'network-only' })
    if (!result.data) break
    const items = getItems(result.data) ?? []
    if (items.length === 0) break
    for (const item of items) if (item !== null && item !== undefined) all.push(item)
    if (!hasMorePages(result.data, items, pageSize)) break
  }
  return all
}
