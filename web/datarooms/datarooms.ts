// The data rooms the signed-in user may write into, as the server lists them.

import { fetchAllPages, formatApiError, getApiClient } from '../api'
import { isPubliclyShared } from '../api/content'
import { DATAROOMS_PAGE_SIZE, DataroomSortField, GET_DATAROOMS, SortDirection, WRITABLE_ROLES } from './graphql'

export interface RemoteDataroom {
  id: string
  name: string
  encrypted: boolean
  createdAt: string | number | null
  totalFileSize: number | null
  accessRolesAssignedToMeV2: { accessRoleName: string; forDataroom?: unknown }[] | null
  publicLink: { isPubliclyShared: boolean | null } | null
}

/** What the selection screen keeps of one listed data room. */
export interface DataroomRow {
  id: string
  name: string
  createdAt?: string | number
  encrypted: boolean
  size: number
  isPubliclyShared: boolean
}

export class NoAccessError extends Error {
  constructor(readonly statusCode: number) {
    super(`No access to resource (HTTP ${statusCode})`)
    this.name = 'NoAccessError'
  }
}

export { isPubliclyShared }

type DataroomsData = { listDataroomsOnWhichIHaveAccess?: (RemoteDataroom | null)[] | null }

/** Whether the user may synchronise this entry; logs why one is left out. */
export function isWritableDataroom(dataroom: RemoteDataroom | null | undefined, skipEncrypted: boolean): dataroom is RemoteDataroom {
  if (!dataroom) {
    console.info('Null dataroom found and skipped')
    return false
  }
  if (skipEncrypted && dataroom.encrypted) {
    console.info(`Dataroom ${dataroom.id} is encrypted`)
    return false
  }
  const roles = dataroom.accessRolesAssignedToMeV2
  if (!roles || roles.length === 0) {
    console.info(`No access roles found for dataroom ${dataroom.id}`)
    return false
  }
  const names = roles.map((role) => role?.accessRoleName).filter((name): name is string => typeof name === 'string' && name !== '')
  if (names.some((name) => WRITABLE_ROLES.includes(name.toUpperCase()))) return true
  console.info(`Insufficient permissions for dataroom ${dataroom.id}. User has: ${names.join(', ')}`)
  return false
}

/** The HTTP status of a failed GraphQL request, when the server answered one. */
function httpStatusOf(error: unknown): number | undefined {
  const network = (error as { networkError?: unknown } | null)?.networkError ?? error
  const status = (network as { statusCode?: unknown } | null)?.statusCode
  return typeof status === 'number' ? status : undefined
}

/** Every data room the user may write, in the server's order (name ascending). */
export async function queryDatarooms(skipEncrypted = true): Promise<RemoteDataroom[]> {
  let listed: RemoteDataroom[]
  try {
    listed = await fetchAllPages<DataroomsData, RemoteDataroom>({
      client: getApiClient(),
      query: GET_DATAROOMS,
      pageSize: DATAROOMS_PAGE_SIZE,
      getVariables: (page, size) => ({
        page: { page, size, sort: { direction: SortDirection.ASC, sortBy: DataroomSortField.NAME } },
      }),
      getItems: (data) => {
        const items = data.listDataroomsOnWhichIHaveAccess ?? []
        // The pager drops null entries before the filter sees them; they are logged here.
        for (const item of items) if (item == null) isWritableDataroom(item, skipEncrypted)
        return items
      },
      // Null entries do not count towards a full page.
      hasMorePages: (_data, items, size) => items.filter((item) => item != null).length >= size,
      what: 'the data rooms',
      // Nothing reads the list from the cache, and a long one written there slows every later page.
      fetchPolicy: 'no-cache',
    })
  } catch (error) {
    console.error(`Error listing datarooms: ${formatApiError(error)}`)
    const status = httpStatusOf(error)
    if (status === 401 || status === 403) throw new NoAccessError(status)
    throw new Error('Failed to query datarooms', { cause: error })
  }
  return listed.filter((dataroom) => isWritableDataroom(dataroom, skipEncrypted))
}

export function toDataroomRow(dataroom: RemoteDataroom): DataroomRow {
  const row: DataroomRow = {
    id: dataroom.id,
    name: dataroom.name,
    encrypted: dataroom.encrypted === true,
    size: dataroom.totalFileSize ?? 0,
    isPubliclyShared: isPubliclyShared(dataroom.publicLink),
  }
  if (dataroom.createdAt !== null && dataroom.createdAt !== undefined) row.createdAt = dataroom.createdAt
  return row
}
