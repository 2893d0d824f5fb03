// Desktop notifications titled by kind, with bodies from the message catalogue. They never throw:
// a notification that cannot be shown is logged and answered false, and the caller goes on.

import * as desktop from '../shell/notification'
import { getI18n } from '.'

export const NotificationType = {
  ERROR: 'error',
  INFO: 'info',
} as const
export type NotificationType = (typeof NotificationType)[keyof typeof NotificationType]

export const NotificationContext = {
  Dataroom: 'dataroom',
  File: 'file',
  Folder: 'folder',
  NotSynced: 'not_synced',
  Conflict: 'conflict',
  Default: 'default',
} as const
export type NotificationContext = (typeof NotificationContext)[keyof typeof NotificationContext]

/** The message under `notification.{kind}.{eventType}.{context}`; every member is a parameter of its text. */
export interface ContextNotificationOptions {
  context: NotificationContext
  [param: string]: unknown
}

/** The message under a full catalogue key. */
export interface RawNotificationOptions {
  rawTranslationKey: string
  params?: Record<string, unknown>
}

export type FileSystemNotificationOptions = ContextNotificationOptions | RawNotificationOptions

const PREFIX = '[NotificationManager] '

// Only a grant is kept: after a denial the next notification asks again.
let permissionGranted = false
let asking: Promise<boolean> | undefined

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

async function askPermission(): Promise<boolean> {
  try {
    const granted = (await desktop.isPermissionGranted()) || (await desktop.requestPermission()) === 'granted'
    if (granted) permissionGranted = true
    return granted
  } catch (error) {
    console.error(`${PREFIX}Failed to check/request permission: ${errorText(error)}`)
    return false
  }
}

function hasPermission(): Promise<boolean> {
  if (permissionGranted) return Promise.resolve(true)
  // Notifications raised together share one question to the desktop.
  asking ??= askPermission().finally(() => (asking = undefined))
  return asking
}

/** Shows a desktop notification titled by its kind; true when it was shown. */
export async function sendNotification(kind: NotificationType, body: string): Promise<boolean> {
  if (typeof body !== 'string' || !body.trim()) {
    console.warn(`${PREFIX}Notification not sent: empty body`)
    return false
  }
  try {
    if (!(await hasPermission())) {
      console.warn(`${PREFIX}Notification permission not granted`)
      return false
    }
    const title = getI18n().global.t(`notification.types.${kind}`)
    await desktop.sendNotification({ title, body })
    console.debug(`${PREFIX}Notification sent: ${kind}`)
    return true
  } catch (error) {
    console.error(`${PREFIX}Failed to send notification: ${errorText(error)}`)
    return false
  }
}

/**
 * Shows a notification whose title and body are both catalogue messages (the
 * group under `key` holds `title` and `body`); true when it was shown.
 */
export async function notifyMessage(key: string, params: Record<string, unknown>): Promise<boolean> {
  try {
    if (!hasMessage(`${key}.title`) || !hasMessage(`${key}.body`)) {
      console.warn(`${PREFIX}No message for ${key}`)
      return false
    }
    const { t } = getI18n().global
    const count = typeof params.count === 'number' ? params.count : undefined
    const body = count === undefined ? t(`${key}.body`, params) : t(`${key}.body`, params, count)
    if (!(await hasPermission())) {
      console.warn(`${PREFIX}Notification permission not granted`)
      return false
    }
    await desktop.sendNotification({ title: t(`${key}.title`), body })
    return true
  } catch (error) {
    console.error(`${PREFIX}Failed to send notification: ${errorText(error)}`)
    return false
  }
}

function hasMessage(key: string): boolean {
  const { te } = getI18n().global
  return te(key) || te(key, 'en')
}

function notificationBody(eventType: string, kind: NotificationType, options: FileSystemNotificationOptions): string {
  const { t, te } = getI18n().global
  const given: Record<string, unknown> = { ...options }
  let key: string
  let params: Record<string, unknown>
  if (typeof given.rawTranslationKey === 'string') {
    key = given.rawTranslationKey
    params = { ...(given.params as Record<string, unknown> | undefined) }
  } else if (typeof given.context === 'string') {
    key = `notification.${kind}.${eventType}.${given.context}`
    if (!te(key)) key = `notification.${kind}.${eventType}.${NotificationContext.Default}`
    params = given
  } else {
    return ''
  }
  // Without a message vue-i18n would answer the key itself; that is no text for a user.
  if (!hasMessage(key)) {
    console.warn(`${PREFIX}No message for ${key}`)
    return ''
  }
  return t(key, params)
}

/**
 * Tells the user about a local change that could not be carried out, with the catalogue text
 * for the event type and context (or a raw key); true when the notification was shown.
 */
export async function notifyFileSystemEvent(
  eventType: string,
  kind: NotificationType,
  options: FileSystemNotificationOptions,
): Promise<boolean> {
  let body: string
  try {
    body = notificationBody(eventType, kind, options)
  } catch (error) {
    console.error(`${PREFIX}Failed to send notification: ${errorText(error)}`)
    return false
  }
  return sendNotification(kind, body)
}
