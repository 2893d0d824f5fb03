import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetDatabaseManager } from '../nodedb/testing'
import { deferred } from '../sync/testing/harness'
import { FOLDER_ID, ROOM_ID, loadUploadEngine, until, type UploadEngine } from './testing'

const OPERATION_ERROR = 0x21000030
const OPERATION_DENIED = 0x21000006
const META_INVALID = 0x21000011
const NOT_FOUND = 0x21000012
const SUPERSEDED = 'client.upload.superseded.by.newer.local.change'

let e: UploadEngine
const store = () => e.transfer.useUploadsStore()

beforeEach(async () => {
  e = await loadUploadEngine()
  for (const level of ['error', 'warn', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  resetDatabaseManager()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

describe('events that end before an upload', () => {
  it('a file created directly in the root is refused with OperationDenied and the user is told its name', async () => {
    const before = e.db.rows()
    e.emitFileEvent('create_file', '7', '/report.pdf', 5)
    expect(await e.waitFinalized('7')).toBe(OPERATION_DENIED)
    expect(e.server.notifications).toEqual([expect.stringContaining('"report.pdf"')])
    expect(e.db.rows()).toEqual(before)
    expect(store().sortedUploads).toEqual([])
  })

  it.each([
    ['a changed file directly in the root', 'update_file', '/report.pdf', { size: 5, last_modified: 1 }, OPERATION_ERROR],
    ['a file whose folder has no row', 'create_file', '/Room A/nowhere/new.txt', { size: 5, last_modified: 1 }, NOT_FOUND],
    ['an event without metadata', 'create_file', '/Room A/folder/new.txt', undefined, META_INVALID],
  ])('%s fails its task with its code', async (_, type, path, fileMetaData, code) => {
    e.native.emitFileSystemEvent({ taskid: '7', path, type, fileMetaData })
    expect(await e.waitFinalized('7')).toBe(code)
    expect(e.db.rows(`id LIKE 'TEMP_%'`)).toEqual([])
  })
})

describe('a creation raised again after a kill, whose server twin the start\'s pass left to it', () => {
  const TWIN = '33333333-3333-4333-8333-333333333333'
  it.each([
    ['the same size and modification time: it is that file, nothing is sent again', 5, 1_700_000_000_000, true],
    ['another size: another file, uploaded as its own', 6, 1_700_000_000_000, false],
    ['another modification time: another file, uploaded as its own', 5, 1_600_000_000_000, false],
  ])('%s', async (_what, size, lastModified, same) => {
    const twins = await import('../sync/serverTwins')
    twins.resetServerTwins()
    twins.noteKitStarted()
    const twin = { id: TWIN, parentId: FOLDER_ID, name: 'answered.txt', size, lastModified, fileVersionSetId: 'set-1' }
    expect(twins.leaveToCreation(twin)).toBe(true)
    e.emitFileEvent('create_file', '7', '/Room A/folder/answered.txt', 5)
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.server.registrations.map((r) => r.input.name)).toEqual(same ? [] : ['answered.txt'])
    if (same) {
      expect(e.db.rows(`id LIKE 'TEMP_%'`)).toEqual([])
      expect(e.db.rows(`id = '${TWIN}'`)).toEqual([
        expect.objectContaining({ local_name: 'answered.txt', remote_name: 'answered.txt', local_parent_id: FOLDER_ID, remote_parent_id: FOLDER_ID, remote_size: 5 }),
      ])
    } else {
      expect(e.db.rows(`id = '${TWIN}'`)).toEqual([])
    }
    // Taken once: a later creation at that name is a new file.
    expect(twins.takeServerTwin(FOLDER_ID, 'answered.txt')).toBeNull()
  })
})

describe('a new or changed file', () => {
  it('gets a temporary row under its folder, a queued row and one KEEP_BOTH action', async () => {
    const gate = deferred()
    e.native.uploadBehaviour = async () => {
      await gate.promise
      return { status: 'committed' }
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => e.db.rows(`id LIKE 'TEMP_%'`).length === 1)
    const [temp] = e.db.rows(`id LIKE 'TEMP_%'`)
    expect(temp).toMatchObject({ displayName: 'new.txt', local_name: 'new.txt', local_size: 5, local_parent_id: FOLDER_ID, remote_name: null, type: 'file' })
    expect(store().getUpload('7')).toMatchObject({ nodeId: temp.id, fileName: 'new.txt', fileSize: 5, parentId: FOLDER_ID, attempt: 1 })
    await until(() => e.server.registrations.length === 1)
    expect(e.server.registrations[0].input.uploadStrategy).toBe('KEEP_BOTH')
    gate.resolve()
    expect(await e.waitFinalized('7')).toBeUndefined()
  })

  it('a changed file gets a second row of its name and a VERSIONING upload', async () => {
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
               VALUES ('22222222-2222-4222-8222-222222222222', 'report.txt', 'file', 'report.txt', 'report.txt', '${FOLDER_ID}', '${FOLDER_ID}', 1, 1)`)
    e.emitFileEvent('update_file', '7', '/Room A/folder/report.txt', 5)
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.server.registrations[0].input.uploadStrategy).toBe('VERSIONING')
  })

  it('whose task the kit gives up before its upload is listed is never sent nor answered, and logs no error', async () => {
    e.emitFileEvent('create_file', '7', '/Room A/folder/gone.txt', 5)
    e.native.emitFileSystemEvent({ taskid: '7', path: '/Room A/folder/gone.txt', type: 'cancel_task' })
    e.emitFileEvent('create_file', '8', '/Room A/folder/kept.txt', 1)
    expect(await e.waitFinalized('8')).toBeUndefined()
    await until(() => store().getUpload('7')?.status === 'cancelled', 'the upload cancelled')
    expect(e.server.registrations.map((r) => r.input.name)).toEqual(['kept.txt'])
    expect(e.finalizedOf('7')).toEqual([])
    // The test page has no analytics client; nothing else may be an error.
    const errors = vi.mocked(console.error).mock.calls.map(([line]) => String(line)).filter((line) => !line.includes('Analytics tracking'))
    expect(errors).toEqual([])
  })
})

describe('new content raised before a move the page puts back', () => {
  const FILE_ID = '22222222-2222-4222-8222-222222222222'
  const OTHER_ROOM = '00000000-0000-4000-8000-0000000000c1'
  const OTHER_FOLDER = '00000000-0000-4000-8000-0000000000c2'

  beforeEach(() => {
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_mtime, remote_mtime)
               VALUES ('${OTHER_ROOM}', 'Room B', 'dataroom', 'Room B', 'Room B', 1, 1)`)
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
               VALUES ('${OTHER_FOLDER}', 'plan', 'folder', 'plan', 'plan', '${OTHER_ROOM}', '${OTHER_ROOM}', 1, 1)`)
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
               VALUES ('${FILE_ID}', 'report.txt', 'file', 'report.txt', 'report.txt', '${FOLDER_ID}', '${FOLDER_ID}', 1, 1)`)
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
               VALUES ('33333333-3333-4333-8333-333333333333', 'sub', 'folder', 'sub', 'sub', '${FOLDER_ID}', '${FOLDER_ID}', 1, 1)`)
  })

  // The kit released the held change after the move (at the place the user moved the file to);
  // the page refuses the move between rooms and moves the file back before it handles the change.
  it.each([
    { what: 'a file moved into another room', moved: ['/Room A/folder/report.txt', '/Room B/plan/report.txt', 'file'], changed: '/Room B/plan/report.txt', parent: FOLDER_ID, name: 'report.txt' },
    { what: 'a file below a folder moved into another room', moved: ['/Room A/folder/sub', '/Room B/plan/sub', 'folder'], changed: '/Room B/plan/sub/report.txt', parent: '33333333-3333-4333-8333-333333333333', name: 'report.txt' },
  ])('$what: the content goes up at the place it went back to, nothing new in the other room', async ({ moved, changed, parent, name }) => {
    if (parent !== FOLDER_ID)
      e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
                 VALUES ('44444444-4444-4444-8444-444444444444', 'report.txt', 'file', 'report.txt', 'report.txt', '${parent}', '${parent}', 1, 1)`)
    const [path, newPath, itemType] = moved
    e.native.emitFileSystemEvent({ taskid: '41', path, newPath, itemType, type: 'move_item' })
    e.emitFileEvent('update_file', '33', changed, 374)
    expect(await e.waitFinalized('33')).toBeUndefined()
    expect(e.native.callsOf('cmd_move_item')).toEqual([{ oldPath: newPath, newPath: path, itemType }])
    expect(e.server.registrations.map((r) => [r.input.parentId, r.input.name, r.input.uploadStrategy])).toEqual([[parent, name, 'VERSIONING']])
    expect(e.db.rows(`local_parent_id = '${OTHER_FOLDER}'`)).toEqual([])
  })

  it('a file the user creates at the refused place afterwards keeps its own changes there', async () => {
    e.native.emitFileSystemEvent({ taskid: '41', path: '/Room A/folder/report.txt', newPath: '/Room B/plan/report.txt', itemType: 'file', type: 'move_item' })
    await until(() => e.native.callsOf('cmd_move_item').length === 1, 'the put-back')
    e.emitFileEvent('create_file', '50', '/Room B/plan/report.txt', 5)
    expect(await e.waitFinalized('50')).toBeUndefined()
    e.emitFileEvent('update_file', '51', '/Room B/plan/report.txt', 6)
    expect(await e.waitFinalized('51')).toBeUndefined()
    expect(e.server.registrations.map((r) => [r.input.parentId, r.input.uploadStrategy])).toEqual([
      [OTHER_FOLDER, 'KEEP_BOTH'],
      [OTHER_FOLDER, 'VERSIONING'],
    ])
  })
})

