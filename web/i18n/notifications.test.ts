import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The shell's facility, faked; one set of mocks for every fresh copy of the modules.
const desktop = vi.hoisted(() => ({
  isPermissionGranted: vi.fn<() => Promise<boolean>>(),
  requestPermission: vi.fn<() => Promise<'granted' | 'denied' | 'default'>>(),
  sendNotification: vi.fn<(options: { title: string; body?: string }) => Promise<void>>(),
}))
const systemLocale = vi.hoisted(() => vi.fn<() => Promise<string | null>>())
vi.mock('../shell/notification', () => desktop)
vi.mock('../shell/os', () => ({ locale: systemLocale }))

type Notifications = typeof import('./notifications')

// The permission is remembered per page, so every case starts with a fresh page.
async function page(locale: string | null = 'en-US', { withI18n = true } = {}): Promise<Notifications> {
  vi.resetModules()
  systemLocale.mockResolvedValue(locale)
  if (withI18n) await (await import('.')).createI18nInstance()
  return import('./notifications')
}

const shown = () => desktop.sendNotification.mock.calls.map(([options]) => options)

beforeEach(() => {
  for (const fn of Object.values(desktop)) fn.mockReset()
  desktop.isPermissionGranted.mockResolvedValue(true)
  desktop.sendNotification.mockResolvedValue(undefined)
  for (const level of ['debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
})

describe('notifyFileSystemEvent', () => {
  it.each([
    [
      'the context text with its parameters',
      'rename_item', 'error', { context: 'not_synced', itemType: 'folder' },
      'Error', 'Unsynced folder cannot be renamed. The renaming operation was only performed on your file system.',
    ],
    [
      'the default text when the event type has no text for the context',
      'create_file', 'error', { context: 'not_synced', name: 'a.txt' },
      'Error', 'The file cannot be created.',
    ],
    [
      'an info text with several parameters',
      'delete_item', 'info', { context: 'conflict', name: 'Plans', itemType: 'folder' },
      'Info', 'The folder "Plans" cannot be deleted due to conflicts with remote changes. Please resync to resolve the conflicts.',
    ],
    [
      'a raw key with parameters',
      'create_file', 'info', { rawTranslationKey: 'notification.info.public_dataroom_upload.summary', params: { name: 'Board' } },
      'Info', 'You are uploading to the dataroom "Board". It is shared via a public link, so anyone with the link can access the uploaded content.',
    ],
    [
      'a raw key without parameters',
      'move_item', 'error', { rawTranslationKey: 'notification.error.move_item.newParentDeleted' },
      'Error', 'The destination folder no longer exists. It was deleted remotely before the move could complete.',
    ],
    [
      'a name full of message syntax, inserted as it is',
      'create_folder', 'error', { context: 'dataroom', name: "{x} @:y | 'z'" },
      'Error', 'Folders at the root level cannot be synced. Please create Dataroom "{x} @:y | \'z\'" in the Web App.',
    ],
  ] as const)('shows %s', async (_, eventType, kind, options, title, body) => {
    const { notifyFileSystemEvent } = await page()
    await expect(notifyFileSystemEvent(eventType, kind, options)).resolves.toBe(true)
    expect(shown()).toEqual([{ title, body }])
    expect(console.debug).toHaveBeenCalledWith(`[NotificationManager] Notification sent: ${kind}`)
  })

  it('uses the page language for title and body', async () => {
    const { notifyFileSystemEvent } = await page('de-DE')
    await notifyFileSystemEvent('move_item', 'error', { context: 'dataroom', name: 'x' })
    expect(shown()).toEqual([{ title: 'Fehler', body: 'Datenräume können nicht verschoben werden.' }])
  })

  it.each([
    ['options of neither form', 'move_item', {}],
    ['an event type without any text', 'get_file_content', { context: 'default' }],
    ['an unknown raw key', 'move_item', { rawTranslationKey: 'notification.error.move_item.gone' }],
  ])('shows nothing for %s', async (_, eventType, options) => {
    const { notifyFileSystemEvent } = await page()
    await expect(notifyFileSystemEvent(eventType, 'error', options as never)).resolves.toBe(false)
    expect(desktop.sendNotification).not.toHaveBeenCalled()
    expect(desktop.isPermissionGranted).not.toHaveBeenCalled()
  })
})

describe('sendNotification', () => {
  it('shows a body under the title of its kind and never shows an empty one', async () => {
    const { sendNotification, NotificationType } = await page()
    await expect(sendNotification(NotificationType.ERROR, 'You are not logged in.')).resolves.toBe(true)
    await expect(sendNotification(NotificationType.INFO, '  ')).resolves.toBe(false)
    expect(shown()).toEqual([{ title: 'Error', body: 'You are not logged in.' }])
  })

  it('asks for the permission once it is granted, and not again', async () => {
    desktop.isPermissionGranted.mockResolvedValueOnce(false)
    desktop.requestPermission.mockResolvedValueOnce('granted')
    const { sendNotification } = await page()
    await Promise.all([sendNotification('info', 'one'), sendNotification('info', 'two')])
    await sendNotification('error', 'three')
    expect(desktop.isPermissionGranted).toHaveBeenCalledTimes(1)
    expect(desktop.requestPermission).toHaveBeenCalledTimes(1)
    expect(shown().map((o) => o.body)).toEqual(['one', 'two', 'three'])
  })

  it('asks again after a denial and answers false with a warning each time', async () => {
    desktop.isPermissionGranted.mockResolvedValue(false)
    desktop.requestPermission.mockResolvedValue('denied')
    const { sendNotification } = await page()
    await expect(sendNotification('error', 'one')).resolves.toBe(false)
    await expect(sendNotification('error', 'two')).resolves.toBe(false)
    expect(desktop.requestPermission).toHaveBeenCalledTimes(2)
    expect(console.warn).toHaveBeenCalledTimes(2)
    expect(console.warn).toHaveBeenCalledWith('[NotificationManager] Notification permission not granted')
    expect(desktop.sendNotification).not.toHaveBeenCalled()
  })

  it.each([
    [
      'the permission cannot be asked',
      () => desktop.isPermissionGranted.mockRejectedValue(new Error('no channel')),
      '[NotificationManager] Failed to check/request permission: no channel',
    ],
    [
      'the desktop cannot show it',
      () => desktop.sendNotification.mockRejectedValue('Failed to show the notification: ServiceUnknown'),
      '[NotificationManager] Failed to send notification: Failed to show the notification: ServiceUnknown',
    ],
  ])('answers false and logs when %s', async (_, arrange, line) => {
    arrange()
    const { sendNotification, notifyFileSystemEvent } = await page()
    await expect(sendNotification('error', 'body')).resolves.toBe(false)
    await expect(notifyFileSystemEvent('move_item', 'error', { context: 'file' })).resolves.toBe(false)
    expect(console.error).toHaveBeenCalledWith(line)
  })

  it('answers false instead of throwing before the messages exist', async () => {
    const { sendNotification, notifyFileSystemEvent } = await page('en', { withI18n: false })
    await expect(sendNotification('error', 'body')).resolves.toBe(false)
    await expect(notifyFileSystemEvent('move_item', 'error', { context: 'file' })).resolves.toBe(false)
    expect(console.error).toHaveBeenCalledWith(
      '[NotificationManager] Failed to send notification: i18n not initialized. Call createI18nInstance() first.',
    )
    expect(desktop.sendNotification).not.toHaveBeenCalled()
  })
})

describe('notifyMessage', () => {
  it.each([
    [
      'en-US', 'notification.kept.localChanges', { name: 'Plans', count: 2 },
      'Local changes kept',
      '"Plans" was removed or replaced on the server, but 2 local changes in it are not uploaded yet. It is kept on your computer and the changes will be uploaded.',
    ],
    [
      'de-DE', 'notification.kept.localChanges', { name: 'Pläne', count: 1 },
      'Lokale Änderungen behalten',
      '„Pläne“ wurde auf dem Server entfernt oder ersetzt, aber 1 lokale Änderung darin ist noch nicht hochgeladen. Das Element bleibt auf Ihrem Computer, und die Änderung wird hochgeladen.',
    ],
    [
      'fr-FR', 'notification.kept.dataroomMoved', { name: 'Board', count: 3, folder: '/home/u/Vaultbays Drive (unsynced files)/Board' },
      'Fichiers non importés conservés',
      'Vous ne pouvez plus modifier la dataroom «\u00a0Board\u00a0». 3 éléments pas encore importés ont été déplacés vers /home/u/Vaultbays Drive (unsynced files)/Board.',
    ],
  ])('%s %s: title and body from the catalogue', async (locale, key, params, title, body) => {
    const { notifyMessage } = await page(locale)
    await expect(notifyMessage(key, params)).resolves.toBe(true)
    expect(shown()).toEqual([{ title, body }])
  })

  it('shows nothing for a key without both texts, or without permission', async () => {
    const { notifyMessage } = await page()
    await expect(notifyMessage('notification.kept.nothing', { count: 1 })).resolves.toBe(false)
    desktop.isPermissionGranted.mockResolvedValue(false)
    desktop.requestPermission.mockResolvedValue('denied')
    await expect(notifyMessage('notification.kept.localChanges', { name: 'x', count: 1 })).resolves.toBe(false)
    expect(shown()).toEqual([])
  })
})
