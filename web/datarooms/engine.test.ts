import { afterEach, describe, expect, it, vi } from 'vitest'

const steps: string[] = []
const invoke = vi.fn()
vi.mock('../shell/bridge', () => ({ invoke: (...args: unknown[]) => invoke(...args), listen: vi.fn(async () => () => {}) }))
vi.mock('../sync/queue', () => ({
  beginSyncTeardown: vi.fn(async () => void steps.push('beginSyncTeardown')),
  waitForSyncQueueIdle: vi.fn(async (ms: number) => void steps.push(`waitForSyncQueueIdle ${ms}`)),
  resumeDroppedChanges: vi.fn(() => void steps.push('resumeDroppedChanges')),
}))
const inProgress: { id: string }[] = []
vi.mock('../transfer', () => ({
  clearAllPausedUploads: vi.fn(() => void steps.push('clearAllPausedUploads')),
  cancelUpload: vi.fn(async (id: string) => void steps.push(`cancelUpload ${id}`)),
  useUploadsStore: () => ({ inProgressUploads: inProgress }),
}))
const trigger = vi.hoisted(() => ({ active: false }))
vi.mock('../sync/syncTrigger', () => ({
  stopSyncTrigger: vi.fn(() => {
    steps.push('stopSyncTrigger')
    trigger.active = false
  }),
  startSyncTrigger: vi.fn(() => {
    steps.push('startSyncTrigger')
    trigger.active = true
  }),
  useSyncTrigger: () => ({ isTriggerActive: { get value() { return trigger.active } } }),
}))
vi.mock('../sync/deps', () => ({ engineDeps: () => ({ triggerImmediateSync: async () => void steps.push('triggerImmediateSync') }) }))
vi.mock('../sync/initialSyncTracker', () => ({ resetInitialSyncTracker: vi.fn(() => void steps.push('resetInitialSyncTracker')) }))
vi.mock('../nodedb', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../nodedb')>()),
  nodeRepository: {
    clearAllNodes: vi.fn(async () => void steps.push('clearAllNodes')),
    getDataroomNodes: vi.fn(async () => [{ id: 'room' }, { id: 'other' }]),
    findTempNodesUnder: vi.fn(async (ids: string[]) =>
      ids.length === 0 ? [] : [{ id: 'TEMP_1', type: 'file' }, { id: 'TEMP_2', type: 'folder' }, { id: 'TEMP_3', type: 'file' }],
    ),
  },
  DatabaseManager: { closeDb: vi.fn(async () => void steps.push('closeDb')) },
}))

const { countUnsyncedFiles, formatFileSize, teardownSync } = await import('./engine')

afterEach(() => {
  steps.length = 0
  invoke.mockReset()
})

describe('formatFileSize', () => {
  it.each([
    [0, '0 B'],
    [1, '1.00 B'],
    [1023, '1023.00 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1048576, '1.00 MB'],
    [5 * 1024 ** 3, '5.00 GB'],
    [1024 ** 8, '1.00 YB'],
  ])('%d → %s', (bytes, text) => expect(formatFileSize(bytes)).toBe(text))
})

describe('teardownSync', () => {
  it('stops the periodic trigger, empties the queue, waits at most 5 s, uninstalls, then forgets the first listing and clears and closes the table', async () => {
    invoke.mockImplementation(async (name: string) => {
      steps.push(name)
      return { unsyncedItems: 2, recoveryFolder: '/home/u/Vaultbays Drive (unsynced files)' }
    })
    await expect(teardownSync()).resolves.toEqual({ unsyncedItems: 2, recoveryFolder: '/home/u/Vaultbays Drive (unsynced files)' })
    expect(steps).toEqual(['stopSyncTrigger', 'beginSyncTeardown', 'clearAllPausedUploads', 'waitForSyncQueueIdle 5000', 'cmd_uninstall_sync', 'resetInitialSyncTracker', 'clearAllNodes', 'closeDb'])
  })

  it('drops the paused uploads and cancels the running ones (failing their tasks) before the queue wait', async () => {
    inProgress.push({ id: '7' }, { id: '9' })
    invoke.mockImplementation(async (name: string) => void steps.push(name))
    try {
      await teardownSync()
    } finally {
      inProgress.length = 0
    }
    expect(steps.slice(0, 6)).toEqual([
      'stopSyncTrigger',
      'beginSyncTeardown',
      'clearAllPausedUploads',
      'cancelUpload 7',
      'cancelUpload 9',
      'waitForSyncQueueIdle 5000',
    ])
  })

  it.each([
    ['nothing moved', { unsyncedItems: 0, recoveryFolder: null }],
    ['an older native side answering null', null],
    ['a count without a folder', { unsyncedItems: 3, recoveryFolder: '' }],
  ])('reports no recovery for %s', async (_what, answer) => {
    invoke.mockResolvedValue(answer)
    await expect(teardownSync()).resolves.toEqual({ unsyncedItems: 0, recoveryFolder: null })
  })

  it.each([
    ['was running', true, ['startSyncTrigger', 'triggerImmediateSync']],
    ['was not running', false, []],
  ])(
    'a failed uninstall keeps the table, lets actions run again, restarts the trigger when it %s, and is passed on',
    async (_what, running, restart) => {
      trigger.active = running
      invoke.mockImplementation(async (name: string) => {
        steps.push(name)
        if (name === 'cmd_uninstall_sync') throw 'CBFS Sync error: busy'
      })
      try {
        await expect(teardownSync()).rejects.toBe('CBFS Sync error: busy')
      } finally {
        trigger.active = false
      }
      expect(steps.slice(steps.indexOf('cmd_uninstall_sync'))).toEqual(['cmd_uninstall_sync', 'resumeDroppedChanges', ...restart])
    },
  )
})

describe('countUnsyncedFiles', () => {
  it('counts the files not yet on the server below every data room', async () => {
    await expect(countUnsyncedFiles()).resolves.toBe(2)
  })
})
