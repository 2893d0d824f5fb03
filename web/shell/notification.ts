// Page side of the native notification facility (the desktop's notification service).

import { invoke } from './bridge'

export type Permission = 'granted' | 'denied' | 'default'

export interface NotificationOptions {
  title: string
  body?: string
  icon?: string
  /** Lets a later notification with the same id replace this one, and `cancel` remove it. */
  id?: number
}

export const isPermissionGranted = () => invoke<boolean>('notification.is_permission_granted')
export const requestPermission = () => invoke<Permission>('notification.request_permission')

/** Shows a notification; rejects when the desktop's service cannot show it. */
export function sendNotification(options: NotificationOptions | string): Promise<void> {
  return invoke<void>('notification.notify', typeof options === 'string' ? { title: options } : { ...options })
}

export function cancel(ids: number[]): Promise<void> {
  return invoke<void>('notification.cancel', { notifications: ids })
}

export function cancelAll(): Promise<void> {
  return invoke<void>('notification.cancel_all')
}
