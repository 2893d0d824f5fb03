import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetDatabaseManager } from '../nodedb/testing'
import { NativeFailure } from '../sync/testing/fakeNative'
import { FOLDER_ID, PART_SIZE, ROOM_ID, loadUploadEngine, until, type UploadEngine } from './testing'
import type { NodeRecord } from '../nodedb'

const OPERATION_ERROR = 0x21000030
const META_INVALID = 0x21000011

let e: UploadEngine

/** The committed content is the new version, with its own id; the old one is gone from the server. */
function replaceOnCommit(oldId: string): void {
  e.native.uploadBehaviour = (command) => {
    if (command === 'cmd_complete_upload_v2') {
      e.server.files.delete(oldId)
      e.server.files.set(e.server.registrations[0].fileId, 'ACCESSIBLE')
    }
    return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
  }
}

async function setFlags(flags: Record<string, unknown> | null) {
  const { useReleaseFlagsStore } = await import('../config/releaseFlags')
  useReleaseFlagsStore().flags = flags
}

async function setConnection(status: 'unknown' | 'connected' | 'disconnected') {
  const { useConnectionStore } = await import('../config/connection')
  useConnectionStore().status = status
}

const row = (taskId: string) => e.transfer.useUploadsStore().getUpload(taskId)

/** Part 2 fails with a lost connection, which drops the connection state, until it is connected again. */
async function losePartTwoWhileDisconnected() {
  const { useConnectionStore } = await import('../config/connection')
  const connection = useConnectionStore()
  e.native.uploadBehaviour = (command, args) => {
    if (command === 'cmd_upload_part_v2' && args.partNumber === 2 && connection.status !== 'connected') {
      connection.status = 'disconnected'
      return { status: 'transient', kind: 'network', message: 'connection refused' }
    }
    return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
  }
  return connection
}
const callsOf = (name: string) => e.native.callsOf(name)

