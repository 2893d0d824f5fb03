// Unlinking this machine from the account: from the settings, and when another
// account signs in.

import { confirm, message } from '../shell/dialog'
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

  // The teardown gave the synchronisation back; the user learns why nothing changed. Not waited for.
  function tellTeardownFailed(error: unknown): void {
    const { t } = getI18n().global
    message(t('dialog.stopSync.failed', { error: String(error) }), {
      title: t('dialog.stopSync.failedTitle'),
      kind: 'error',
      okLabel: t('dialog.ok'),
    }).catch((shown: unknown) => console.error(`Failed to show that unlinking failed: ${String(shown)}`))
  }

  /**
   * Asks; when confirmed runs `onConfirmed`, tears the synchronisation down and answers true.
   * A failed teardown leaves the synchronisation running, is told to the user and passed on.
   */
  async function confirmAndTeardownSync(onConfirmed?: () => unknown): Promise<boolean> {
    const { t } = getI18n().global
    const confirmed = await confirm(await question(), {
      title: t('dialog.stopSync.title_unlink'),
      kind: 'warning',
      okLabel: t('dialog.ok'),
      cancelLabel: t('dialog.cancel'),
    })
    if (!confirmed) return false
    await onConfirmed?.()
    const deps = accountDeps()
    try {
      await deps.teardownSync()
    } catch (error) {
      console.error(`Unlinking failed; synchronisation goes on: ${String(error)}`)
      tellTeardownFailed(error)
      throw error
    }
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
