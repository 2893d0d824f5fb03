// Names from the server become folder and file names on disk, so they are
// checked where they enter: a name that cannot be one part of a path, one that
// is too long for the file system, and a second name in one folder that differs
// from a sibling's only in case are left out (and reported once per item). The
// user is told how many in one notice per pass.

import { getI18n } from '../i18n'
import { NotificationType, sendNotification } from '../i18n/notifications'
import { errorText, isValidNodeName, log, redactName } from '../nodedb'
import { captureError } from '../telemetry'

/** The longest name the file system takes, in UTF-8 bytes. */
export const MAX_NAME_BYTES = 255

const encoder = new TextEncoder()

/** Why the name cannot be a name on disk, or null when it can. */
export function serverNameProblem(name: string): string | null {
  if (!isValidNodeName(name)) return 'the name cannot be one part of a path'
  if (encoder.encode(name).length > MAX_NAME_BYTES) return `the name is longer than ${MAX_NAME_BYTES} bytes`
  return null
}

export interface RefusedName<T> {
  item: T
  reason: string
}

/**
 * Splits one folder's items into those that may go on disk and those that may
 * not. Of names equal ignoring case, the first in the given order is kept.
 */
export function screenServerNames<T extends { id: string; name: string }>(
  items: readonly T[],
  /** The folder's names seen so far (lower case), when its items come in several calls. */
  seen = new Set<string>(),
): { accepted: T[]; refused: RefusedName<T>[] } {
  const accepted: T[] = []
  const refused: RefusedName<T>[] = []
  for (const item of items) {
    const problem = serverNameProblem(item.name)
    if (problem) {
      refused.push({ item, reason: problem })
      continue
    }
    const key = item.name.toLowerCase()
    if (seen.has(key)) {
      refused.push({ item, reason: 'a sibling has the same name ignoring case' })
      continue
    }
    seen.add(key)
    accepted.push(item)
  }
  return { accepted, refused }
}

const reported = new Set<string>()
// Items left out since the user was last told.
let untold = 0

/** Logs and reports a refused name once per item and name for the page's life. */
export function reportRefusedName(component: string, id: string, name: string, reason: string): void {
  const key = `${id}\u0000${name}`
  if (reported.has(key)) return
  reported.add(key)
  untold++
  log.warn(`[${component}] Leaving out item ${id} (${redactName(name)}): ${reason}`)
  captureError(new Error(`Server item name refused: ${reason}`), {
    operation: 'sync.serverName',
    details: { itemId: id, reason },
    level: 'warning',
  })
}

/**
 * At the end of a pass: one notice of how many server items were left out since
 * the last one (each item is counted once for the page's life); none when none were.
 */
export function tellLeftOutNames(): void {
  const count = untold
  if (count === 0) return
  untold = 0
  Promise.resolve()
    .then(() => sendNotification(NotificationType.INFO, getI18n().global.t('notification.info.server_name_unsupported.summary', { count }, count)))
    .catch((error: unknown) => log.warn(`[serverNames] Failed to tell the user about left-out items: ${errorText(error)}`))
}
