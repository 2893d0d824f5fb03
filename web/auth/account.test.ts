// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../shell/http', () => ({ fetch: vi.fn() }))
vi.mock('../telemetry', async (original) => ({
  ...(await original<typeof import('../telemetry')>()),
  getPipClient: vi.fn(() => pip),
}))

import { fetch as shellFetch } from '../shell/http'
import { queryUser, useUserStore } from './userStore'
import { useAuthStore } from './authStore'
import { useAccountUnlink } from './useAccountUnlink'
import { configureAccount, resetAccountDeps } from './accountDeps'
import { USER, captureConsole, json, setUpStand, type Stand } from './testing'
import { getI18n } from '../i18n'

const pip = { loggedOut: vi.fn() }
let stand: Stand

beforeEach(async () => {
  stand = await setUpStand()
  vi.clearAllMocks()
  resetAccountDeps()
})

describe('the user record', () => {
  const { roleNames: _roles, userGroup: _groups, ...withoutLists } = USER

  it.each([
    ['a full record, further fields ignored', { ...USER, extra: 1 }, USER],
    ['a record without userGroup, with an empty list', { ...withoutLists, roleNames: ['R'] }, { ...withoutLists, roleNames: ['R'], userGroup: [] }],
  ])('accepts %s', async (_what, user, expected) => {
    vi.mocked(shellFetch).mockResolvedValue(json({ user }))
    expect(await queryUser()).toEqual(expected)
  })

  it.each([
    ['without roleNames', { ...withoutLists, userGroup: [] }, ['roleNames: Required']],
    ['with a wrong type and a missing uuid', { ...USER, uuid: undefined, enabled: 'yes' }, ['uuid: Required', 'enabled: Expected boolean, received string']],
  ])('rejects a record %s, naming each field', async (_what, user, problems) => {
    vi.mocked(shellFetch).mockResolvedValue(json({ user }))
    const logs = captureConsole()
    await expect(queryUser()).rejects.toThrow('Failed to validate user data')
    logs.restore()
    expect(logs.lines).toEqual([['User data validation failed:', ...problems].join('\n')])
  })

  it('tells whether the user holds the role', async () => {
    const users = useUserStore()
    expect(users.hasVaultbaysDriveRole).toBe(false)
    users.setUser({ ...USER, roleNames: ['ROLE_USER'] })
    expect(users.hasVaultbaysDriveRole).toBe(false)
    users.setUser(USER)
    expect(users.hasVaultbaysDriveRole).toBe(true)
    expect(() => users.validateUserHasVaultbaysDriveRole()).not.toThrow()
  })
})

describe('unlinking', () => {
  function withEngine(uploads: number, unsynced: number | Error = 0) {
    const calls: string[] = []
    configureAccount({
      activeUploadCount: () => uploads,
      unsyncedFileCount: async () => {
        if (unsynced instanceof Error) throw unsynced
        return unsynced
      },
      teardownSync: async () => void calls.push('teardown'),
      resetSyncStore: () => void calls.push('sync'),
      resetUploadsStore: () => void calls.push('uploads'),
      clearDataroomSelection: () => void calls.push('selection'),
    })
    return calls
  }

  it.each([
    [0, 0, 'If you continue'],
    [1, 0, '1 upload is still in progress and will be cancelled.\n\nIf you continue'],
    [2, 0, '2 uploads are still in progress and will be cancelled.\n\nIf you continue'],
    [0, 1, '1 file has not been uploaded yet. It will not be deleted but moved to a folder next to Vaultbays Drive.\n\nIf you continue'],
    [1, 3, '1 upload is still in progress and will be cancelled.\n\n3 files have not been uploaded yet.'],
    [0, new Error('database is locked'), 'If you continue'],
  ])('with %i uploads running and %s files not uploaded asks with the unlink text', async (count, unsynced, start) => {
    withEngine(count, unsynced)
    await useAccountUnlink().unlinkAccount()
    expect(stand.questions).toHaveLength(1)
    expect(stand.questions[0]).toMatchObject({ title: 'Confirm Unlink Account', kind: 'warning', buttons: 'OkCancel' })
    expect(String(stand.questions[0].message).startsWith(start)).toBe(true)
  })

  it('confirmed: tears down in order, then clears token, user and selection and says goodbye to analytics', async () => {
    const calls = withEngine(0)
    await useAuthStore().$start()
    useAuthStore().setToken({ accessToken: 'at', expiresAt: null, refreshToken: null })
    await useAuthStore().$save()
    await useUserStore().$start()
    useUserStore().setUser(USER)
    stand.dialogAnswers.push('Ok')
    const confirmed = vi.fn(() => void calls.push('confirmed'))
    expect(await useAccountUnlink().unlinkAccount(confirmed)).toBe(true)
    expect(calls).toEqual(['confirmed', 'teardown', 'sync', 'uploads', 'selection', 'selection'])
    expect(useAuthStore().oAuthToken).toBeNull()
    expect(stand.native.stores.auth.oAuthToken).toBeNull()
    expect(useUserStore().user).toBeNull()
    expect(stand.native.stores.user.user).toBeNull()
    expect(pip.loggedOut).toHaveBeenCalledTimes(1)
  })

  it('asks with the buttons in the user\'s language', async () => {
    withEngine(0)
    const { locale } = getI18n().global
    locale.value = 'de'
    try {
      await useAccountUnlink().unlinkAccount()
    } finally {
      locale.value = 'en'
    }
    expect(stand.questions[0]).toMatchObject({ title: 'Trennen des Kontos bestätigen', okLabel: 'OK', cancelLabel: 'Abbrechen' })
  })

  it('a failed teardown changes nothing else, is told to the user and passed on', async () => {
    const calls = withEngine(0)
    configureAccount({
      teardownSync: async () => {
        throw 'CBFS Sync error: busy'
      },
    })
    await useUserStore().$start()
    useUserStore().setUser(USER)
    stand.dialogAnswers.push('Ok')
    const logs = captureConsole()
    try {
      await expect(useAccountUnlink().unlinkAccount()).rejects.toBe('CBFS Sync error: busy')
      await vi.waitFor(() => expect(stand.questions).toHaveLength(2))
    } finally {
      logs.restore()
    }
    expect(calls).toEqual([])
    expect(useUserStore().user).toEqual(USER)
    expect(pip.loggedOut).not.toHaveBeenCalled()
    expect(stand.questions[1]).toMatchObject({
      title: 'Unlinking failed',
      kind: 'error',
      buttons: 'Ok',
      okLabel: 'OK',
      message: expect.stringMatching(/^This computer could not be unlinked .*Synchronization goes on .*\n\nDetails: CBFS Sync error: busy$/s),
    })
  })

  it('declined: changes nothing', async () => {
    const calls = withEngine(2)
    await useUserStore().$start()
    useUserStore().setUser(USER)
    stand.dialogAnswers.push('Cancel')
    const confirmed = vi.fn()
    expect(await useAccountUnlink().unlinkAccount(confirmed)).toBe(false)
    expect(confirmed).not.toHaveBeenCalled()
    expect(calls).toEqual([])
    expect(useUserStore().user).toEqual(USER)
  })
})
