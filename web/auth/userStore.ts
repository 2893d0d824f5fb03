// The store `user`: the signed-in user's record from GET /api/2/user, kept so a
// later sign-in can be checked against it.

import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { z } from 'zod'
import { getHttpClient } from '../api'
import { addAuthBreadcrumb, captureError, setErrorReportUser } from '../telemetry'
import { MissingRoleError } from './errors'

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

export async function queryUser(): Promise<UserRecord> {
  addAuthBreadcrumb('Fetching user data')
  const response = await getHttpClient().get(USER_PATH)
  if (response.status !== 200) {
    await response.body?.cancel().catch(() => {})
    const error = new Error(`Failed to fetch user data, status code: ${response.status}`)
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