beforeEach(async () => {
  e = await loadUploadEngine()
  for (const level of ['error', 'warn', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  resetDatabaseManager()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

describe('a new file through the multipart road', () => {
  it.each([
    [0, 0],
    [5, 1],
    [3 * PART_SIZE, 3],
    [3 * PART_SIZE + 1, 4],
  ])('a file of %i bytes sends %i parts, completes, takes the server id and answers success', async (size, parts) => {
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', size)
    expect(await e.waitFinalized('7')).toBeUndefined()

    const [registration] = e.server.registrations
    expect(registration.operation).toBe('registerFileV2')
    expect(registration.input).toEqual({
      contentSize: size,
      fileSystemLastModified: 1_700_000_000_000,
      name: 'new.txt',
      parentId: FOLDER_ID,
      uploadStrategy: 'KEEP_BOTH',
      uploadSource: 'UPLOAD',
    })
    const sent = callsOf('cmd_upload_part_v2')
    expect(sent.map((c) => c.partNumber).sort()).toEqual(Array.from({ length: parts }, (_, i) => i + 1))
    expect(sent[0] ?? { uploadPermit: `permit-${registration.fileId}` }).toMatchObject({ uploadPermit: `permit-${registration.fileId}` })
    expect(callsOf('cmd_complete_upload_v2')).toHaveLength(1)
    expect(callsOf('cmd_abort_upload_v2')).toHaveLength(0)
    expect(e.db.rows(`displayName = 'new.txt'`).map((r) => [r.id, r.remote_size, r.remote_parent_id])).toEqual([
      [registration.fileId, size, FOLDER_ID],
    ])
    expect(row('7')).toMatchObject({ status: 'completed', bytesUploaded: size })
  })

  it('uses v2 when the release flags could not be loaded, v1 when the flag is off', async () => {
    await setFlags(null)
    e.emitFileEvent('create_file', '7', '/Room A/folder/a.txt', 5)
    await e.waitFinalized('7')
    await setFlags({ resumable_upload_enabled: false })
    e.emitFileEvent('create_file', '8', '/Room A/folder/b.txt', 5)
    expect(await e.waitFinalized('8')).toBeUndefined()
    expect(e.server.registrations.map((r) => r.operation)).toEqual(['registerFileV2', 'registerFile'])
    expect(callsOf('cmd_upload_registered_file')).toEqual([{ taskId: '8', fileId: e.server.registrations[1].fileId, fileSize: 5 }])
  })

  it('a changed file becomes a new version and the row of the old version goes', async () => {
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
               VALUES ('old-version', 'report.txt', 'file', 'report.txt', 'report.txt', '${FOLDER_ID}', '${FOLDER_ID}', 1, 1)`)
    e.emitFileEvent('create_file', '7', '/Room A/folder/report.txt', 5)
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.server.registrations[0].input.uploadStrategy).toBe('VERSIONING')
    expect(e.db.rows(`displayName = 'report.txt'`).map((r) => r.id)).toEqual([e.server.registrations[0].fileId])
  })
})

describe('an upload the kit cancels once the server made the file', () => {
  it.each([
    { what: 'a new file, its parts committed', v1: false, existing: false, deleted: true },
    { what: 'a new file sent in a single request', v1: true, existing: false, deleted: true },
    { what: 'a new version of a synced file', v1: false, existing: true, deleted: false },
  ])('$what: deleted on the server $deleted', async ({ v1, existing, deleted }) => {
    if (v1) await setFlags({ resumable_upload_enabled: false })
    if (existing)
      e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_mtime, remote_mtime)
                 VALUES ('old-version', 'f.txt', 'file', 'f.txt', 'f.txt', '${FOLDER_ID}', '${FOLDER_ID}', 1, 1)`)
    const last = v1 ? 'cmd_upload_registered_file' : 'cmd_complete_upload_v2'
    e.native.uploadBehaviour = (command) => {
      // The cancellation arrives while the last request is on its way: the server has the file.
      if (command === last) e.native.emitFileSystemEvent({ taskid: '7', path: '/Room A/folder/f.txt', type: 'cancel_task' })
      return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/f.txt', 5)
    await until(() => callsOf(last).length === 1, last)
    const fileId = e.server.registrations[0].fileId
    await until(() => !e.transfer.useUploadsStore().inProgressUploads.some((r) => r.id === '7'), 'the upload ended')
    await new Promise((resolve) => setTimeout(resolve, 50))
    expect(e.server.mutations.filter((m) => m.operation === 'DeleteContents').map((m) => m.variables)).toEqual(deleted ? [{ contentIds: [fileId] }] : [])
    expect(e.db.rows(`id = '${fileId}'`)).toEqual([])
  })
})

describe('refusals', () => {
  it.each([
    ['domain.errors.detected: not.enough.space.left.in.user.storage.quota', 'not.enough.space.left.in.user.storage.quota'],
    ['domain.errors.detected: filename.not.compatible.with.system', 'filename.not.compatible.with.system'],
    ['validation.errors.detected: name', 'validation.errors.detected: name'],
  ])('a registration refused with "%s" fails the row with its code', async (message, code) => {
    e.server.registrationErrors.push(message)
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    expect(await e.waitFinalized('7')).toBe(META_INVALID)
    expect(row('7')).toMatchObject({ status: 'failed', error: 'registration failed', errorCode: code })
    expect(callsOf('cmd_upload_part_v2')).toHaveLength(0)
  })

  it.each([
    ['photo.PNG', ['image/*'], true, true],
    ['report.pdf', ['image/*'], true, false],
    ['README', ['image/*'], true, true],
    ['report.pdf', ['image/*'], false, true],
    ['report.pdf', [], true, true],
    ['notes.txt', ['text/plain; charset=utf-8'], true, true],
  ])('%s with the allow-list %j and virus scanning %s is allowed: %s', async (name, allowed, scanning, passes) => {
    e.server.virusScanning = scanning
    e.server.allowedMimeTypes = allowed
    e.emitFileEvent('create_file', '7', `/Room A/folder/${name}`, 5)
    const code = await e.waitFinalized('7')
    if (passes) {
      expect(code).toBeUndefined()
    } else {
      expect(code).toBe(META_INVALID)
      expect(row('7')).toMatchObject({ status: 'failed', error: 'validation failed', errorCode: 'file.content.mimetype.was.blocked' })
      expect(e.server.registrations).toHaveLength(0)
    }
  })

  it('a part refused with 403 fails the upload, abandons the session, and the task fails (never success)', async () => {
    e.native.uploadBehaviour = (command, args) =>
      command === 'cmd_upload_part_v2' && args.partNumber === 2 ? { status: 'rejected', httpStatus: 403, errorCode: null } : command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    e.emitFileEvent('create_file', '7', '/Room A/folder/big.bin', 5 * PART_SIZE)
    expect(await e.waitFinalized('7')).toBe(OPERATION_ERROR)
    expect(row('7')).toMatchObject({ status: 'failed', error: 'upload failed' })
    expect(callsOf('cmd_abort_upload_v2')).toHaveLength(1)
    expect(callsOf('cmd_complete_upload_v2')).toHaveLength(0)
    // Parts are taken in order and none after the refusal.
    expect(Math.max(...callsOf('cmd_upload_part_v2').map((c) => c.partNumber as number))).toBeLessThanOrEqual(3)
    expect(console.debug).toHaveBeenCalledWith(
      expect.stringMatching(/V2 upload part 2\/5 failed for nodeId=TEMP_[0-9a-f-]+: rejected with HTTP 403$/),
    )
  })

  it('a promotion that fails answers the kit with OperationError, not success', async () => {
    e.native.uploadBehaviour = (command) => {
      if (command === 'cmd_complete_upload_v2') e.db.exec(`DELETE FROM node WHERE displayName = 'new.txt'`)
      return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    expect(await e.waitFinalized('7')).toBe(OPERATION_ERROR)
    expect(row('7')).toMatchObject({ status: 'failed', error: 'promotion failed' })
  })
})

describe('pausing and resuming', () => {
  it('a server unreachable when the upload starts pauses it before any server call; reconnecting registers it', async () => {
    e.transfer.startUploadResumeWatcher()
    await setConnection('disconnected')
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => row('7')?.status === 'paused', 'paused')
    expect(e.server.requests).toEqual([])
    expect(e.finalizedOf('7')).toEqual([])
    await setConnection('connected')
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.server.registrations).toHaveLength(1)
  })

  it('a lost connection during the parts pauses at the first part not committed and resumes there without a second registration', async () => {
    e.transfer.startUploadResumeWatcher()
    const connection = await losePartTwoWhileDisconnected()
    e.emitFileEvent('create_file', '7', '/Room A/folder/big.bin', 4 * PART_SIZE)
    await until(() => row('7')?.status === 'paused', 'paused')
    const before = callsOf('cmd_upload_part_v2').length
    connection.status = 'connected'
    expect(await e.waitFinalized('7')).toBeUndefined()
    const resumed = callsOf('cmd_upload_part_v2').slice(before).map((c) => c.partNumber)
    expect(resumed[0]).toBe(2)
    expect(resumed).toContain(4)
    expect(e.server.registrations).toHaveLength(1)
    expect(callsOf('cmd_abort_upload_v2')).toHaveLength(0)
  })
})

describe('a registration that meets a burst of server errors', () => {
  it.each([
    { what: 'two 503s (multipart)', statuses: [503, 503], v1: false },
    { what: 'a 502 (single request)', statuses: [502], v1: true },
  ])('$what: sent again until the server takes it; the file is uploaded once and the task succeeds', async ({ statuses, v1 }) => {
    if (v1) await setFlags({ resumable_upload_enabled: false })
    vi.useFakeTimers({ toFake: ['setTimeout'], shouldAdvanceTime: true })
    e.server.registrationStatus.push(...statuses)
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    for (let waited = 0; e.finalizedOf('7').length === 0 && waited < 60_000; waited += 500) await vi.advanceTimersByTimeAsync(500)
    expect(row('7')?.status).not.toBe('failed')
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.server.registrations.map((r) => r.operation)).toEqual([v1 ? 'registerFile' : 'registerFileV2'])
    expect(row('7')).toMatchObject({ status: 'completed' })
    expect(e.db.rows(`displayName = 'new.txt'`).map((r) => r.id)).toEqual([e.server.registrations[0].fileId])
  })
})

describe('a multipart transfer that meets a burst of server errors', () => {
  const TRANSIENT = { status: 'transient', kind: 'http5xx', message: 'status 503' }

  /** The step `command` answers 503 for `outageMs` from the first time it is asked; every other step goes through. */
  function outage(command: string, outageMs: number) {
    let endsAt: number | undefined
    e.native.uploadBehaviour = (name) => {
      if (name === 'cmd_abort_upload_v2') return null
      if (name !== command) return { status: 'committed' }
      endsAt ??= Date.now() + outageMs
      return Date.now() < endsAt ? TRANSIENT : { status: 'committed' }
    }
  }

  /** Lets time pass until the task is answered, noting each status the row took on. */
  async function finished(taskId: string, limitMs = 600_000): Promise<Set<string | undefined>> {
    const statuses = new Set<string | undefined>()
    for (let waited = 0; e.finalizedOf(taskId).length === 0 && waited < limitMs; waited += 500) {
      statuses.add(row(taskId)?.status)
      await vi.advanceTimersByTimeAsync(500)
    }
    return statuses
  }

  it.each([
    { what: 'the parts, for 6 s', command: 'cmd_upload_part_v2', outageMs: 6_000, pauses: false },
    { what: 'the parts, past their 8 retries', command: 'cmd_upload_part_v2', outageMs: 300_000, pauses: true },
    { what: 'the completion, for 6 s', command: 'cmd_complete_upload_v2', outageMs: 6_000, pauses: false },
    { what: 'the completion, past its 8 retries', command: 'cmd_complete_upload_v2', outageMs: 300_000, pauses: true },
  ])('503 on $what: the file goes up once the server answers, registered once, and the task succeeds', async ({ command, outageMs, pauses }) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'], shouldAdvanceTime: true })
    outage(command, outageMs)
    e.emitFileEvent('create_file', '7', '/Room A/folder/big.bin', 4 * PART_SIZE)
    const statuses = await finished('7')
    expect(e.finalizedOf('7')).toEqual([undefined])
    expect(row('7')).toMatchObject({ status: 'completed', bytesUploaded: 4 * PART_SIZE })
    expect(statuses.has('failed')).toBe(false)
    expect(statuses.has('paused')).toBe(pauses)
    expect(e.server.registrations).toHaveLength(1)
    expect(callsOf('cmd_abort_upload_v2')).toHaveLength(0)
    const parts = callsOf('cmd_upload_part_v2').map((c) => c.partNumber as number)
    expect(new Set(parts)).toEqual(new Set([1, 2, 3, 4]))
    expect(e.db.rows(`displayName = 'big.bin'`).map((r) => r.id)).toEqual([e.server.registrations[0].fileId])
  })

  it.each([
    { what: 'a part refused with 403', refused: { status: 'rejected', httpStatus: 403, errorCode: null }, outage: false },
    { what: 'a part refused with 400 after 503s', refused: { status: 'rejected', httpStatus: 400, errorCode: 'content.digest.mismatch' }, outage: true },
    { what: 'a part refused with 413', refused: { status: 'rejected', httpStatus: 413, errorCode: null }, outage: false },
  ])('$what still fails the upload, without a second registration', async ({ refused, outage }) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'], shouldAdvanceTime: true })
    let asked = 0
    e.native.uploadBehaviour = (name, args) => {
      if (name === 'cmd_abort_upload_v2') return null
      if (name !== 'cmd_upload_part_v2' || args.partNumber !== 2) return { status: 'committed' }
      return outage && ++asked <= 2 ? TRANSIENT : refused
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/big.bin', 4 * PART_SIZE)
    await finished('7')
    expect(e.finalizedOf('7')).toEqual([OPERATION_ERROR])
    expect(row('7')).toMatchObject({ status: 'failed', error: 'upload failed', attempt: 1 })
    expect(e.server.registrations).toHaveLength(1)
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining('resumable uploads are not restarted'))
  })

  it('a session the server lost while the upload was paused: sent again from byte 0 under a new registration', async () => {
    e.transfer.startUploadResumeWatcher()
    const connection = await losePartTwoWhileDisconnected()
    const lost = () => e.server.registrations[0]?.fileId
    const carry = e.native.uploadBehaviour!
    e.native.uploadBehaviour = (name, args) =>
      name !== 'cmd_abort_upload_v2' && args.fileId === lost() && connection.status === 'connected'
        ? { status: 'rejected', httpStatus: 404, errorCode: 'upload.session.not.found' }
        : carry(name, args)
    e.emitFileEvent('create_file', '7', '/Room A/folder/big.bin', 4 * PART_SIZE)
    await until(() => row('7')?.status === 'paused', 'paused')
    connection.status = 'connected'
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.finalizedOf('7')).toHaveLength(1)
    expect(row('7')).toMatchObject({ status: 'completed', attempt: 2 })
    const [first, second] = e.server.registrations
    expect(e.server.registrations).toHaveLength(2)
    const sentAgain = callsOf('cmd_upload_part_v2').filter((c) => c.fileId === second.fileId).map((c) => c.partNumber)
    expect(sentAgain.sort()).toEqual([1, 2, 3, 4])
    expect(callsOf('cmd_complete_upload_v2').map((c) => c.fileId)).toEqual([second.fileId])
    expect(callsOf('cmd_abort_upload_v2').map((c) => c.fileId)).toEqual([first.fileId])
    expect(e.db.rows(`displayName = 'big.bin'`).map((r) => r.id)).toEqual([second.fileId])
  })
})

