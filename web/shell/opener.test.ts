import { beforeEach, expect, it, vi } from 'vitest'

vi.mock('./bridge', () => ({ invoke: vi.fn() }))

import { invoke } from './bridge'
import { openPath, openUrl, revealItemInDir } from './opener'

const invokeMock = vi.mocked(invoke)

beforeEach(() => {
  invokeMock.mockReset()
  invokeMock.mockResolvedValue(null as never)
})

it('sends URLs, paths and items to reveal under the names the native opener serves', async () => {
  await openUrl(new URL('https://server.example/oauth2/authorize?client_id=c&state=s'))
  await openPath('/home/u/Vaultbays Drive')
  await revealItemInDir('/home/u/Vaultbays Drive/a.txt')
  await revealItemInDir(['/a', '/b'])
  expect(invokeMock.mock.calls).toEqual([
    ['opener.open_url', { url: 'https://server.example/oauth2/authorize?client_id=c&state=s' }],
    ['opener.open_path', { path: '/home/u/Vaultbays Drive' }],
    ['opener.reveal_item_in_dir', { path: '/home/u/Vaultbays Drive/a.txt' }],
    ['opener.reveal_item_in_dir', { paths: ['/a', '/b'] }],
  ])
})

it('passes a refusal of the scope on', async () => {
  invokeMock.mockRejectedValue('Not allowed to open url file:///etc/passwd')
  await expect(openUrl('file:///etc/passwd')).rejects.toBe('Not allowed to open url file:///etc/passwd')
})
