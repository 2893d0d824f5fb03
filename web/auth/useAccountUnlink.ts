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

  function question(): string {
    const { t } = getI18n().global
    const message = t('dialog.stopSync.message')
    const count = accountDeps().activeUploadCount()
    return count > 0 ? `${t('dialog.stopSync.uploadsWarning', { count }, count)}\n\n${message}` : message
  }

  /** Asks; when confirmed runs `onConfirmed`, tears the synchronisation down and answers true. */
  async function confirmAndTeardownSync(onConfirmed?: () => unknown): Promise<boolean> {
    const { t } = getI18n().global
    const confirmed = await confirm(question(), { title: t('dialog.stopSync.title_unlink'), kind: 'warning' })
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