describe('an upload refused for want of a session', () => {
  it('waits while the user is signed out and goes once they have signed in again', async () => {
    e.transfer.startUploadResumeWatcher()
    const { useAuthStore } = await import('../auth/authStore')
    e.server.registrationStatus.push(401)
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => row('7')?.status === 'paused', 'paused')
    expect(e.finalizedOf('7')).toEqual([])
    expect(e.server.registrations).toHaveLength(0)
    useAuthStore().setToken({ accessToken: 'at', expiresAt: null, refreshToken: 'rt' })
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.server.registrations).toHaveLength(1)
    expect(row('7')).toMatchObject({ status: 'completed' })
  })

  it('fails as before when a token is stored: the refusal is not for want of a session', async () => {
    const { useAuthStore } = await import('../auth/authStore')
    useAuthStore().setToken({ accessToken: 'at', expiresAt: null, refreshToken: 'rt' })
    e.server.registrationStatus.push(401)
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    expect(await e.waitFinalized('7')).toBe(META_INVALID)
    expect(row('7')).toMatchObject({ status: 'failed', error: 'registration failed' })
  })
})

describe('a file renamed while its upload waits', () => {
  it('paused after its registration: the rename reaches the server with the server id once the resumed upload promoted the row', async () => {
    e.transfer.startUploadResumeWatcher()
    const connection = await losePartTwoWhileDisconnected()
    e.emitFileEvent('create_file', '7', '/Room A/folder/draft.bin', 3 * PART_SIZE)
    await until(() => row('7')?.status === 'paused', 'paused')
    e.native.emitFileSystemEvent({ taskid: '8', path: '/Room A/folder/draft.bin', type: 'rename_item', newName: 'final.bin' })
    await until(() => vi.mocked(console.info).mock.calls.some((c) => String(c[0]).includes('the change follows its creation')), 'the rename waiting')
    expect(e.server.mutations).toEqual([])

    const { fileId } = e.server.registrations[0]
    e.server.files.set(fileId, 'ACCESSIBLE')
    connection.status = 'connected'
    expect(await e.waitFinalized('7')).toBeUndefined()
    await until(() => e.server.mutations.length > 0, 'the rename sent')
    expect(e.server.mutations).toEqual([
      { operation: 'renameContentOnWhichIHaveAccessV2', variables: { contentId: fileId, newContentName: 'final.bin', contentType: 'FILE' } },
    ])
    await until(() => e.db.rows(`id = '${fileId}'`)[0]?.remote_name === 'final.bin', 'the new name as the server name')
    expect(e.db.rows(`displayName = 'draft.bin' OR displayName = 'final.bin'`).map((r) => r.id)).toEqual([fileId])
    expect(e.server.registrations.map((r) => r.input.name)).toEqual(['draft.bin'])
  })

  it('before its registration: it is registered under the new name, and no rename is sent', async () => {
    const { useConnectionStore } = await import('../config/connection')
    e.transfer.startUploadResumeWatcher()
    useConnectionStore().status = 'disconnected'
    e.emitFileEvent('create_file', '7', '/Room A/folder/draft.bin', 5)
    await until(() => row('7')?.status === 'paused', 'paused')
    e.native.emitFileSystemEvent({ taskid: '8', path: '/Room A/folder/draft.bin', type: 'rename_item', newName: 'final.bin' })
    await until(() => e.db.rows(`displayName = 'final.bin'`).length === 1, 'the new local name')
    e.native.uploadBehaviour = (command) => {
      if (command === 'cmd_complete_upload_v2') e.server.files.set(e.server.registrations[0].fileId, 'ACCESSIBLE')
      return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    }
    useConnectionStore().status = 'connected'
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.server.registrations.map((r) => r.input.name)).toEqual(['final.bin'])
    expect(row('7')?.fileName).toBe('final.bin')
    await new Promise((r) => setTimeout(r, 50))
    expect(e.server.mutations).toEqual([])
  })
})

