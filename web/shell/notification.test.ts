import { beforeEach, expect, it, vi } from 'vitest'

vi.mock('./bridge', () => ({ invoke: vi.fn() }))

import { invoke } from './bridge'
import { cancel, cancelAll, isPermissionGranted, requestPermission, sendNotification } from './notification'

const invokeMock = vi.mocked(invoke)

beforeEach(() => {
  invokeMock.mockReset()
})

it('asks for the permission and shows notifications through the native facility', async () => {
  invokeMock.mockResolvedValueOnce(true as never).mockResolvedValueOnce('granted' as never).mockResolvedValue(null as never)
  await expect(isPermissionGranted()).resolves.toBe(true)
  await expect(requestPermission()).resolves.toBe('granted')
  await sendNotification({ title: 'Info', body: '3 items could not be synced' })
  await sendNotification('Only a title')
  await cancel([5])
  await cancelAll()
  expect(invokeMock.mock.calls).toEqual([
    ['notification.is_permission_granted'],
    ['notification.request_permission'],
    ['notification.notify', { title: 'Info', body: '3 items could not be synced' }],
    ['notification.notify', { title: 'Only a title' }],
    ['notification.cancel', { notifications: [5] }],
    ['notification.cancel_all'],
  ])
})

it('rejects when the desktop cannot show it', async () => {
  invokeMock.mockRejectedValue('Failed to show the notification: org.freedesktop.DBus.Error.ServiceUnknown: gone')
  await expect(sendNotification({ title: 't' })).rejects.toMatch(/^Failed to show the notification/)
})
