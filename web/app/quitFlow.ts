// Quitting from the tray: asks first while uploads run, then stops the engine's
// queue, cancels the uploads and asks the native side to end the program.
// No step may hold the flow for ever: each wait has a bound, after which the
// flow goes on (or, for the user's answer and the quit itself, gives up). A quit
// that fails gives the synchronisation back and tells the user.

import { useI18n } from 'vue-i18n'
import { invokeNative, NativeCommands } from '../shell/native'
import { confirm, message } from '../shell/dialog'
import { beginSyncTeardown, resumeAfterFailedTeardown } from '../main/engine'
import { cancelUpload, useUploadsStore } from '../main/uploads'

export const QUIT_AFTER_CANCEL_DELAY_MS = 1500

/** Upper bounds of the flow's waits, in ms. */
export const QUIT_WAIT_LIMITS = {
  /** The acknowledgement of the request and the window's showing. */
  native: 5_000,
  /** The user's answer; an unanswered question counts as declined. */
  answer: 10 * 60_000,
  /** Stopping the queue and cancelling the uploads. */
  cancel: 10_000,
  /** The quit command's answer; without one the flow may be started again. */
  quit: 10_000,
}

export class QuitWaitTimeout extends Error {
  constructor(what: string, ms: number) {
    super(`${what} did not finish within ${ms} ms`)
    this.name = 'QuitWaitTimeout'
  }
}

export function bounded<T>(work: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new QuitWaitTimeout(what, ms)), ms)
  })
  return Promise.race([work, limit]).finally(() => clearTimeout(timer))
}

/** Cancels every queued, uploading or paused upload; answers how many were asked to. */
export async function cancelAllUploads(): Promise<number> {
  const ids = useUploadsStore().inProgressUploads.map((row) => row.id)
  if (ids.length === 0) {
    console.debug('[cancelAllUploads] No uploads in flight; nothing to cancel')
    return 0
  }
  console.info(`[cancelAllUploads] Cancelling ${ids.length} upload(s) before exit`)
  await Promise.allSettled(ids.map((id) => cancelUpload(id)))
  return ids.length
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

// Tells the native side the page has the request, so a second tray Quit comes to
// the page too instead of ending the program there. Never waited for.
function acknowledge(): void {
  bounded(invokeNative(NativeCommands.ACK_QUIT_REQUEST), QUIT_WAIT_LIMITS.native, NativeCommands.ACK_QUIT_REQUEST).catch((error: unknown) =>
    console.warn(`Failed to acknowledge the quit request: ${String(error)}`),
  )
}

export function useQuitFlow() {
  const { t } = useI18n()
  let quitting = false

  async function askToQuitWithUploads(count: number): Promise<boolean> {
    try {
      await bounded(invokeNative(NativeCommands.SHOW_WINDOW), QUIT_WAIT_LIMITS.native, NativeCommands.SHOW_WINDOW)
    } catch (error) {
      console.error(`Failed to show window before quit confirmation: ${String(error)}`)
    }
    const asked = confirm(t('dialog.exitWithUploads.message', { count }, count), {
      title: t('dialog.exitWithUploads.title'),
      kind: 'warning',
      okLabel: t('dialog.ok'),
      cancelLabel: t('dialog.cancel'),
    })
    try {
      return await bounded(asked, QUIT_WAIT_LIMITS.answer, 'The quit confirmation')
    } catch (error) {
      if (!(error instanceof QuitWaitTimeout)) throw error
      console.warn(`[quit] ${error.message}; staying open`)
      return false
    }
  }

  async function stopUploads(): Promise<void> {
    try {
      await bounded(
        (async () => {
          await beginSyncTeardown()
          if ((await cancelAllUploads()) > 0) await sleep(QUIT_AFTER_CANCEL_DELAY_MS)
        })(),
        QUIT_WAIT_LIMITS.cancel + QUIT_AFTER_CANCEL_DELAY_MS,
        'Cancelling the uploads',
      )
    } catch (error) {
      console.error(`Failed to cancel uploads before quitting: ${String(error)}`)
    }
  }

  // The program goes on running: so does its synchronisation, and the user learns why. Not waited for.
  function giveBack(error: unknown): void {
    // The periodic reconciliation was left running.
    resumeAfterFailedTeardown(false)
    message(t('dialog.quitFailed.message', { error: String(error) }), {
      title: t('dialog.quitFailed.title'),
      kind: 'error',
      okLabel: t('dialog.ok'),
    }).catch((shown: unknown) => console.error(`Failed to show that quitting failed: ${String(shown)}`))
  }

  /** Answers the tray's Quit; resolves when the flow has ended or been declined. */
  async function requestQuit(): Promise<void> {
    acknowledge()
    if (quitting) return
    quitting = true
    try {
      const uploads = useUploadsStore()
      if (uploads.hasActiveUploads && !(await askToQuitWithUploads(uploads.inProgressCount))) {
        quitting = false
        return
      }
      await stopUploads()
      try {
        await bounded(invokeNative(NativeCommands.QUIT_APP), QUIT_WAIT_LIMITS.quit, NativeCommands.QUIT_APP)
      } catch (error) {
        giveBack(error)
        throw error
      }
    } catch (error) {
      quitting = false
      console.error(`Failed to quit application: ${String(error)}`)
    }
  }

  return { requestQuit }
}