describe('a file renamed, moved or deleted right after its new content was written', () => {
  const newVersionRow = (fileId: string) => e.db.rows(`id = '${fileId}'`)[0]
  it.each([
    {
      what: 'renamed: the new version takes the new name there',
      event: { type: 'rename_item', newName: 'été.md' },
      recorded: (old: Partial<NodeRecord>) => old.displayName === 'été.md',
      mutation: (fileId: string) => ({ operation: 'renameContentOnWhichIHaveAccessV2', variables: { contentId: fileId, newContentName: 'été.md', contentType: 'FILE' } }),
      after: (fileId: string) => expect(newVersionRow(fileId)).toMatchObject({ displayName: 'été.md', remote_name: 'été.md' }),
    },
    {
      what: 'moved: the new version goes to the new folder there',
      event: { type: 'move_item', newPath: '/Room A/p1.txt', itemType: 'file' },
      recorded: (old: Partial<NodeRecord>) => old.local_parent_id === ROOM_ID,
      mutation: (fileId: string) => ({ operation: 'MoveContents', variables: expect.objectContaining({ contentIds: [fileId], newParentId: ROOM_ID }) }),
      after: (fileId: string) => expect(newVersionRow(fileId)).toMatchObject({ local_parent_id: ROOM_ID, remote_parent_id: ROOM_ID }),
    },
    {
      // The file went before its new content was committed: that upload stops, and the file is deleted there.
      what: 'deleted: the upload of the new content stops and the file is deleted there',
      event: { type: 'delete_item', itemType: 'file' },
      recorded: (old: Partial<NodeRecord>) => old.local_deleted === 1,
      uploaded: false,
      mutation: () => ({ operation: 'DeleteContents', variables: expect.objectContaining({ contentIds: ['old-version'] }) }),
      after: () => expect(e.db.rows(`displayName = 'p1.txt'`)).toEqual([]),
    },
  ])('$what, never put back', async ({ event, recorded, uploaded = true, mutation, after }) => {
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_size, remote_size, local_mtime, remote_mtime)
               VALUES ('old-version', 'p1.txt', 'file', 'p1.txt', 'p1.txt', '${FOLDER_ID}', '${FOLDER_ID}', 10, 10, 1, 1)`)
    let register = () => {}
    const registered = new Promise<void>((resolve) => (register = resolve))
    e.server.onRegistration = () => registered
    e.server.files.set('old-version', 'ACCESSIBLE')
    e.server.names.set('old-version', 'p1.txt')
    replaceOnCommit('old-version')
    e.emitFileEvent('update_file', '7', '/Room A/folder/p1.txt', 5)
    await until(() => e.server.requests.filter((r) => r === 'registerFileV2').length === 1, 'the registration sent')
    e.native.emitFileSystemEvent({ taskid: '8', path: '/Room A/folder/p1.txt', ...event })
    await until(() => recorded(e.db.rows(`id = 'old-version'`)[0] ?? {}), 'the change recorded')
    register()
    expect((await e.waitFinalized('7')) === undefined).toBe(uploaded)
    await until(() => e.finalizedOf('8').length > 0, 'the change answered')
    const { fileId } = e.server.registrations[0]
    expect(e.server.registrations[0].input).toMatchObject({ name: 'p1.txt', uploadStrategy: 'VERSIONING' })
    expect(e.server.mutations).toEqual([mutation(fileId)])
    expect(e.finalizedOf('8')).toEqual([undefined])
    after(fileId)
    expect(e.db.rows(`id = 'old-version'`)).toEqual([])
    expect([...callsOf('cmd_rename_item'), ...callsOf('cmd_move_item'), ...callsOf('cmd_create_file')]).toEqual([])
  })

  it('a file renamed, written and moved while the rename waits for the server: the move waits for the new version and moves it', async () => {
    e.db.exec(`INSERT INTO node (id, displayName, type, local_name, remote_name, local_parent_id, remote_parent_id, local_size, remote_size, local_mtime, remote_mtime)
               VALUES ('old-version', 'old.txt', 'file', 'old.txt', 'old.txt', '${FOLDER_ID}', '${FOLDER_ID}', 10, 10, 1, 1)`)
    e.server.files.set('old-version', 'ACCESSIBLE')
    e.server.names.set('old-version', 'old.txt')
    // The rename is held as a burst of server errors holds it: the new content and the move come meanwhile.
    let answerRename = () => {}
    const renameAnswered = new Promise<void>((resolve) => (answerRename = resolve))
    e.server.onMutation = async (operation) => {
      if (operation !== 'renameContentOnWhichIHaveAccessV2') return
      await renameAnswered
      e.server.names.set('old-version', 'p1.txt')
    }
    replaceOnCommit('old-version')
    e.native.emitFileSystemEvent({ taskid: '6', path: '/Room A/folder/old.txt', type: 'rename_item', newName: 'p1.txt', itemType: 'file' })
    await until(() => e.server.requests.includes('renameContentOnWhichIHaveAccessV2'), 'the rename sent')
    e.emitFileEvent('update_file', '7', '/Room A/folder/p1.txt', 5)
    await until(() => row('7') !== undefined, 'the new content queued')
    e.native.emitFileSystemEvent({ taskid: '8', path: '/Room A/folder/p1.txt', newPath: '/Room A/p1.txt', type: 'move_item', itemType: 'file' })
    await until(() => e.db.rows(`id = 'old-version'`)[0]?.local_parent_id === ROOM_ID, 'the move recorded')
    answerRename()
    expect(await e.waitFinalized('7')).toBeUndefined()
    await until(() => e.finalizedOf('8').length > 0, 'the move answered')
    const { fileId, input } = e.server.registrations[0]
    expect(input).toMatchObject({ name: 'p1.txt', parentId: FOLDER_ID, uploadStrategy: 'VERSIONING' })
    expect(e.server.mutations.map((m) => [m.operation, m.variables.contentId ?? m.variables.contentIds])).toEqual([
      ['renameContentOnWhichIHaveAccessV2', 'old-version'],
      ['MoveContents', [fileId]],
    ])
    expect(e.finalizedOf('8')).toEqual([undefined])
    expect(newVersionRow(fileId)).toMatchObject({ displayName: 'p1.txt', local_parent_id: ROOM_ID, remote_parent_id: ROOM_ID })
    expect(e.db.rows(`id = 'old-version'`)).toEqual([])
    expect([...callsOf('cmd_rename_item'), ...callsOf('cmd_move_item')]).toEqual([])
  })
})

describe('an upload whose folder is created again on the server while it waits', () => {
  it.each([
    ['paused before its registration', false],
    ['paused after its registration, with a session', true],
  ])('%s registers under the new id', async (_what, registered) => {
    e.transfer.startUploadResumeWatcher()
    const { useConnectionStore } = await import('../config/connection')
    const { nodeRepository } = await import('../nodedb')
    const connection = useConnectionStore()
    if (registered)
      e.native.uploadBehaviour = (command, args) => {
        if (command === 'cmd_upload_part_v2' && args.partNumber === 1 && e.server.registrations.length === 1) {
          connection.status = 'disconnected'
          return { status: 'transient', kind: 'network', message: 'connection refused' }
        }
        return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
      }
    else connection.status = 'disconnected'
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => row('7')?.status === 'paused', 'paused')
    await nodeRepository.renumberNode(FOLDER_ID, { newUUID: 'folder-again', remote_name: 'folder', remote_parent_id: ROOM_ID })
    connection.status = 'connected'
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.server.registrations.map((r) => r.input.parentId)).toEqual(registered ? [FOLDER_ID, 'folder-again'] : ['folder-again'])
    expect(callsOf('cmd_abort_upload_v2')).toHaveLength(registered ? 1 : 0)
    expect(e.db.rows(`displayName = 'new.txt'`).map((r) => r.remote_parent_id)).toEqual(['folder-again'])
    expect(row('7')).toMatchObject({ status: 'completed', parentId: 'folder-again' })
  })

  it.each([
    ['the single-request road', null],
    ['the multipart road', { enableResumableUpload: true }],
  ])('on %s, a registration refused because the folder was created again meanwhile is sent again under the new id', async (_road, flags) => {
    await setFlags(flags)
    const { nodeRepository } = await import('../nodedb')
    e.server.onRegistration = async (input) => {
      if (input.parentId !== FOLDER_ID) return
      await nodeRepository.renumberNode(FOLDER_ID, { newUUID: 'folder-again', remote_name: 'folder', remote_parent_id: ROOM_ID })
      e.server.registrationErrors.push('Parent folder not found')
    }
    e.emitFileEvent('create_file', '8', '/Room A/folder/late.txt', 5)
    expect(await e.waitFinalized('8')).toBeUndefined()
    expect(e.server.registrations.map((r) => r.input.parentId)).toEqual(['folder-again'])
    expect(e.db.rows(`displayName = 'late.txt'`).map((r) => r.remote_parent_id)).toEqual(['folder-again'])
    expect(row('8')).toMatchObject({ status: 'completed', parentId: 'folder-again' })
  })

  it('a registration refused for another reason fails as before, sent once', async () => {
    e.server.registrationErrors.push('Quota exceeded')
    e.emitFileEvent('create_file', '9', '/Room A/folder/refused.txt', 5)
    expect(await e.waitFinalized('9')).toBe(META_INVALID)
    expect(e.server.requests.filter((r) => r.startsWith('registerFile'))).toHaveLength(1)
  })
})

describe('the single-request upload', () => {
  it('fails twice and succeeds at the third attempt, registering each time, 10000 ms apart', async () => {
    await setFlags({ resumable_upload_enabled: false })
    vi.useFakeTimers({ toFake: ['setTimeout'], shouldAdvanceTime: true })
    e.native.failNext('cmd_upload_registered_file', 'Upload error: Upload failed with status code: 503')
    e.native.failNext('cmd_upload_registered_file', 'Upload error: Upload failed with status code: 503')
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => row('7')?.attempt === 2, 'second attempt')
    expect(row('7')).toMatchObject({ status: 'uploading', progress: 0 })
    await vi.advanceTimersByTimeAsync(10_000)
    await until(() => row('7')?.attempt === 3, 'third attempt')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(e.server.registrations).toHaveLength(3)
  })

  it('fails the task with OperationError after the third failed attempt', async () => {
    await setFlags({ resumable_upload_enabled: false })
    vi.useFakeTimers({ toFake: ['setTimeout'], shouldAdvanceTime: true })
    for (let i = 0; i < 3; i++) e.native.failNext('cmd_upload_registered_file', 'Upload error: boom')
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => row('7')?.attempt === 2, 'second attempt')
    await vi.advanceTimersByTimeAsync(10_000)
    await until(() => row('7')?.attempt === 3, 'third attempt')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(await e.waitFinalized('7')).toBe(OPERATION_ERROR)
    expect(row('7')).toMatchObject({ status: 'failed', error: 'upload failed', attempt: 3 })
  })

  it('renews an access token that runs out before the native side reads it', async () => {
    await setFlags({ resumable_upload_enabled: false })
    const api = await import('../api')
    const order: string[] = []
    const layer = {
      currentToken: { expiresAt: Date.now() - 1 },
      renew: vi.fn(async () => {
        order.push('renew')
        layer.currentToken = { expiresAt: Date.now() + 3_600_000 }
      }),
      send: (request: never, next: (r: never) => Promise<Response>) => next(request),
    }
    api.setTokenLayer(layer as never)
    e.native.uploadBehaviour = (command) => {
      order.push(command)
      return null
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(order).toEqual(['renew', 'cmd_upload_registered_file'])
    api.setTokenLayer(null)
  })

  it('a native refusal of the arguments is a failed attempt', async () => {
    await setFlags({ resumable_upload_enabled: false })
    e.native.uploadBehaviour = () => {
      throw new NativeFailure('Validation error: task_id must be positive')
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => row('7')?.attempt === 2, 'retry scheduled')
    expect(e.finalizedOf('7')).toEqual([])
  })
})

describe('a reconciliation that meets a new file between its registration and its promotion', () => {
  const listedAs = (fileId: string) => e.server.content.set(FOLDER_ID, [{ id: fileId, name: 'new.txt', type: 'FILE', size: 5, lastModified: 1_700_000_000_000 }])

  beforeEach(() => {
    e.sync.configureEngine({
      datarooms: {
        queryDatarooms: async () => [{ id: ROOM_ID, name: 'Room A', encrypted: false, createdAt: 1, publicLink: null }],
        isDataroomDeselected: () => false,
      },
    })
  })

  it.each([
    {
      when: 'while its content is sent',
      hold: (pass: () => Promise<void>) => {
        e.native.uploadBehaviour = async (command) => {
          if (command === 'cmd_upload_part_v2') {
            listedAs(e.server.registrations[0].fileId)
            await pass()
          }
          return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
        }
      },
    },
    {
      when: 'while the server has made it and not answered yet',
      hold: (pass: () => Promise<void>) => {
        e.server.onRegistration = async () => {
          // The id the fake server is about to answer.
          listedAs('11111111-1111-4111-8111-000000000001')
          await pass()
        }
      },
    },
  ])('$when: it is the local file, with no copy, no download and one row, and the upload completes', async ({ hold }) => {
    let passes = 0
    hold(async () => {
      await e.sync.runSync()
      passes++
    })
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(passes).toBe(1)
    const [registration] = e.server.registrations
    expect(e.native.calls.filter((c) => c.name === 'cmd_create_file')).toEqual([])
    expect(e.db.rows(`type = 'file'`).map((r) => [r.id, r.displayName, r.remote_size])).toEqual([[registration.fileId, 'new.txt', 5]])
    expect(row('7')).toMatchObject({ status: 'completed' })
    // The next pass finds the row under the server's id: nothing to do.
    await e.sync.runSync()
    expect(e.native.calls.filter((c) => c.name === 'cmd_create_file')).toEqual([])
  })
})

describe('a promotion the table refuses (the disk full)', () => {
  const FULL = 'error returned from database: (code: 13) database or disk is full'

  it('keeps the task open and promotes the row once a write goes through; no failure, one row, one notice', async () => {
    const lift = e.db.facility.failWhen((query) => query.startsWith('UPDATE node SET id = ?'), FULL)
    e.emitFileEvent('create_file', '7', '/Room A/folder/new.txt', 5)
    await until(() => e.server.notifications.length === 1, 'the notice')
    expect(e.finalizedOf('7')).toEqual([])
    expect(row('7')?.status).not.toBe('failed')

    lift()
    e.emitFileEvent('create_file', '8', '/Room A/folder/later.txt', 1)
    expect(await e.waitFinalized('7')).toBeUndefined()
    expect(await e.waitFinalized('8')).toBeUndefined()
    const ids = e.server.registrations.map((r) => r.fileId)
    expect(e.db.rows(`type = 'file'`).map((r) => r.id).sort()).toEqual([...ids].sort())
    expect(e.server.registrations).toHaveLength(2)
    expect(row('7')).toMatchObject({ status: 'completed' })
    expect(e.server.notifications).toHaveLength(1)
  })

  it('a newer change of the file that meets the kept promotion is uploaded and promoted; nothing shows as failed', async () => {
    const lift = e.db.facility.failWhen((query) => query.startsWith('UPDATE node SET id = ?'), FULL)
    e.emitFileEvent('update_file', '7', '/Room A/folder/old.txt', 5)
    await until(() => e.server.notifications.length === 1, 'the notice')
    lift()
    // Its row is written first, which takes the kept promotion up beside it.
    e.emitFileEvent('update_file', '8', '/Room A/folder/old.txt', 9)
    expect(await e.waitFinalized('8')).toBeUndefined()
    await until(() => e.finalizedOf('7').length === 1, 'the kept task answered')
    expect(row('8')).toMatchObject({ status: 'completed' })
    expect(e.transfer.useUploadsStore().failedUploads).toEqual([])
    const newest = e.server.registrations.find((r) => r.input.contentSize === 9)
    expect(e.db.rows(`displayName = 'old.txt'`).map((r) => r.id)).toEqual([newest?.fileId])
    const errors = vi.mocked(console.error).mock.calls.map(([line]) => String(line))
    expect(errors.filter((line) => /Promotion failed|not found/.test(line))).toEqual([])
  })
})

describe('a file written again shorter while its first upload reads it', () => {
  const SHORT_READ = `CBFS Sync error: CBFSSyncError ${0x2100000a} ('Fewer bytes than requested are there')`

  it.each([
    { road: 'multipart', v1: false, read: 'cmd_upload_part_v2' },
    { road: 'single request', v1: true, read: 'cmd_upload_registered_file' },
  ])('$road: the newer change uploads the new content; nothing fails and the creation is answered with its success', async ({ v1, read }) => {
    if (v1) await setFlags({ resumable_upload_enabled: false })
    e.native.uploadBehaviour = (command, args) => {
      // The first task's descriptor meets the truncated file; the close that follows raises task 8.
      if (command === read && args.taskId === '7') {
        setTimeout(() => e.emitFileEvent('update_file', '8', '/Room A/folder/r.bin', 437), 30)
        throw new NativeFailure(SHORT_READ)
      }
      return command === 'cmd_abort_upload_v2' ? null : { status: 'committed' }
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/r.bin', 1158)
    expect(await e.waitFinalized('8')).toBeUndefined()
    // The kit lets the open creation decide whether the new file is in sync: it is answered with the change's success.
    expect(await e.waitFinalized('7')).toBeUndefined()

    const store = e.transfer.useUploadsStore()
    expect(row('7')).toMatchObject({ status: 'failed', errorCode: 'client.upload.superseded.by.newer.local.change' })
    expect(row('8')).toMatchObject({ status: 'completed' })
    expect(store.failedUploads).toEqual([])
    const uploaded = e.server.registrations.at(-1)!
    expect(uploaded.input.contentSize).toBe(437)
    expect(e.db.rows(`displayName = 'r.bin'`).map((r) => [r.id, r.remote_size])).toEqual([[uploaded.fileId, 437]])
    expect(console.error).not.toHaveBeenCalledWith(expect.stringContaining('Rolling back'))
    // What the first registration made is not left on the server.
    const deletions = () => e.server.mutations.filter((m) => m.operation === 'DeleteContents').map((m) => m.variables)
    if (v1) await until(() => deletions().length > 0, 'the first registration deleted')
    if (v1) expect(deletions()).toEqual([{ contentIds: [e.server.registrations[0].fileId] }])
    else expect(callsOf('cmd_abort_upload_v2')).toHaveLength(1)
  })

  it('a read that fails for another reason fails the upload at once', async () => {
    e.native.uploadBehaviour = (command) => {
      if (command === 'cmd_upload_part_v2') throw new NativeFailure(`CBFS Sync error: CBFSSyncError ${0x2100000a}1 ('other')`)
      return null
    }
    e.emitFileEvent('create_file', '7', '/Room A/folder/r.bin', 1158)
    expect(await e.waitFinalized('7')).toBe(OPERATION_ERROR)
    expect(row('7')).toMatchObject({ status: 'failed' })
  })
})
