import { describe, expect, it, vi } from 'vitest'
import type { ApiClient } from './graphql'

const query = vi.fn()
vi.mock('./graphql', () => ({ getApiClient: () => ({ query }) as unknown as ApiClient }))

const { fetchDataroomContentItem, isPubliclyShared } = await import('./content')

describe('isPubliclyShared', () => {
  it.each([
    [null, false],
    [undefined, false],
    [{ isPubliclyShared: null }, false],
    [{ isPubliclyShared: 'true' }, false],
    [{ isPubliclyShared: false }, false],
    [{ isPubliclyShared: true }, true],
  ])('%j → %s', (link, shared) => expect(isPubliclyShared(link as never)).toBe(shared))
})

describe('fetchDataroomContentItem', () => {
  it('asks the server, not the cache, and answers the item or null', async () => {
    query.mockResolvedValueOnce({ data: { dataroomContentItemV2: { id: 'f' } } }).mockResolvedValueOnce({ data: { dataroomContentItemV2: null } })
    await expect(fetchDataroomContentItem('f', 'FILE' as never)).resolves.toEqual({ id: 'f' })
    await expect(fetchDataroomContentItem('g')).resolves.toBeNull()
    expect(query.mock.calls[0][0]).toMatchObject({ variables: { id: 'f', type: 'FILE' }, fetchPolicy: 'network-only' })
  })

  it('fails without data', async () => {
    query.mockResolvedValue({ data: undefined })
    await expect(fetchDataroomContentItem('f')).rejects.toThrow('No data returned from query')
  })
})
