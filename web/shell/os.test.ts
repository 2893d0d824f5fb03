import { expect, it, vi } from 'vitest'

vi.mock('./bridge', () => ({ invoke: vi.fn(async (name: string) => `answer of ${name}`) }))

import * as os from './os'

it('asks the native facility under its operation names', async () => {
  expect(
    await Promise.all([os.arch(), os.exeExtension(), os.family(), os.locale(), os.type(), os.platform(), os.version()]),
  ).toEqual([
    'answer of os.arch',
    'answer of os.exe_extension',
    'answer of os.family',
    'answer of os.locale',
    'answer of os.os_type',
    'answer of os.platform',
    'answer of os.version',
  ])
})
