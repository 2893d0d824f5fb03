// The server mutations of the local structure changes.

import { gql } from '@apollo/client/core'
import { formatApiError, getApiClient, getGraphqlErrorMessage, GraphqlErrorAction } from '../api'
import { isPubliclyShared } from '../api/content'
import { log } from '../nodedb'

export const CREATE_FOLDER = gql`
  mutation CreateFolder($name: String!, $parentId: String!) {
    createFolder(name: $name, parentId: $parentId) {
      id
      name
      parentId
      publicLink {
        isPubliclyShared
      }
    }
  }
`

export const MOVE_CONTENTS = gql`
  mutation MoveContents($contentIds: [String]!, $newParentId: String!) {
    moveContents(contentIds: $contentIds, newParentId: $newParentId)
  }
`

export const RENAME_CONTENT = gql`
  mutation renameContentOnWhichIHaveAccessV2($contentId: UUID!, $newContentName: String!, $contentType: DataroomContentType!) {
    renameContentOnWhichIHaveAccessV2(contentId: $contentId, newContentName: $newContentName, contentType: $contentType) {
      id
      name
      type
    }
  }
`

export const DELETE_CONTENTS = gql`
  mutation DeleteContents($contentIds: [String!]!) {
    deleteContents(contentIds: $contentIds) {
      success
    }
  }
`

/** A failed mutation, with the error it wraps. */
class WrappingError extends Error {
  constructor(
    name: string,
    message: string,
    readonly original?: unknown,
  ) {
    super(message)
    this.name = name
  }
}

export class RemoteMoveError extends WrappingError {
  constructor(message: string, original?: unknown) {
    super('RemoteMoveError', message, original)
  }
}

export class RemoteRenameError extends WrappingError {
  constructor(message: string, original?: unknown) {
    super('RemoteRenameError', message, original)
  }
}

/** Whether the server refused a move or rename because another item in the folder has the name. */
export function isNameTaken(error: unknown): boolean {
  const original = error instanceof WrappingError ? error.original : error
  const errors = (original as { graphQLErrors?: Array<{ message?: unknown }> } | null)?.graphQLErrors
  return Array.isArray(errors) && errors.some((e) => typeof e?.message === 'string' && /\.name\.already\.exists\s*$/.test(e.message))
}

/** Whether the failure is the server's answer with GraphQL errors (not a transport failure). */
function isGraphqlErrorAnswer(error: unknown): boolean {
  const e = error as { graphQLErrors?: unknown; networkError?: unknown } | null
  return Array.isArray(e?.graphQLErrors) && e.graphQLErrors.length > 0 && !e.networkError
}

class NoData extends Error {}

/**
 * A mutation that got no answer the server gave (the connection failed or timed
 * out, or a gateway answered 5xx): the server may have carried it out or not.
 */
export class NoAnswerError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'NoAnswerError'
  }
}

function gotNoAnswer(error: unknown): boolean {
  if (isGraphqlErrorAnswer(error) || error instanceof NoData) return false
  const network = (error as { networkError?: unknown } | null)?.networkError ?? error
  const status = (network as { statusCode?: unknown } | null)?.statusCode
  return typeof status !== 'number' || status >= 500
}

export interface CreatedFolder {
  id: string
  name: string
  parentId: string
  isPublic: boolean
}

/** The server refused a folder creation: the folder holds an item of that name already. */
export class FolderNameTakenError extends Error {}

// The code comes in the error's extensions, or after the prefix of its message.
function hasGraphqlCode(error: unknown, code: string): boolean {
  const errors = (error as { graphQLErrors?: Array<{ message?: unknown; extensions?: { code?: unknown } | null }> } | null)?.graphQLErrors
  return (
    Array.isArray(errors) &&
    errors.some((e) => e?.extensions?.code === code || (typeof e?.message === 'string' && e.message.trim().endsWith(`: ${code}`)))
  )
}