describe('the table work of one upload', () => {
  const statements = () =>
    e.db.facility.calls.filter((c) => c.operation === 'execute' || c.operation === 'select').map((c) => c.query ?? '')

  it.each([
    ['a new file', 'create_file', 'fresh.txt', 'KEEP_BOTH'],
    ['a changed file', 'update_file', 'report.txt', 'VERSIONING'],
  ])('%s: one statement records it at the event, one query reads what its registration needs', async (_, type, name, strategy) => {
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
               VALUES ('22222222-2222-4222-8222-222222222222', 'report.txt', 'file', 'report.txt', 'report.txt', '${FOLDER_ID}', '${FOLDER_ID}', 1, 1)`)
    const gate = deferred()
    e.native.uploadBehaviour = async () => {
      await gate.promise
      return { status: 'committed' }
    }
    e.db.facility.resetCalls()
    e.emitFileEvent(type as 'create_file' | 'update_file', '7', `/Room A/folder/${name}`, 5)
    await until(() => e.server.registrations.length === 1)
    const [recorded, ...beforeRegistration] = statements()
    expect(recorded).toMatch(/^INSERT INTO node .* RETURNING /s)
    expect(beforeRegistration).toHaveLength(1)
    expect(beforeRegistration[0]).not.toMatch(/INSERT|UPDATE|DELETE/)
    expect(e.server.registrations[0].input).toMatchObject({ uploadStrategy: strategy, name, parentId: FOLDER_ID })
    gate.resolve()
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.db.rows(`id LIKE 'TEMP_%'`)).toEqual([])
  })

  it('a file renamed and moved before its registration is registered under its new name and folder', async () => {
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, local_parent_id, remote_name, remote_parent_id)
               VALUES ('33333333-3333-4333-8333-333333333333', 'other', 'folder', 'other', '${ROOM_ID}', 'other', '${ROOM_ID}'),
                      ('44444444-4444-4444-8444-444444444444', 'renamed.txt', 'file', 'renamed.txt', '33333333-3333-4333-8333-333333333333', 'renamed.txt', '33333333-3333-4333-8333-333333333333')`)
    const gate = deferred()
    e.native.uploadBehaviour = async () => {
      await gate.promise
      return { status: 'committed' }
    }
    // Running uploads hold the lane while the next file's row is renamed and moved.
    const busy = await e.fillUploadLane()
    e.emitFileEvent('create_file', '7', '/Room A/folder/draft.txt', 5)
    await until(() => e.db.rows(`displayName = 'draft.txt'`).length === 1)
    const [draft] = e.db.rows(`displayName = 'draft.txt'`)
    e.db.exec(`UPDATE node SET displayName = 'renamed.txt', local_name = 'renamed.txt', local_parent_id = '33333333-3333-4333-8333-333333333333' WHERE id = '${draft.id}'`)
    gate.resolve()
    await until(() => e.server.registrations.length === busy.length + 1)
    // Named as a file already there: a new version of it.
    expect(e.server.registrations[busy.length].input).toMatchObject({
      name: 'renamed.txt',
      parentId: '33333333-3333-4333-8333-333333333333',
      uploadStrategy: 'VERSIONING',
    })
    expect(await e.waitFinalized('7')).toBeUndefined()
  })
})

