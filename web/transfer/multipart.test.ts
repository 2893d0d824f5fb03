import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetDatabaseManager } from '../nodedb/testing'
import type { UploadFileAction } from '../sync/actions'
import type { UploadSession, UploadStepResult } from './nativeUpload'
import { FOLDER_ID, loadUploadEngine, type UploadEngine } from './testing'

const SIZE = 100
const session: UploadSession = {
  fileId: 'f-1',
  uploadPermit: 'permit',
  partSize: SIZE,
  uploadPartUrl: '/api/storage/v1/uploads/f-1/parts',
  completeUploadUrl: '/api/storage/v1/uploads/f-1/complete',
}
const committed: UploadStepResult = { status: 'committed' }
const transient: UploadStepResult = { status: 'transient', kind: 'http5xx', message: 'status 503' }

let e: UploadEngine
let action: UploadFileAction
let parts: ReturnType<typeof vi.fn>
let complete: ReturnType<typeof vi.fn>
let abort: ReturnType<typeof vi.fn>

function makeAction(fileSize: number) {
  parts = vi.fn(async () => committed)
  complete = vi.fn(async () => committed)
  abort = vi.fn(async () => null)
  const noop = async () => {}
  action = e.sync.uploadFileAction('TEMP_x', '7', FOLDER_ID, 'big.bin', fileSize, 1, 'KEEP_BOTH', noop, noop, vi.fn(), parts, complete, abort)
  e.transfer.useUploadsStore().addUpload('7', 'big.bin', fileSize, FOLDER_ID, 'TEMP_x')
  e.transfer.useUploadsStore().setUploading('7')
}

const run = () => e.transfer.runMultipartUpload({ action }, { fileId: 'f-1', fileVersionSetId: 'set-1', v2Session: session }, session)
const row = () => e.transfer.useUploadsStore().getUpload('7')!
const partNumbers = () => parts.mock.calls.map((c) => c[2] as number)

async function disconnect(status: 'disconnected' | 'connected' = 'disconnected') {
  const { useConnectionStore } = await import('../config/connection')
  useConnectionStore().status = status
}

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

