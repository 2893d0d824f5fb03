import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { loadRemoteEngine, type RemoteEngine } from './testing/remoteFixture'
import { file } from './testing/listingFixture'

let engine: RemoteEngine

beforeEach(async () => {
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  engine = await loadRemoteEngine()
  engine.seed([
    { id: 'r1', name: 'reports', type: 'dataroom' },
    { id: 'r2', name: 'Reports', type: 'dataroom', displayName: 'Reports_1' },
    { id: 'A', name: 'A', type: 'folder', parent: 'r1' },
    { id: 'B', name: 'B', type: 'folder', parent: 'r1' },
    { id: 'f', name: 'f.txt', parent: 'A' },
  ])
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

function callbacks() {
  const onError = vi.fn(async (_error: { nodeId: string; reason: string }) => {})
  const onSuccess = vi.fn(async () => {})
  return { onError, onSuccess }
}

const reasons = (fn: ReturnType<typeof callbacks>['onError']) => fn.mock.calls.map(([e]) => e.reason)

describe('DELETE_R2L', () => {
  it.each([
    ['a temporary node', 'TEMP_x', false, 'Cannot delete temporary node'],
    ['a row not marked as removed on the server', 'f', false, 'Node is not marked as remotely deleted'],
    ['a native deletion that fails', 'f', true, 'Unknown error while deleting content'],
  ])('%s: nothing is deleted, the reason goes to onError and the row stays', async (_what, id, mark, reason) => {
    if (mark) engine.db.exec(`UPDATE node SET remote_deleted = 1 WHERE id = '${id}'`)
    const deleteFn = vi.fn(() => Promise.reject('Operation error: Failed to delete file: denied'))
    const { onError, onSuccess } = callbacks()
    await engine.sync.deleteR2LHandler(engine.sync.deleteR2LAction(id, onError, onSuccess, deleteFn))
    expect(reasons(onError)).toEqual([reason])
    expect(onSuccess).not.toHaveBeenCalled()
    expect(deleteFn).toHaveBeenCalledTimes(mark ? 1 : 0)
    if (id === 'f') expect(engine.row('f')).toMatchObject({ remote_deleted: mark ? 1 : 0 })
  })

  it('a folder goes from disk and takes its rows along', async () => {
    engine.db.exec(`UPDATE node SET remote_deleted = 1 WHERE id = 'A'`)
    const deleteFn = vi.fn(async () => {})
    const { onError, onSuccess } = callbacks()
    await engine.sync.deleteR2LHandler(engine.sync.deleteR2LAction('A', onError, onSuccess, deleteFn))
    expect(deleteFn).toHaveBeenCalledWith('reports/A')
    expect(onSuccess).toHaveBeenCalled()
    expect(engine.row('A')).toBeUndefined()
    expect(engine.row('f')).toBeUndefined()
  })
})

describe('UPDATE_PUBLIC_STATE_R2L', () => {
  it.each([
    ['the folder on disk is updated, then the row', 'A', null, 1, undefined],
    ['a row without a local path is left unchanged', 'missing', null, undefined, 'Node path not found'],
    ['a failing native step keeps the old flag', 'A', 'Operation error: no kit', 0, 'Operation error: no kit'],
  ])('%s', async (_what, id, failure, flag, reason) => {
    const update = vi.fn(async () => {
      if (failure) throw new Error(failure)
    })
    const { onError, onSuccess } = callbacks()
    await engine.sync.updatePublicStateR2LHandler(engine.sync.updatePublicStateR2LAction(id, true, onError, onSuccess, update))
    expect(reasons(onError)).toEqual(reason ? [reason] : [])
    if (flag !== undefined) expect(engine.row(id)!.is_public).toBe(flag)
  })
})

describe('MOVE_R2L', () => {
  it('a row marked as removed on the server is refused without touching the disk', async () => {
    engine.db.exec(`UPDATE node SET remote_deleted = 1 WHERE id = 'f'`)
    const moveFn = vi.fn(async () => {})
    const { onError } = callbacks()
    await engine.sync.moveR2LHandler(engine.sync.moveR2LAction('f', 'B', onError, async () => {}, moveFn))
    expect(reasons(onError)).toEqual(['Cannot move a node marked as remotely deleted'])
    expect(moveFn).not.toHaveBeenCalled()
  })

  it('a row already at its target path succeeds without a native call', async () => {
    const moveFn = vi.fn(async () => {})
    const { onError, onSuccess } = callbacks()
    await engine.sync.moveR2LHandler(engine.sync.moveR2LAction('f', 'A', onError, onSuccess, moveFn))
    expect(onSuccess).toHaveBeenCalled()
    expect(moveFn).not.toHaveBeenCalled()
  })

  it('a row without remote_name moves under its display name; a missing destination fails', async () => {
    engine.db.exec(`UPDATE node SET remote_name = NULL WHERE id = 'f'`)
    const moveFn = vi.fn(async () => {})
    const { onError, onSuccess } = callbacks()
    await engine.sync.moveR2LHandler(engine.sync.moveR2LAction('f', 'B', onError, onSuccess, moveFn))
    expect(moveFn).toHaveBeenCalledWith('reports/A/f.txt', 'reports/B/f.txt', 'file')
    expect(engine.row('f')).toMatchObject({ local_parent_id: 'B', remote_parent_id: 'B' })
    await engine.sync.moveR2LHandler(engine.sync.moveR2LAction('f', 'nowhere', onError, onSuccess, moveFn))
    expect(reasons(onError)).toEqual(['Destination parent not found in database'])
  })
})

describe('RENAME_R2L', () => {
  it('a data room whose name is still taken keeps its suffixed name; once free it gets the plain one', async () => {
    const renameFn = vi.fn(async () => {})
    const { onError, onSuccess } = callbacks()
    await engine.sync.renameR2LHandler(engine.sync.renameR2LAction('r2', onError, onSuccess, renameFn))
    expect(renameFn).not.toHaveBeenCalled()
    expect(onSuccess).toHaveBeenCalledTimes(1)
    engine.db.exec(`DELETE FROM node WHERE id = 'r1'`)
    await engine.sync.renameR2LHandler(engine.sync.renameR2LAction('r2', onError, onSuccess, renameFn))
    expect(renameFn).toHaveBeenCalledWith('Reports_1', 'Reports', 'folder')
    expect(engine.row('r2')).toMatchObject({ displayName: 'Reports', local_name: 'Reports' })
  })

  it('a native failure leaves the row and is not rolled back', async () => {
    engine.db.exec(`UPDATE node SET remote_name = 'g.txt' WHERE id = 'f'`)
    const renameFn = vi.fn(() => Promise.reject('Operation error: Failed to rename file: busy'))
    const { onError, onSuccess } = callbacks()
    await engine.sync.renameR2LHandler(engine.sync.renameR2LAction('f', onError, onSuccess, renameFn))
    expect(reasons(onError)).toEqual(['Operation error: Failed to rename file: busy'])
    expect(renameFn).toHaveBeenCalledTimes(1)
    expect(engine.row('f')!.displayName).toBe('f.txt')
  })

  it('a table update that fails after the rename on disk renames the item back', async () => {
    engine.db.exec(`UPDATE node SET remote_name = 'g.txt' WHERE id = 'f'`)
    engine.db.facility.failWhen((query) => query.startsWith('UPDATE node SET displayName'))
    const renameFn = vi.fn(async () => {})
    const { onError, onSuccess } = callbacks()
    await engine.sync.renameR2LHandler(engine.sync.renameR2LAction('f', onError, onSuccess, renameFn))
    expect(onError).toHaveBeenCalledTimes(1)
    expect(renameFn.mock.calls).toEqual([
      ['reports/A/f.txt', 'g.txt', 'file'],
      ['reports/A/g.txt', 'f.txt', 'file'],
    ])
  })
})

describe('CREATE_R2L', () => {
  function insert(id: string, type: 'file' | 'folder' | 'dataroom', name: string, parent: string | null, displayName = name) {
    engine.db.exec(
      `INSERT INTO node (id, displayName, type, remote_name, remote_size, remote_mtime, remote_parent_id, local_deleted, remote_deleted, is_public)
       VALUES ('${id}', '${displayName}', '${type}', '${name}', ${type === 'file' ? 0 : 'NULL'}, 1700000000000, ${parent ? `'${parent}'` : 'NULL'}, 0, 0, 0)`,
    )
  }

  it('a name the disk refuses is retried once under a conflict name, with the second notification', async () => {
    insert('n', 'file', 'x.txt', 'A')
    const createFn = vi
      .fn()
      .mockRejectedValueOnce('Operation error: Failed to create file: CBFSSyncError 553648147 (exists)')
      .mockResolvedValueOnce(null)
    const { onError, onSuccess } = callbacks()
    await engine.sync.createR2LHandler(engine.sync.createR2LAction('n', 'file', onError, onSuccess, createFn))
    expect(createFn.mock.calls[0]).toEqual(['reports/A/x.txt', 0, 1_700_000_000_000, 1_700_000_000_000, false])
    expect(createFn.mock.calls[1][0]).toMatch(/^reports\/A\/x \(conflicted copy .*\)\.txt$/)
    expect(onSuccess).toHaveBeenCalled()
    expect(engine.native.callsOf('notification.notify')).toEqual([
      expect.objectContaining({ title: 'File already exists', body: expect.stringContaining('remove or rename the file x.txt manually') }),
    ])
    expect(engine.row('n')).toMatchObject({ local_parent_id: 'A', local_size: 0 })
  })

  describe('soon after the kit started, a file whose name the disk holds for a local file the table does not know', () => {
    const refused = () =>
      vi.fn().mockRejectedValueOnce('Operation error: Failed to create file: CBFSSyncError 553648147 (exists)').mockResolvedValueOnce(null)

    it('is left to the local creation the kit raises again: no conflicted copy, its row goes, the creation finds it', async () => {
      const twins = await import('./serverTwins')
      twins.resetServerTwins()
      twins.noteKitStarted()
      insert('n', 'file', 'x.txt', 'A')
      engine.content.set('A', [file('n', 'x.txt', 0, { parentId: 'A', lastModified: 1_650_000_000_000 })])
      const createFn = refused()
      const { onError, onSuccess } = callbacks()
      await engine.sync.createR2LHandler(engine.sync.createR2LAction('n', 'file', onError, onSuccess, createFn))
      expect(createFn).toHaveBeenCalledTimes(1)
      expect(onSuccess).toHaveBeenCalled()
      expect(engine.row('n')).toBeUndefined()
      expect(engine.native.callsOf('notification.notify')).toEqual([])
      // The modification time is the listing's, not the row's upload time.
      expect(twins.takeServerTwin('A', 'x.txt')).toMatchObject({ id: 'n', size: 0, lastModified: 1_650_000_000_000 })
    })

    it.each([
      ['met a second time', 'again'],
      ['long after the start', 'late'],
      ['with a synced row of that name in the table', 'namesake'],
    ])('%s: a conflicted copy as before', async (_what, variant) => {
      const twins = await import('./serverTwins')
      twins.resetServerTwins()
      twins.noteKitStarted(variant === 'late' ? Date.now() - twins.RAISED_AGAIN_WINDOW_MS - 1 : Date.now())
      engine.content.set('A', [file('n', 'x.txt', 0, { parentId: 'A' })])
      if (variant === 'again') twins.leaveToCreation({ id: 'n', parentId: 'A', name: 'x.txt', size: 0, lastModified: 1, fileVersionSetId: null })
      insert('n', 'file', 'x.txt', 'A')
      if (variant === 'namesake')
        engine.db.exec(`UPDATE node SET displayName = 'x.txt', local_name = 'x.txt', remote_name = 'x.txt' WHERE id = 'f'`)
      // With the name taken in the table, the copy is made under its conflict name at once.
      const createFn = variant === 'namesake' ? vi.fn().mockResolvedValue(null) : refused()
      const { onError, onSuccess } = callbacks()
      await engine.sync.createR2LHandler(engine.sync.createR2LAction('n', 'file', onError, onSuccess, createFn))
      expect(createFn.mock.calls.at(-1)?.[0]).toMatch(/^reports\/A\/x \(conflicted copy .*\)\.txt$/)
      expect(engine.row('n')).toMatchObject({ local_parent_id: 'A' })
    })
  })

  it.each([
    ['a row of another type', 'folder', 'Node is not a file! nodeId=n type=folder'],
    ['a native failure', 'file', 'Operation error: no kit'],
  ])('%s fails, reports and deletes the row so the next pass retries', async (_what, type, reason) => {
    insert('n', type as 'file', 'x', 'A')
    const createFn = vi.fn(() => Promise.reject('Operation error: no kit'))
    const { onError, onSuccess } = callbacks()
    await engine.sync.createR2LHandler(engine.sync.createR2LAction('n', 'file', onError, onSuccess, createFn))
    expect(reasons(onError)).toEqual([reason])
    expect(engine.row('n')).toBeUndefined()
  })

  it('a data room with a collision-free display name is created under it', async () => {
    insert('r3', 'dataroom', 'Reports', null, 'Reports_2')
    const createFn = vi.fn(async () => {})
    const { onError, onSuccess } = callbacks()
    await engine.sync.createR2LHandler(engine.sync.createR2LAction('r3', 'dataroom', onError, onSuccess, createFn))
    expect(createFn).toHaveBeenCalledWith('Reports_2', 0, 1_700_000_000_000, 1_700_000_000_000, false)
    expect(engine.row('r3')).toMatchObject({ local_name: 'Reports_2' })
  })
})