export async function createFolder(parentId: string, name: string): Promise<CreatedFolder> {
  try {
    const result = await getApiClient().mutate<{
      createFolder: { id: string; name: string; parentId: string; publicLink?: { isPubliclyShared?: boolean | null } | null } | null
    }>({ mutation: CREATE_FOLDER, variables: { name, parentId } })
    const created = result.data?.createFolder
    if (!result.data || !created) throw new NoData('Folder creation mutation did not return data')
    return { id: created.id, name: created.name, parentId: created.parentId, isPublic: isPubliclyShared(created.publicLink) }
  } catch (error) {
    const formatted = formatApiError(error)
    if (isGraphqlErrorAnswer(error)) {
      log.error(`GraphQL error during createFolder: ${formatted}`)
      const message = getGraphqlErrorMessage(GraphqlErrorAction.CREATE_FOLDER, error)
      if (hasGraphqlCode(error, 'folder.name.already.exists')) throw new FolderNameTakenError(message)
      throw new Error(message)
    }
    if (gotNoAnswer(error)) throw new NoAnswerError(`No answer to the folder creation: ${formatted}`)
    throw new Error(`An unknown error occurred while creating folder: ${formatted}`)
  }
}

export async function moveContentItem(contentIds: string[], newParentId: string): Promise<void> {
  try {
    const result = await getApiClient().mutate<{ moveContents: boolean | null }>({
      mutation: MOVE_CONTENTS,
      variables: { contentIds, newParentId },
    })
    if (!result.data) {
      log.error(`No data returned from moveContentItem mutation for contentIds=${contentIds.join(',')}`)
      throw new NoData('Move content mutation did not return data')
    }
  } catch (error) {
    // A name taken in the folder is an answer the caller may go round.
    if (isNameTaken(error)) log.warn(`Error moving content item: ${formatApiError(error)}`)
    else log.error(`Error moving content item: ${formatApiError(error)}`)
    if (isGraphqlErrorAnswer(error)) throw new RemoteMoveError(getGraphqlErrorMessage(GraphqlErrorAction.MOVE, error), error)
    throw new RemoteMoveError('An unknown error occurred while moving content item.', error)
  }
}

export async function renameContentItem(
  contentId: string,
  newName: string,
  contentType: 'FILE' | 'FOLDER',
): Promise<{ id: string; name: string; type: string }> {
  let renamed: { id: string; name: string; type: string } | null | undefined
  try {
    const result = await getApiClient().mutate<{ renameContentOnWhichIHaveAccessV2: typeof renamed }>({
      mutation: RENAME_CONTENT,
      variables: { contentId, newContentName: newName, contentType },
    })
    renamed = result.data?.renameContentOnWhichIHaveAccessV2
  } catch (error) {
    if (isGraphqlErrorAnswer(error)) {
      if (isNameTaken(error)) log.warn(`GraphQL error during renameContentItem: ${formatApiError(error)}`)
      else log.error(`GraphQL error during renameContentItem: ${formatApiError(error)}`)
      throw new RemoteRenameError(getGraphqlErrorMessage(GraphqlErrorAction.RENAME, error), error)
    }
    throw new RemoteRenameError('An unknown error occurred while renaming folder.', error)
  }
  if (!renamed) throw new RemoteRenameError('No data returned from rename mutation')
  return renamed
}

export async function deleteContent(contentId: string): Promise<boolean> {
  try {
    const result = await getApiClient().mutate<{ deleteContents: { success: boolean | null } | null }>({
      mutation: DELETE_CONTENTS,
      variables: { contentIds: [contentId] },
    })
    if (!result.data || !result.data.deleteContents) throw new NoData('Delete content mutation did not return data')
    return result.data.deleteContents.success === true
  } catch (error) {
    const formatted = formatApiError(error)
    if (isGraphqlErrorAnswer(error)) {
      log.error(`GraphQL error during deleteContent: ${formatted}`)
      throw new Error(`Failed to delete content: ${formatted}`, { cause: error })
    }
    throw new Error(`An unknown error occurred while deleting content: ${formatted}`, { cause: error })
  }
}