describe('the parts', () => {
  it.each([
    [0, 0],
    [1, 1],
    [3 * SIZE, 3],
    [3 * SIZE + 1, 4],
  ])('a file of %i bytes is sent as %i parts, then completed', async (fileSize, count) => {
    makeAction(fileSize)
    expect(await run()).toBe('committed')
    expect(partNumbers().sort((a, b) => a - b)).toEqual(Array.from({ length: count }, (_, i) => i + 1))
    expect(complete).toHaveBeenCalledTimes(1)
    expect(row().bytesUploaded).toBe(fileSize)
  })

  it('keeps at most two parts in flight', async () => {
    makeAction(6 * SIZE)
    let inFlight = 0
    let most = 0
    parts.mockImplementation(async () => {
      most = Math.max(most, ++inFlight)
      await new Promise((r) => setTimeout(r, 1))
      inFlight--
      return committed
    })
    expect(await run()).toBe('committed')
    expect(most).toBe(2)
  })

  it('a part answered 503 twice is retried after 1000 and 2000 ms and committed', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'], shouldAdvanceTime: false })
    makeAction(SIZE)
    parts.mockResolvedValueOnce(transient).mockResolvedValueOnce(transient)
    const done = run()
    await vi.advanceTimersByTimeAsync(999)
    expect(parts).toHaveBeenCalledTimes(1)
    expect(row().partRetry).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    await vi.advanceTimersByTimeAsync(2000)
    expect(await done).toBe('committed')
    expect(parts).toHaveBeenCalledTimes(3)
    expect(row().partRetry).toBe(0)
  })

  it('a part transient nine times pauses after waits of 1000 … 128000 ms, counting partRetry 1 to 8, and goes on 30000 ms later', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'], shouldAdvanceTime: false })
    makeAction(3 * SIZE)
    parts.mockImplementation(async (_t: string, _s: UploadSession, n: number) => (n === 2 ? transient : committed))
    const outcome = run()
    const seen: number[] = []
    for (let n = 0; n < 8; n++) {
      await vi.advanceTimersByTimeAsync(0)
      seen.push(row().partRetry)
      await vi.advanceTimersByTimeAsync(1000 * 2 ** n)
    }
    expect(await outcome).toBe('paused')
    expect(seen).toEqual([1, 2, 3, 4, 5, 6, 7, 8])
    expect(partNumbers().filter((n) => n === 2)).toHaveLength(9)
    // The session is kept for the resume, which starts at the part not committed.
    expect(abort).not.toHaveBeenCalled()
    expect(row()).toMatchObject({ status: 'paused', partRetry: 0 })
    expect(e.transfer.pausedUploadCount()).toBe(1)
    parts.mockClear()
    parts.mockResolvedValue(committed)
    await vi.advanceTimersByTimeAsync(29_900)
    expect(row().status).toBe('paused')
    expect(parts).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(100)
    expect(e.transfer.pausedUploadCount()).toBe(0)
    for (let waited = 0; complete.mock.calls.length === 0 && waited < 5000; waited += 50) await vi.advanceTimersByTimeAsync(50)
    expect(complete).toHaveBeenCalledTimes(1)
    expect(partNumbers().sort()).toEqual([2, 3])
  })

  it.each([
    ['408', { status: 'rejected', httpStatus: 408, errorCode: null }],
    ['429', { status: 'rejected', httpStatus: 429, errorCode: 'too.many.requests' }],
  ])('a part answered %s is retried like a server error, not refused', async (_, answer) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'], shouldAdvanceTime: false })
    makeAction(SIZE)
    parts.mockResolvedValueOnce(answer)
    const done = run()
    await vi.advanceTimersByTimeAsync(1000)
    expect(await done).toBe('committed')
    expect(parts).toHaveBeenCalledTimes(2)
    expect(abort).not.toHaveBeenCalled()
  })

  it('part 2 of 5 refused with 403: no part after it is taken, the session is abandoned, the message names it', async () => {
    makeAction(5 * SIZE)
    parts.mockImplementation(async (_t: string, _s: UploadSession, n: number) =>
      n === 2 ? { status: 'rejected', httpStatus: 403, errorCode: null } : committed,
    )
    await expect(run()).rejects.toThrow('V2 upload part 2/5 failed for nodeId=TEMP_x: rejected with HTTP 403')
    expect(Math.max(...partNumbers())).toBe(3)
    expect(complete).not.toHaveBeenCalled()
    expect(abort).toHaveBeenCalledTimes(1)
  })

  it('a refusal with a code names it in parentheses', async () => {
    makeAction(SIZE)
    parts.mockResolvedValue({ status: 'rejected', httpStatus: 409, errorCode: 'upload.session.aborted' })
    await expect(run()).rejects.toThrow('rejected with HTTP 409 (upload.session.aborted)')
  })
})

