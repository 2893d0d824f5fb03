import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ApiClient } from '../api'

const query = vi.fn()
vi.mock('../api', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../api')>()),
  getApiClient: () => ({ query }) as unknown as ApiClient,
}))

const { NoAccessError, isWritableDataroom, queryDatarooms, toDataroomRow } = await import('./datarooms')
type RemoteDataroom = import('./datarooms').RemoteDataroom

function room(id: string, roles: string[] | null, extra: Partial<RemoteDataroom> = {}): RemoteDataroom {
  return {
    id,
    name: `Room ${id}`,
    encrypted: false,
    createdAt: 1700000000000,
    totalFileSize: 10,
    accessRolesAssignedToMeV2: roles && roles.map((accessRoleName) => ({ accessRoleName, forDataroom: true })),
    publicLink: null,
    ...extra,
  }
}

let info: ReturnType<typeof vi.spyOn>
let error: ReturnType<typeof vi.spyOn>
beforeEach(() => {
  query.mockReset()
  info = vi.spyOn(console, 'info').mockImplementation(() => {})
  error = vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('isWritableDataroom', () => {
  it.each([
    ['a null entry', null, true, false, 'Null dataroom found and skipped'],
    ['an encrypted room when skipping them', room('e', ['OWNER'], { encrypted: true }), true, false, 'Dataroom e is encrypted'],
    ['an encrypted room when keeping them', room('e', ['OWNER'], { encrypted: true }), false, true, null],
    ['no role list', room('n', null), false, false, 'No access roles found for dataroom n'],
    ['an empty role list', room('n', []), false, false, 'No access roles found for dataroom n'],
    ['VIEWER only', room('v', ['VIEWER']), false, false, 'Insufficient permissions for dataroom v. User has: VIEWER'],
    ['unknown roles, blanks left out', room('u', ['VIEWER', '', 'GUEST']), false, false, 'Insufficient permissions for dataroom u. User has: VIEWER, GUEST'],
    ['"editor" in lower case', room('l', ['editor']), false, true, null],
    ['OWNER', room('o', ['OWNER']), false, true, null],
    ['ADMINISTRATOR beside VIEWER', room('a', ['VIEWER', 'ADMINISTRATOR']), false, true, null],
  ])('%s', (_what, entry, skipEncrypted, kept, logged) => {
    expect(isWritableDataroom(entry, skipEncrypted)).toBe(kept)
    if (logged) expect(info).toHaveBeenCalledWith(logged)
    else expect(info).not.toHaveBeenCalled()
  })
})

describe('toDataroomRow', () => {
  it('takes size 0 for a null total and leaves out a null creation time', () => {
    expect(toDataroomRow(room('r', ['OWNER'], { totalFileSize: null, createdAt: null, publicLink: { isPubliclyShared: true } }))).toEqual({
      id: 'r',
      name: 'Room r',
      encrypted: false,
      size: 0,
      isPubliclyShared: true,
    })
  })
})

const page = (rooms: (RemoteDataroom | null)[]) => ({ data: { listDataroomsOnWhichIHaveAccess: rooms } })
const many = (n: number, from = 0) => Array.from({ length: n }, (_, i) => room(`r${from + i}`, ['VIEWER']))

describe('queryDatarooms', () => {
  it('asks page after page of 100 by name while a page is full, and keeps only writable rooms', async () => {
    query.mockResolvedValueOnce(page([room('w', ['EDITOR']), ...many(99)])).mockResolvedValueOnce(page([]))
    expect((await queryDatarooms(false)).map((r) => r.id)).toEqual(['w'])
    expect(query.mock.calls.map(([o]) => [o.variables, o.fetchPolicy])).toEqual([
      [{ page: { page: 0, size: 100, sort: { direction: 'ASC', sortBy: 'NAME' } } }, 'no-cache'],
      [{ page: { page: 1, size: 100, sort: { direction: 'ASC', sortBy: 'NAME' } } }, 'no-cache'],
    ])
  })

  it.each([
    ['99 rooms', many(99), 1],
    ['99 rooms and a null entry', [...many(99), null], 1],
  ])('stops after one page of %s', async (_what, rooms, asked) => {
    query.mockResolvedValueOnce(page(rooms)).mockResolvedValue(page(many(5, 200)))
    await queryDatarooms()
    expect(query).toHaveBeenCalledTimes(asked)
  })

  it('logs a null entry and drops encrypted rooms only when asked to', async () => {
    const rooms = [null, room('e', ['OWNER'], { encrypted: true }), room('p', ['OWNER'])]
    query.mockResolvedValue(page(rooms))
    expect((await queryDatarooms()).map((r) => r.id)).toEqual(['p'])
    expect(info).toHaveBeenCalledWith('Null dataroom found and skipped')
    expect((await queryDatarooms(false)).map((r) => r.id)).toEqual(['e', 'p'])
  })

  it.each([401, 403])('turns HTTP %i into NoAccessError', async (statusCode) => {
    query.mockRejectedValue({ networkError: { name: 'ServerError', statusCode } })
    const failure = await queryDatarooms().catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(NoAccessError)
    expect(failure).toMatchObject({ name: 'NoAccessError', statusCode, message: `No access to resource (HTTP ${statusCode})` })
    expect(error).toHaveBeenCalledWith(`Error listing datarooms: ServerError (HTTP ${statusCode})`)
  })

  it.each([
    ['a server error', { networkError: { name: 'ServerError', statusCode: 500 } }, 'Error listing datarooms: ServerError (HTTP 500)'],
    ['a GraphQL error, without its free text', { graphQLErrors: [{ message: 'secret room name' }] }, 'Error listing datarooms: GraphQL error(s): <text redacted>'],
    ['a transport failure', new Error('connection refused'), 'Error listing datarooms: connection refused'],
  ])('turns %s into "Failed to query datarooms"', async (_what, failure, logged) => {
    query.mockRejectedValue(failure)
    await expect(queryDatarooms()).rejects.toThrow(new Error('Failed to query datarooms'))
    expect(error).toHaveBeenCalledWith(logged)
  })
})