describe('a newer change of the same file', () => {
  it.each(['queued', 'uploading'] as const)('supersedes the older %s upload; the newer content is uploaded', async (older) => {
    const gate = deferred()
    e.native.uploadBehaviour = async (command, args) => {
      if (command === 'cmd_upload_part_v2' && args.taskId === '5') return e.native.untilUploadCancelled('5')
      if (command === 'cmd_upload_part_v2') await gate.promise
      return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    }
    if (older === 'queued') {
      // Other uploads hold the lane, so the older one waits.
      await e.fillUploadLane()
    }
    e.emitFileEvent('create_file', '5', '/Room A/folder/doc.txt', 5)
    await until(() => store().getUpload('5')?.status === older)
    e.emitFileEvent('update_file', '6', '/Room A/folder/doc.txt', 7)
    await until(() => store().getUpload('5')?.status === 'failed')
    expect(store().getUpload('5')).toMatchObject({ status: 'failed', errorCode: SUPERSEDED, error: 'superseded by a newer local change' })
    // The kit lets the open creation decide whether the new file is in sync: it waits for the change's outcome.
    expect(e.finalizedOf('5')).toEqual([])
    gate.resolve()
    expect(await e.waitFinalized('6')).toBeUndefined()
    expect(await e.waitFinalized('5')).toBeUndefined()
    expect(e.server.registrations.filter((r) => r.input.name === 'doc.txt').map((r) => r.input.contentSize)).toEqual(
      older === 'uploading' ? [5, 7] : [7],
    )
    expect(e.finalizedOf('5')).toHaveLength(1)
    // Being replaced is the normal course: told at info level, never as an error.
    const lines = (level: 'error' | 'info') => vi.mocked(console[level]).mock.calls.map(([line]) => String(line))
    expect(lines('error').filter((line) => line.includes('Upload failed'))).toEqual([])
    expect(lines('info')).toContain(`[uploadStore] Upload failed (id=5): superseded by a newer local change (code=${SUPERSEDED})`)
  })

  it.each([
    { end: 'fails', own: [OPERATION_ERROR] },
    { end: 'is cancelled by the kit', own: [] },
  ])('the creation it superseded is failed too when the newer upload $end', async ({ end, own }) => {
    e.native.uploadBehaviour = async (command, args) => {
      if (command === 'cmd_upload_part_v2' && args.taskId === '5') return e.native.untilUploadCancelled('5')
      if (command === 'cmd_upload_part_v2' && end === 'fails') return { status: 'rejected', httpStatus: 400 }
      if (command === 'cmd_upload_part_v2') return e.native.untilUploadCancelled('6')
      return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    }
    e.emitFileEvent('create_file', '5', '/Room A/folder/doc.txt', 5)
    await until(() => store().getUpload('5')?.status === 'uploading')
    e.emitFileEvent('update_file', '6', '/Room A/folder/doc.txt', 7)
    if (end !== 'fails') {
      await until(() => store().getUpload('6')?.status === 'uploading')
      e.native.emitFileSystemEvent({ taskid: '6', path: '/Room A/folder/doc.txt', type: 'cancel_task' })
    }
    expect(await e.waitFinalized('5')).toBe(OPERATION_ERROR)
    expect(e.finalizedOf('5')).toHaveLength(1)
    expect(e.finalizedOf('6')).toEqual(own)
  })

  it('a synced file changed while its new version uploads: the newest version replaces every other row, and nothing shows as failed', async () => {
    const synced = '22222222-2222-4222-8222-222222222222'
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
               VALUES ('${synced}', 'doc.txt', 'file', 'doc.txt', 'doc.txt', '${FOLDER_ID}', '${FOLDER_ID}', 1, 1)`)
    e.native.uploadBehaviour = async (command, args) => {
      if (command === 'cmd_upload_part_v2' && args.taskId === '5') return e.native.untilUploadCancelled('5')
      return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    }
    e.emitFileEvent('update_file', '5', '/Room A/folder/doc.txt', 5)
    await until(() => store().getUpload('5')?.status === 'uploading')
    e.emitFileEvent('update_file', '6', '/Room A/folder/doc.txt', 7)
    expect(await e.waitFinalized('6')).toBeUndefined()
    expect(store().getUpload('6')?.status).toBe('completed')
    const newest = e.server.registrations.at(-1)!.fileId
    expect(e.db.rows(`displayName = 'doc.txt'`).map((r) => r.id)).toEqual([newest])
    expect(store().failedUploads).toEqual([])
  })

  it('a pass that finds the previous version gone from the server while the new one uploads does not upload the file again', async () => {
    const synced = '33333333-3333-4333-8333-333333333333'
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
               VALUES ('${synced}', 'doc.txt', 'file', 'doc.txt', 'doc.txt', '${FOLDER_ID}', '${FOLDER_ID}', 1, 1)`)
    const gate = deferred()
    e.native.uploadBehaviour = async (command) => {
      if (command === 'cmd_upload_part_v2') await gate.promise
      return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    }
    e.emitFileEvent('update_file', '5', '/Room A/folder/doc.txt', 5)
    await until(() => store().getUpload('5')?.status === 'uploading')
    await e.transfer.uploadAgain(e.db.rows(`id = '${synced}'`)[0] as never)
    expect(e.native.callsOf('cmd_mark_file_unsynced')).toEqual([])
    gate.resolve()
    expect(await e.waitFinalized('5')).toBeUndefined()
    expect(e.db.rows(`displayName = 'doc.txt'`).map((r) => r.id)).toEqual([e.server.registrations.at(-1)!.fileId])
  })

  it('a pass that finds a previous version left beside the promoted new one removes its row instead of uploading it again', async () => {
    const old = '44444444-4444-4444-8444-444444444444'
    const newer = '55555555-5555-4555-8555-555555555555'
    for (const id of [old, newer])
      e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
                 VALUES ('${id}', 'doc.txt', 'file', 'doc.txt', 'doc.txt', '${FOLDER_ID}', '${FOLDER_ID}', 1, 1)`)
    await e.transfer.uploadAgain(e.db.rows(`id = '${old}'`)[0] as never)
    expect(e.native.callsOf('cmd_mark_file_unsynced')).toEqual([])
    expect(e.db.rows(`displayName = 'doc.txt'`).map((r) => r.id)).toEqual([newer])
  })

  it('leaves an older upload alone that is already finalizing itself', async () => {
    const gate = deferred()
    e.native.uploadBehaviour = async (command, args) => {
      if (command === 'cmd_complete_upload_v2' && args.taskId === '5') await gate.promise
      return { status: 'committed' }
    }
    e.emitFileEvent('create_file', '5', '/Room A/folder/doc.txt', 5)
    await until(() => e.native.callsOf('cmd_complete_upload_v2').length === 1)
    e.transfer.markUploadFinalizing('5')
    e.emitFileEvent('update_file', '6', '/Room A/folder/doc.txt', 7)
    await until(() => store().getUpload('6') !== undefined)
    gate.resolve()
    expect(await e.waitFinalized('5')).toBeUndefined()
    expect(await e.waitFinalized('6')).toBeUndefined()
  })
})

describe('the notice for a public data room', () => {
  function makePublic() {
    e.db.exec(`UPDATE node SET is_public = 1 WHERE id IN ('${ROOM_ID}', '${FOLDER_ID}')`)
  }

  it('is shown with the first upload only', async () => {
    makePublic()
    e.emitFileEvent('create_file', '7', '/Room A/folder/a.txt', 5)
    await e.waitFinalized('7')
    e.emitFileEvent('create_file', '8', '/Room A/folder/b.txt', 5)
    await e.waitFinalized('8')
    await until(() => e.server.notifications.length > 0)
    expect(e.server.notifications).toEqual([expect.stringContaining('"Room A"')])
  })

  it('is tried again when notifications were not permitted', async () => {
    makePublic()
    e.server.notificationsAllowed = false
    e.emitFileEvent('create_file', '7', '/Room A/folder/a.txt', 5)
    await e.waitFinalized('7')
    await until(() => e.db.rows(`id = '${ROOM_ID}'`)[0].public_upload_notice_shown === 0 && vi.mocked(console.warn).mock.calls.some((c) => String(c[0]).includes('releasing the claim')))
    e.server.notificationsAllowed = true
    e.emitFileEvent('create_file', '8', '/Room A/folder/b.txt', 5)
    await e.waitFinalized('8')
    await until(() => e.server.notifications.length === 1)
  })

  it('is not shown for a folder that is not public itself', async () => {
    e.db.exec(`UPDATE node SET is_public = 1 WHERE id = '${ROOM_ID}'`)
    e.emitFileEvent('create_file', '7', '/Room A/folder/a.txt', 5)
    await e.waitFinalized('7')
    expect(e.server.notifications).toEqual([])
  })
})

describe('a change the table refuses to record', () => {
  const FULL = 'error returned from database: (code: 13) database or disk is full'
  const refuseRows = () => e.db.facility.failWhen((query) => query.startsWith('INSERT INTO node (id, displayName, type, local_name, local_size'), FULL)
  const kept = () => vi.mocked(console.warn).mock.calls.filter(([line]) => String(line).includes('[heldChanges] Keeping')).length
  const registered = () => e.server.registrations.map((r) => r.input.name).sort()

  it('keeps its task open and is sent once a write goes through; the user is told once', async () => {
    const lift = refuseRows()
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    e.emitFileEvent('update_file', '8', '/Room A/folder/old.txt', 3)
    await until(() => kept() === 2, 'both kept')
    await until(() => e.server.notifications.length === 1, 'the notice')
    expect(e.server.notifications[0]).toMatch(/disk is full/)
    expect(e.native.finalized).toEqual([])
    expect(e.db.rows(`id LIKE 'TEMP_%'`)).toEqual([])

    lift()
    // Any change recorded now takes the kept ones up with it.
    e.emitFileEvent('create_file', '9', '/Room A/folder/later.txt', 1)
    for (const task of ['7', '8', '9']) expect(await e.waitFinalized(task)).toBeUndefined()
    expect(registered()).toEqual(['later.txt', 'new.txt', 'old.txt'])
    expect(e.server.notifications).toHaveLength(1)
  })

  it('is taken up by the write probe once the database takes writes again, with nothing else written', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      const { WRITE_PROBE_INTERVAL_MS } = await import('../sync/heldChanges')
      const probes = () => e.db.facility.calls.filter((c) => c.query?.startsWith('UPDATE node SET displayName = displayName')).length
      const lift = e.db.facility.failWhen(
        (query) =>
          query.startsWith('INSERT INTO node (id, displayName, type, local_name, local_size') ||
          query.startsWith('UPDATE node SET displayName = displayName'),
        FULL,
      )
      e.emitFileEvent('update_file', '7', '/Room A/folder/old.txt', 3)
      await until(() => kept() === 1, 'kept')
      // Still full: the probe is refused and the change stays kept, its task open.
      vi.advanceTimersByTime(WRITE_PROBE_INTERVAL_MS)
      await until(() => probes() === 1, 'the first probe')
      expect(kept()).toBe(1)
      expect(e.native.finalized).toEqual([])
      lift()
      vi.advanceTimersByTime(WRITE_PROBE_INTERVAL_MS)
      expect(await e.waitFinalized('7')).toBeUndefined()
      expect(registered()).toEqual(['old.txt'])
      // Every kept change went: the probe stops.
      const after = probes()
      vi.advanceTimersByTime(3 * WRITE_PROBE_INTERVAL_MS)
      expect(probes()).toBe(after)
    } finally {
      vi.useRealTimers()
    }
  })

  it('a disk that fills again soon after every kept change went is not told again; ten minutes later it is', async () => {
    const { NOTICE_REPEAT_MS } = await import('../sync/heldChanges')
    const refusedOnce = async (task: string, name: string, keptBefore: number) => {
      const lift = refuseRows()
      e.emitFileEvent('create_file', task, `/Room A/folder/${name}`, 5)
      await until(() => kept() === keptBefore + 1, `${name} kept`)
      lift()
      const next = String(Number(task) + 10)
      e.emitFileEvent('create_file', next, `/Room A/folder/next-${name}`, 1)
      for (const id of [task, next]) expect(await e.waitFinalized(id)).toBeUndefined()
    }
    await refusedOnce('7', 'one.txt', 0)
    await refusedOnce('8', 'two.txt', 1)
    expect(e.server.notifications).toHaveLength(1)
    const now = Date.now()
    vi.spyOn(Date, 'now').mockReturnValue(now + NOTICE_REPEAT_MS + 1)
    await refusedOnce('9', 'three.txt', 2)
    expect(e.server.notifications).toHaveLength(2)
  })

  it.each([
    {
      what: 'a newer event for the same file replaces it',
      then: () => e.emitFileEvent('update_file', '8', '/Room A/folder/new.txt', 6),
      first: OPERATION_ERROR,
      names: ['new.txt'],
    },
    {
      what: 'a task the kit gave up is dropped',
      then: () => {
        e.native.emitFileSystemEvent({ taskid: '7', path: '/Room A/folder/new.txt', type: 'cancel_task' })
        e.emitFileEvent('create_file', '8', '/Room A/folder/other.txt', 1)
      },
      first: 'never',
      names: ['other.txt'],
    },
  ])('$what', async ({ then, first, names }) => {
    const lift = refuseRows()
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => kept() === 1, 'kept')
    lift()
    then()
    expect(await e.waitFinalized('8')).toBeUndefined()
    if (first === 'never') expect(e.finalizedOf('7')).toEqual([])
    else expect(e.finalizedOf('7')).toEqual([first])
    expect(registered()).toEqual(names)
    // One row for what went up, none left over.
    expect(e.db.rows(`type = 'file'`).map((r) => r.displayName)).toEqual(names)
  })
})
