import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('./bridge', () => ({ invoke: vi.fn() }))

import { invoke } from './bridge'
import { ask, confirm, message, open, save } from './dialog'

const invokeMock = vi.mocked(invoke)

beforeEach(() => {
  invokeMock.mockReset()
})

describe('questions', () => {
  it.each([
    ['confirm', confirm, 'OkCancel', 'Ok', true],
    ['confirm', confirm, 'OkCancel', 'Cancel', false],
    ['ask', ask, 'YesNo', 'Yes', true],
    ['ask', ask, 'YesNo', 'No', false],
  ] as const)('%s shows %s and answers %s as %s', async (_name, question, buttons, pressed, expected) => {
    invokeMock.mockResolvedValue(pressed as never)
    await expect(question('Do you want to continue?', { title: 'Confirm Unlink Account', kind: 'warning' })).resolves.toBe(
      expected,
    )
    expect(invokeMock).toHaveBeenCalledWith('dialog.message', {
      message: 'Do you want to continue?',
      title: 'Confirm Unlink Account',
      kind: 'warning',
      buttons,
    })
  })

  it('message takes a title alone and answers the pressed button', async () => {
    invokeMock.mockResolvedValue('Ok' as never)
    await expect(message('The folder must be empty.', 'Sync Folder Not Empty')).resolves.toBe('Ok')
    expect(invokeMock).toHaveBeenCalledWith('dialog.message', {
      message: 'The folder must be empty.',
      title: 'Sync Folder Not Empty',
      buttons: 'Ok',
    })
  })
})

it('file dialogs send their options and answer the chosen paths or null', async () => {
  invokeMock.mockResolvedValueOnce(['/a', '/b'] as never).mockResolvedValueOnce(null as never)
  await expect(open({ multiple: true, filters: [{ name: 'Text', extensions: ['txt'] }] })).resolves.toEqual(['/a', '/b'])
  await expect(save({ defaultPath: '/home/u/log.txt' })).resolves.toBeNull()
  expect(invokeMock.mock.calls).toEqual([
    ['dialog.open', { multiple: true, filters: [{ name: 'Text', extensions: ['txt'] }] }],
    ['dialog.save', { defaultPath: '/home/u/log.txt' }],
  ])
})
