import { describe, expect, it, vi } from 'vitest'
import { gql } from '@apollo/client/core'
import { ListingBoundError, fetchAllPages } from './pages'
import type { ApiClient } from './graphql'

const QUERY = gql`
  query Items($page: Int, $size: Int) {
    items(page: $page, size: $size)
  }
`
type Data = { items: (number | null)[] | null }

/** A client whose query answers the pages in turn (undefined: no data). */
function clientWith(pages: (Data | undefined)[]) {
  let asked = 0
  const query = vi.fn(async (_options: object) => ({ data: pages[asked++] }))
  return { client: { query } as unknown as ApiClient, query }
}

describe('fetchAllPages', () => {
  it.each([
    ['until a page is not full', [{ items: [1, 2] }, { items: [3, null] }, { items: [4] }, { items: [5] }], [1, 2, 3, 4], 3],
    ['until a page is empty', [{ items: [1, 2] }, { items: [] }, { items: [9, 9] }], [1, 2], 2],
    ['until an answer has no data', [{ items: [1, 2] }, undefined, { items: [9, 9] }], [1, 2], 2],
    ['until a page has no item list', [{ items: [1, 2] }, { items: null }], [1, 2], 2],
  ])('asks page after page %s, without null items', async (_what, pages, items, asked) => {
    const { client, query } = clientWith(pages)
    const result = await fetchAllPages<Data, number>({ client, query: QUERY, pageSize: 2, getItems: (d) => d.items })
    expect(result).toEqual(items)
    expect(query).toHaveBeenCalledTimes(asked)
    expect(query.mock.calls.map(([options]) => options)).toEqual(
      Array.from({ length: asked }, (_, page) => ({ query: QUERY, variables: { page, size: 2 }, fetchPolicy: 'network-only' })),
    )
  })

  it('builds the variables and asks for more as the caller says', async () => {
    const { client, query } = clientWith([{ items: [1] }, { items: [2] }, { items: [3] }])
    const result = await fetchAllPages<Data, number>({
      client,
      query: QUERY,
      getVariables: (page, size) => ({ page: { page, size, sort: 'NAME' } }),
      getItems: (d) => d.items,
      hasMorePages: (_d, items) => items[0] !== 2,
    })
    expect(result).toEqual([1, 2])
    expect(query.mock.calls[1][0]).toMatchObject({ variables: { page: { page: 1, size: 100, sort: 'NAME' } } })
  })

  it.each([
    ['a page repeated', (page: number) => ({ items: page < 2 ? [page * 2, page * 2 + 1] : [2, 3] }), {}, 3, /repeated a page of the items \(page 2\)/],
    ['pages cycling', (page: number) => ({ items: page % 2 ? [2, 3] : [0, 1] }), {}, 3, /repeated a page/],
    ['pages for ever', (page: number) => ({ items: [page * 2, page * 2 + 1] }), { maxPages: 5 }, 5, /exceeds 5 pages/],
    ['too many items', (page: number) => ({ items: [page * 2, page * 2 + 1] }), { maxItems: 7 }, 4, /exceeds 7 items/],
    ['full pages of nothing', () => ({ items: [null, null] }), { maxPages: 4 }, 4, /exceeds 4 pages/],
  ])('fails a listing the server cannot end: %s', async (_what, answer, bounds, asked, error) => {
    const query = vi.fn(async ({ variables }: { variables: { page: number } }) => ({ data: answer(variables.page) }))
    const client = { query } as unknown as ApiClient
    const run = fetchAllPages<Data, number>({
      client,
      query: QUERY,
      pageSize: 2,
      getItems: (d) => d.items,
      hasMorePages: () => true,
      what: 'the items',
      bounds,
    })
    await expect(run).rejects.toThrow(error)
    await expect(run).rejects.toBeInstanceOf(ListingBoundError)
    expect(query).toHaveBeenCalledTimes(asked)
  })

  it('passes a failure on', async () => {
    const client = { query: vi.fn().mockRejectedValue(new Error('boom')) } as unknown as ApiClient
    await expect(fetchAllPages<Data, number>({ client, query: QUERY, getItems: (d) => d.items })).rejects.toThrow('boom')
  })
})
