// The store `user`: the signed-in user's record from GET /api/2/user, kept so a
// later sign-in can be checked against it.

import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { z } from 'zod'
import { getHttpClient } from '../api'
import { addAuthBreadcrumb, captureError, setErrorReportUser } from '../telemetry'
import { MissingRoleError, ServerUnavailableError } from './errors'
import type { OAuth2Token } from './token'
import { REAUTH_NEEDED } from './tokenLayer'

export const VAULTBAYS_DRIVE_ROLE = 'ROLE_VAULTBAYS_DRIVE'
export const USER_PATH = '/api/2/user'

export const userRecordSchema = z.object({
  uuid: z.string(),
  pipId: z.string(),
  email: z.string(),
  username: z.string(),
  language: z.string(),
  samlUser: z.boolean(),
  enabled: z.boolean(),
  pipEnabled: z.boolean(),
  userGroup: z.array(z.string()).optional().default([]),
  roleNames: z.array(z.string()),
})

export type UserRecord = z.infer<typeof userRecordSchema>

/**
 * GET /api/2/user. With `token`, the request carries that token only (the token layer is
 * the caller's to detach): an account is checked before its token is stored or used.
 */
export async function queryUser(token?: OAuth2Token): Promise<UserRecord> {
  addAuthBreadcrumb('Fetching user data')
  let response: Response
  try {
    response = await getHttpClient().get(USER_PATH, token ? { headers: { Authorization: `Bearer ${token.accessToken}` } } : {})
  } catch (error) {
    // The token layer's own failure (no token to be had) is not the network's.
    if (error instanceof Error && error.message === REAUTH_NEEDED) throw error
    throw new ServerUnavailableError(`Failed to fetch user data: ${error instanceof Error ? error.message : String(error)}`)
  }
  if (response.status !== 200) {
    await response.body?.cancel().catch(() => {})
    const message = `Failed to fetch user data, status code: ${response.status}`
    const error = response.status >= 500 ? new ServerUnavailableError(message) : new Error(message)
    console.error(error.message)
    captureError(error, { operation: 'auth.queryUser', details: { statusCode: response.status }, level: 'error' })
    throw error
  }
  const body = (await response.json().catch(() => null)) as { user?: unknown } | null
  const parsed = userRecordSchema.safeParse(body?.user)
  if (!parsed.success) {
    const problems = parsed.error.issues.map((issue) => `${issue.path.join('.')}: ${issue.message}`)
    console.error(['User data validation failed:', ...problems].join('\n'))
    throw new Error('Failed to validate user data')
  }
  addAuthBreadcrumb('User data fetched successfully', { userId: parsed.data.uuid })
  return parsed.data
}

export const useUserStore = defineStore(
  'user',
  () => {
    const user = ref<UserRecord | null>(null)
    const hasUser = computed(() => user.value !== null)
    const hasVaultbaysDriveRole = computed(() => user.value?.roleNames.includes(VAULTBAYS_DRIVE_ROLE) ?? false)

    function setUser(record: UserRecord): void {
      user.value = record
      setErrorReportUser(record.uuid)
    }

    async function queryAndSetUser(): Promise<UserRecord> {
      const record = await queryUser()
      setUser(record)
      return record
    }

    function validateUserHasVaultbaysDriveRole(): void {
      if (hasVaultbaysDriveRole.value) return
      const error = new MissingRoleError()
      console.error('User does not have the VAULTBAYS_DRIVE role')
      captureError(error, { operation: 'auth.validateUserHasVaultbaysDriveRole', level: 'error' })
      throw error
    }

    function clearUser(): void {
      addAuthBreadcrumb('Clearing user state')
      user.value = null
      setErrorReportUser(null)
    }

    return { user, hasUser, hasVaultbaysDriveRole, queryUser, setUser, queryAndSetUser, validateUserHasVaultbaysDriveRole, clearUser }
  },
  { persist: { pick: ['user'] } },
)