describe('pausing', () => {
  it('parts 1 and 3 committed, part 2 transient while the server is unreachable: paused at part 2', async () => {
    makeAction(3 * SIZE)
    parts.mockImplementation(async (_t: string, _s: UploadSession, n: number) => {
      if (n !== 2) return committed
      await disconnect()
      return transient
    })
    expect(await run()).toBe('paused')
    const paused = e.transfer.takeAllPausedUploads()
    expect(paused.map((p) => p.action.resume)).toEqual([{ session, fileVersionSetId: 'set-1', nextPart: 2 }])
    expect(abort).not.toHaveBeenCalled()
    expect(row().status).toBe('paused')

    // The resume sends parts 2 to 3 again, counting part 1 as done.
    await disconnect('connected')
    action = { ...paused[0].action }
    parts.mockClear()
    parts.mockResolvedValue(committed)
    const progress: number[] = []
    const store = e.transfer.useUploadsStore()
    const update = store.updateProgress
    vi.spyOn(store, 'updateProgress').mockImplementation((id, bytes) => {
      progress.push(bytes)
      update(id, bytes)
    })
    expect(await run()).toBe('committed')
    expect(partNumbers().sort()).toEqual([2, 3])
    expect(progress[0]).toBe(SIZE)
  })

  it('a pause for a lost connection that lands after the connection came back goes on 1000 ms later by itself', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'], shouldAdvanceTime: false })
    makeAction(2 * SIZE)
    const { useConnectionStore } = await import('../config/connection')
    const connection = useConnectionStore()
    let lost = false
    parts.mockImplementation(async (_t: string, _s: UploadSession, n: number) => {
      if (n === 1 && !lost) {
        lost = true
        connection.status = 'disconnected'
        return transient
      }
      // The sibling part still runs when the connection is back, before the pause is made.
      for (let turn = 0; turn < 20; turn++) await Promise.resolve()
      connection.status = 'connected'
      return committed
    })
    expect(await run()).toBe('paused')
    expect(row().status).toBe('paused')
    await vi.advanceTimersByTimeAsync(999)
    expect(e.transfer.pausedUploadCount()).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(e.transfer.pausedUploadCount()).toBe(0)
    for (let waited = 0; complete.mock.calls.length === 0 && waited < 5000; waited += 50) await vi.advanceTimersByTimeAsync(50)
    expect(complete).toHaveBeenCalledTimes(1)
  })

  it('a completion transient while unreachable resumes with the completion only', async () => {
    makeAction(2 * SIZE)
    complete.mockImplementationOnce(async () => {
      await disconnect()
      return transient
    })
    expect(await run()).toBe('paused')
    const [entry] = e.transfer.takeAllPausedUploads()
    expect(entry.action.resume?.nextPart).toBe(3)
    await disconnect('connected')
    action = entry.action
    parts.mockClear()
    expect(await run()).toBe('committed')
    expect(parts).not.toHaveBeenCalled()
    expect(complete).toHaveBeenCalledTimes(2)
  })
})

describe('cancellation and lost answers', () => {
  it('a cancellation during a 64000 ms wait ends it within 100 ms and stops the transfer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'], shouldAdvanceTime: false })
    makeAction(SIZE)
    parts.mockResolvedValue(transient)
    const outcome = run()
    for (let n = 0; n < 6; n++) await vi.advanceTimersByTimeAsync(1000 * 2 ** n)
    await vi.advanceTimersByTimeAsync(5000)
    expect(parts).toHaveBeenCalledTimes(7)
    e.transfer.markTaskCancelled('7')
    await vi.advanceTimersByTimeAsync(100)
    expect(await outcome).toBe('stopped')
    expect(abort).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['the server has the file', 'ACCESSIBLE', 'committed', 0],
    ['the server has the file, shared', 'SHARED', 'committed', 0],
    ['the server does not have it', undefined, 'throws', 1],
    ['registered, its content never arrived', 'UPLOADED', 'throws', 1],
    ['deleted', 'DELETED', 'throws', 1],
  ])('a completion whose answer was lost, then refused: %s', async (_, fileState, result, aborts) => {
    vi.useFakeTimers({ toFake: ['setTimeout'], shouldAdvanceTime: true })
    makeAction(SIZE)
    complete.mockResolvedValueOnce({ status: 'transient', kind: 'stall', message: 'no answer' })
    complete.mockResolvedValueOnce({ status: 'rejected', httpStatus: 404, errorCode: 'upload.session.not.found' })
    if (fileState) e.server.files.set('f-1', fileState)
    const outcome = run().then(
      (end) => end,
      () => 'throws',
    )
    await vi.advanceTimersByTimeAsync(1000)
    expect(await outcome).toBe(result)
    expect(abort).toHaveBeenCalledTimes(aborts)
    expect(e.server.requests).toContain('dataroomContentItem')
  })

  it('a completion whose answer was lost: the check with the server is asked again through its 503s, and the file counts', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'], shouldAdvanceTime: true })
    makeAction(SIZE)
    complete.mockResolvedValueOnce({ status: 'transient', kind: 'stall', message: 'no answer' })
    complete.mockResolvedValueOnce({ status: 'rejected', httpStatus: 404, errorCode: 'upload.session.not.found' })
    e.server.files.set('f-1', 'ACCESSIBLE')
    e.server.itemStatus.push(503, 503, 503)
    const outcome = run()
    for (let waited = 0; waited < 60_000; waited += 500) await vi.advanceTimersByTimeAsync(500)
    expect(await outcome).toBe('committed')
    expect(abort).not.toHaveBeenCalled()
    expect(e.server.itemStatus).toEqual([])
  })
})
