// Unlinking this machine from the account: from the settings, and when another
// account signs in.

import { confirm } from '../shell/dialog'
import { getI18n } from '../i18n'
import { addAuthBreadcrumb, getPipClient } from '../telemetry'
import { accountDeps } from './accountDeps'
import { useAuthStore } from './authStore'
import { useUserStore } from './userStore'

export function useAccountUnlink() {
  const auth = useAuthStore()
  const users = useUserStore()

  async function unsyncedFileCount(): Promise<number> {
    try {
      return await accountDeps().unsyncedFileCount()
    } catch (error) {
      // The question still says that such files are kept; only the number is missing.
      console.warn(`Failed to count the files not yet uploaded: ${String(error)}`)
      return 0
    }
  }

  async function question(): Promise<string> {
    const { t } = getI18n().global
    const parts = [t('dialog.stopSync.message')]
    const unsynced = await unsyncedFileCount()
    if (unsynced > 0) parts.unshift(t('dialog.stopSync.unsyncedWarning', { count: unsynced }, unsynced))
    const count = accountDeps().activeUploadCount()
    if (count > 0) parts.unshift(t('dialog.stopSync.uploadsWarning', { count }, count))
    return parts.join('\n\n')
  }

  /** Asks; when confirmed runs `onConfirmed`, tears the synchronisation down and answers true. */
  async function confirmAndTeardownSync(onConfirmed?: () => unknown): Promise<boolean> {
    const { t } = getI18n().global
    const confirmed = await confirm(await question(), { title: t('dialog.stopSync.title_unlink'), kind: 'warning' })
    if (!confirmed) return false
    await onConfirmed?.()
    const deps = accountDeps()
    await deps.teardownSync()
    deps.resetSyncStore()
    deps.resetUploadsStore()
    await deps.clearDataroomSelection()
    return true
  }

  async function clearUserAndAuth(): Promise<void> {
    addAuthBreadcrumb('Clear User and Auth Data')
    await auth.clearAuth()
    users.clearUser()
    await accountDeps().clearDataroomSelection()
    try {
      getPipClient().loggedOut()
    } catch (error) {
      console.warn(`Failed to send the sign-out to analytics: ${String(error)}`)
    }
  }

  async function unlinkAccount(onConfirmed?: () => unknown): Promise<boolean> {
    if (!(await confirmAndTeardownSync(onConfirmed))) return false
    await clearUserAndAuth()
    return true
  }

  return { unlinkAccount, confirmAndTeardownSync, clearUserAndAuth }
}
