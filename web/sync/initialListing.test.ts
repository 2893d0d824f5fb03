import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createNodeDbFake } from '../nodedb/testing'
import { CbfsErrorCode } from './errors'
import { deferred, settle } from './testing/harness'
import { file, folder, loadListingEngine, room, until, type ListingEngine } from './testing/listingFixture'

let engine: ListingEngine

beforeEach(() => {
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

const names = (taskId: string) => (engine.native.listed.get(taskId) ?? []).map((e) => e.name)
const warnings = (text: string) => vi.mocked(console.warn).mock.calls.filter(([line]) => String(line).includes(text))

describe('first listing from the server', () => {
  beforeEach(async () => {
    engine = await loadListingEngine({
      datarooms: [
        room('r1', 'Projects', { publicLink: { isPubliclyShared: true } }),
        room('r2', ' Finance '),
        room('r3', 'Hidden'),
        room('r4', 'Secret', { encrypted: true }),
        room('r5', 'projects'),
      ],
      deselected: ['r3'],
    })
  })

  it('lists the selected, unencrypted data rooms, a case twin under a collision-free name, and finalises with success', async () => {
    expect(await engine.list('1', '/')).toBeUndefined()
    expect(engine.native.listed.get('1')).toEqual([
      { kind: 'dataroom', name: 'Projects', createdAt: 1_600_000_000_000, isPublic: true },
      { kind: 'dataroom', name: 'Finance', createdAt: 1_600_000_000_000, isPublic: false },
      { kind: 'dataroom', name: 'projects_1', createdAt: 1_600_000_000_000, isPublic: false },
    ])
    expect(engine.db.rows().map((r) => [r.id, r.displayName, r.remote_name, r.local_name, r.remote_parent_id])).toEqual([
      ['r1', 'Projects', 'Projects', 'Projects', null],
      ['r2', 'Finance', 'Finance', 'Finance', null],
      ['r5', 'projects_1', 'projects', 'projects_1', null],
    ])
    // The kit lists a room only when it is opened: the initial sync ends with the root.
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
    expect(engine.sync.useSyncStore().persistedHasFirstSync).toBe(true)
    expect(engine.triggerStarts).toBe(1)
  })

  it('lists a folder in server order with one row per item under its parent, and marks each listed folder', async () => {
    engine.content.set('r1', [folder('f1', 'Docs', { publicLink: { isPubliclyShared: true } }), file('a1', ' a.txt ', 5), file('e1', 'empty.txt', 0)])
    engine.content.set('r2', [])
    engine.content.set('r5', [])
    engine.content.set('f1', [file('b1', 'b.pdf', 7, { fileVersionInformation: { fileVersionSetId: 'set-b' } })])
    await engine.list('1', '/')
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(engine.native.listed.get('2')).toEqual([
      { kind: 'folder', name: 'Docs', createdAt: 1_700_000_000_000, lastModifiedDate: 1_700_000_000_000, isPublic: true },
      { kind: 'file', name: 'a.txt', size: 5, createdAt: 1_700_000_000_000, lastModifiedDate: 1_700_000_000_000 },
      { kind: 'file', name: 'empty.txt', size: 0, createdAt: 1_700_000_000_000, lastModifiedDate: 1_700_000_000_000 },
    ])
    await engine.list('3', '/Finance')
    await engine.list('4', '/projects_1')
    await engine.list('5', '/Projects/Docs')
    expect(engine.triggerStarts).toBe(1)
    expect(engine.db.rows('children_listed = 1').map((r) => r.id)).toEqual(['f1', 'r1', 'r2', 'r5'])
    const rows = engine.db.rows("type <> 'dataroom'")
    expect(rows.map((r) => [r.id, r.displayName, r.remote_parent_id, r.local_parent_id, r.remote_size, r.file_version_set_id])).toEqual([
      ['a1', 'a.txt', 'r1', 'r1', 5, null],
      ['b1', 'b.pdf', 'f1', 'f1', 7, 'set-b'],
      ['e1', 'empty.txt', 'r1', 'r1', 0, null],
      ['f1', 'Docs', 'r1', 'r1', 0, null],
    ])
    // Docs is read ahead once Projects is listed, and its listing takes those pages: one request.
    expect(engine.contentRequests.map((v) => v.parentId)).toEqual(['r1', 'f1', 'r2', 'r5'])
    expect(engine.contentRequests[0]).toMatchObject({ page: { page: 0, size: 100, sort: { direction: 'ASC', sortBy: 'NAME' } }, fileStates: ['ACCESSIBLE', 'SHARED'] })
  })

  it('pages through a long folder, 100 items a page, and writes whole pages in one statement rather than one per child', async () => {
    const items = Array.from({ length: 250 }, (_, i) => file(`x${String(i).padStart(3, '0')}`, `f${i}.txt`, i))
    engine.content.set('r1', items)
    await engine.list('1', '/')
    engine.db.facility.resetCalls()
    await engine.list('2', '/Projects')
    expect(engine.contentRequests.map((v) => v.page.page)).toEqual([0, 1, 2])
    expect(names('2')).toEqual(items.map((i) => i.name))
    // Pages already at hand when one is handled go with it: a statement and a call per page at most.
    const inserts = engine.db.facility.calls.filter((c) => /^\s*INSERT/i.test(String(c.query)))
    expect(inserts.length).toBeGreaterThanOrEqual(2)
    expect(inserts.length).toBeLessThanOrEqual(4)
    // The rows come with their local states and the folder's mark: no second write of them.
    expect(engine.db.facility.calls.filter((c) => /^\s*UPDATE/i.test(String(c.query)))).toEqual([])
    // A handful of statements for the folder, not one or two per child.
    expect(engine.db.facility.count()).toBeLessThan(10)
    // One native call for the page of children, none per child.
    const reported = engine.native.callsOf('cmd_list_items').map((c) => (c.items as unknown[]).length)
    expect(reported.reduce((a, b) => a + b, 0)).toBe(250)
    expect(reported.slice(0, -1).every((n) => n % 100 === 0)).toBe(true)
    // One write per report, the last with the folder's mark.
    expect(inserts.length).toBe(reported.length)
    expect(engine.native.calls.filter((c) => c.name === 'cmd_list_file' || c.name === 'cmd_list_folder')).toEqual([])
    // The folder's rows are read once, not per page, with the folder itself by its path.
    expect(engine.db.facility.calls.filter((c) => /remote_parent_id/.test(String(c.query)) && !/^\s*INSERT/i.test(String(c.query)))).toHaveLength(1)
    // Beyond that, one look per report for ids the table may know elsewhere, never one per child.
    expect(engine.db.facility.calls.filter((c) => /json_each/.test(String(c.query)) && /^\s*SELECT/i.test(String(c.query))).length).toBeLessThanOrEqual(reported.length)
    // The answer follows, on its own.
    expect(engine.native.callsOf('cmd_list_items').map((c) => c.finalize)).toEqual(reported.map(() => undefined))
    expect(engine.native.callsOf('cmd_finalize_task').filter((c) => c.taskId === '2')).toHaveLength(1)
    expect(engine.native.finalized.filter((f) => f.taskId === '2')).toEqual([{ taskId: '2', errorCode: undefined }])
    const rows = engine.db.rows("remote_parent_id = 'r1'")
    expect(rows).toHaveLength(250)
    expect(rows.filter((r) => r.local_name !== r.remote_name || r.local_parent_id !== 'r1' || r.local_mtime !== r.remote_mtime)).toEqual([])
  })

  it.each([
    ['..', '..'],
    ['.', '.'],
    ['a slash', 'a/b'],
    ['a backslash', 'a\\b'],
    ['a control character', 'bell\u0007'],
    ['NUL', 'nul\u0000x'],
    ['a name over 255 bytes', '\u00e9'.repeat(128)],
    ['a case twin of a sibling', 'GOOD.txt'],
  ])('leaves out a server name with %s, reports it once, and lists the rest', async (_what, hostile) => {
    engine.content.set('r1', [file('g1', 'good.txt'), file('h1', hostile), folder('k1', 'Keep')])
    await engine.list('1', '/')
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(names('2')).toEqual(['good.txt', 'Keep'])
    expect(engine.db.rows("id = 'h1'")).toEqual([])
    // The kit asks again (say after a remount): still left out, not reported again.
    engine.db.exec("DELETE FROM node WHERE remote_parent_id = 'r1'")
    engine.db.exec("UPDATE node SET children_listed = 0 WHERE id = 'r1'")
    await engine.list('3', '/Projects')
    expect(names('3')).toEqual(['good.txt', 'Keep'])
    expect(warnings('Leaving out item h1')).toHaveLength(1)
  })

  it.each([
    ['another type in the same room', '/Projects/Docs', file('f1', 'collide.txt', 3), 'known as a folder, listed as a file'],
    ['the same type in another room', '/Finance', folder('f1', 'Specs again'), 'known in data room r1, listed in data room r2'],
  ])("refuses a listed item whose id is a known folder's with %s, and moves nothing", async (_what, target, reused, reason) => {
    engine.content.set('r1', [folder('f1', 'Specs'), folder('d1', 'Docs')])
    engine.content.set('f1', [file('h1', 'hello.txt', 5)])
    engine.content.set('d1', [reused, file('k1', 'keep.txt', 1)])
    engine.content.set('r2', [reused, file('k2', 'keep.txt', 1)])
    await engine.list('1', '/')
    await engine.list('2', '/Projects')
    await engine.list('3', '/Projects/Specs')
    const before = engine.db.rows("id IN ('f1', 'h1')")
    expect(await engine.list('4', target)).toBeUndefined()
    expect(engine.db.rows("id IN ('f1', 'h1')")).toEqual(before)
    expect(names('4')).toEqual(['keep.txt'])
    expect(warnings(`Refusing listed ${reused.type === 'FILE' ? 'file' : 'folder'} f1`).map(([line]) => String(line))).toEqual([
      expect.stringContaining(reason),
    ])
  })

  it('a data room that fails costs only itself; the initial sync still ends with the root', async () => {
    engine = await loadListingEngine({ datarooms: [room('r0', ''), room('r1', 'Projects')] })
    await engine.list('1', '/')
    expect(names('1')).toEqual(['Projects'])
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
  })

  it('when every data room fails the initial sync completes with none', async () => {
    engine = await loadListingEngine({ datarooms: [room('r0', ''), room('r1', '  ')] })
    expect(await engine.list('1', '/')).toBeUndefined()
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
  })

  it('leaves out a data room whose name cannot be a folder name, and tells the user once, when the initial sync completes with the root', async () => {
    engine = await loadListingEngine({ datarooms: [room('r1', 'a/b'), room('r2', '..'), room('r3', 'Fine')] })
    await engine.list('1', '/')
    expect(names('1')).toEqual(['Fine'])
    expect(engine.db.rows().map((r) => r.id)).toEqual(['r3'])
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
    await until(() => engine.native.callsOf('notification.notify').length > 0, 'the notice')
    expect(engine.native.callsOf('notification.notify')).toEqual([
      { title: 'Info', body: expect.stringMatching(/^2 items on the server were not synced because their names cannot be used on this computer/) },
    ])
  })

  it.each([
    ['a missing size', file('s1', 's.bin', null), 'Invalid size for item ID s1: null'],
    ['a negative size', file('s1', 's.bin', -4), 'Invalid size for item ID s1: -4'],
    ['a fractional size', file('s1', 's.bin', 1.5), 'Invalid size for item ID s1: 1.5'],
    ['a size of 2^53+1', file('s1', 's.bin', 2 ** 53 + 1), `Invalid size for item ID s1: ${2 ** 53}`],
    ['a size past 2^50', file('s1', 's.bin', 2 ** 50 + 1), `Invalid size for item ID s1: ${2 ** 50 + 1}`],
    ['no name', file('s1', ''), 'Invalid content item name for content item ID s1: name cannot be empty or null'],
  ])('leaves out a file with %s and lists the others', async (_what, bad, message) => {
    engine.content.set('r1', [file('a1', 'a.txt'), bad])
    await engine.list('1', '/')
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(names('2')).toEqual(['a.txt'])
    expect(vi.mocked(console.error).mock.calls.some(([l]) => String(l).includes(message))).toBe(true)
  })

  it('replaces a time of 0 or below by the current time, with the warning', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_800_000_000_000)
    engine.content.set('r1', [file('a1', 'a.txt', 1, { lastModified: 0 })])
    await engine.list('1', '/')
    await engine.list('2', '/Projects')
    expect(engine.native.listed.get('2')![0].createdAt).toBe(1_800_000_000_000)
    expect(warnings('[initSyncService] Invalid lastModified for item ID a1: 0. Using current timestamp: 1800000000000')).toHaveLength(1)
  })

  it('skips items whose local path would be too long and counts them', async () => {
    engine.native.syncFolder.path = '/home/user/Vaultbays Drive' // 26
    engine.content.set('r1', [file('a1', 'a'.repeat(250)), file('b1', 'b.txt')])
    await engine.list('1', '/')
    await engine.list('2', '/Projects')
    expect(names('2')).toEqual(['b.txt'])
  })
})

describe('a listing that failed is answered as failed', () => {
  it('a failing content listing fails the task, leaves no rows, and the next request lists the folder', async () => {
    engine = await loadListingEngine({ datarooms: [room('r1', 'Projects')] })
    engine.content.set('r1', [file('a1', 'a.txt')])
    await engine.list('1', '/')
    engine.failContent()
    expect(await engine.list('2', '/Projects')).toBe(CbfsErrorCode.NetworkError)
    expect(engine.native.listed.get('2')).toBeUndefined()
    expect(engine.db.rows("remote_parent_id = 'r1'")).toEqual([])
    engine.failContent(0)
    expect(await engine.list('3', '/Projects')).toBeUndefined()
    expect(names('3')).toEqual(['a.txt'])
  })

  it('a failing data-room query fails the root task; the kit asking again lists the rooms', async () => {
    let fail = true
    engine = await loadListingEngine()
    engine.sync.configureEngine({
      datarooms: {
        queryDatarooms: async () => {
          if (fail) throw Object.assign(new Error('no'), { name: 'NoAccessError' })
          return [room('r1', 'Projects')]
        },
        isDataroomDeselected: () => false,
      },
    })
    expect(await engine.list('1', '/')).toBe(CbfsErrorCode.UnauthorizedError)
    expect(engine.sync.useSyncStore().syncState).toBe('apiSyncInProgress')
    fail = false
    expect(await engine.list('2', '/')).toBeUndefined()
    expect(names('2')).toEqual(['Projects'])
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
  })

  describe('a first root listing that failed because the server was away', () => {
    let asked = 0
    let answerFrom = Infinity
    let reconcile: ReturnType<typeof vi.fn>

    beforeEach(async () => {
      asked = 0
      answerFrom = Infinity
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
      engine = await loadListingEngine()
      reconcile = vi.fn(async () => {})
      engine.sync.configureEngine({
        datarooms: {
          queryDatarooms: async () => {
            if (++asked < answerFrom) throw new Error('Failed to query datarooms')
            return [room('r1', 'Projects')]
          },
          isDataroomDeselected: () => false,
        },
        triggerImmediateSync: reconcile,
      })
      engine.native.emitFileSystemEvent({ taskid: '1', path: '/', type: 'get_datarooms' })
      for (let i = 0; i < 200 && engine.native.finalized.length === 0; i++) await vi.advanceTimersByTimeAsync(0)
      expect(engine.native.finalized).toEqual([{ taskId: '1', errorCode: CbfsErrorCode.NetworkError }])
    })

    const away = () => engine.sync.serverAwayDuringInitialSync.value

    it('asks the server again after 2 s, twice as long each time up to 60 s, says so meanwhile, and ends the initial sync once it answers', async () => {
      answerFrom = 9
      for (const [n, wait] of [2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000, 60_000].entries()) {
        expect(engine.sync.useSyncStore().syncState).toBe('apiSyncInProgress')
        expect(away()).toBe(true)
        await vi.advanceTimersByTimeAsync(wait - 1)
        expect(asked).toBe(n + 1)
        await vi.advanceTimersByTimeAsync(1)
        expect(asked).toBe(n + 2)
      }
      expect(engine.sync.useSyncStore().syncState).toBe('synced')
      expect(engine.sync.useSyncStore().persistedHasFirstSync).toBe(true)
      expect(away()).toBe(false)
      expect(engine.triggerStarts).toBe(1)
      // Nothing was listed: the reconciliation brings the data rooms.
      expect(reconcile).toHaveBeenCalledTimes(1)
      await vi.advanceTimersByTimeAsync(600_000)
      expect(asked).toBe(9)
    })

    it.each([
      ['the kit asks for the root again and it is answered', async () => {
        answerFrom = 1
        engine.native.emitFileSystemEvent({ taskid: '2', path: '/', type: 'get_datarooms' })
        for (let i = 0; i < 200 && engine.native.finalized.length < 2; i++) await vi.advanceTimersByTimeAsync(0)
        expect(names('2')).toEqual(['Projects'])
        expect(engine.sync.useSyncStore().syncState).toBe('synced')
      }],
      ['the engine is torn down', async () => engine.sync.resetInitialSyncTracker()],
    ])('stops asking when %s', async (_, end) => {
      await vi.advanceTimersByTimeAsync(2_000)
      expect(asked).toBe(2)
      await end()
      const before = asked
      await vi.advanceTimersByTimeAsync(600_000)
      expect(asked).toBe(before)
      expect(away()).toBe(false)
      expect(reconcile).not.toHaveBeenCalled()
    })
  })

  it('a folder the table does not know fails with FileOrFolderNotFound', async () => {
    engine = await loadListingEngine({ datarooms: [room('r1', 'Projects')] })
    await engine.list('1', '/')
    expect(await engine.list('2', '/Elsewhere')).toBe(CbfsErrorCode.FileOrFolderNotFound)
  })

  it('an answer left half-done is answered in full when asked again (rows already there are reported, not inserted twice)', async () => {
    engine = await loadListingEngine({ datarooms: [room('r1', 'Projects')] })
    engine.content.set('r1', [file('a1', 'a.txt'), file('b1', 'b.txt')])
    await engine.list('1', '/')
    engine.db.exec("INSERT INTO node (id, displayName, type, remote_name, remote_size, remote_parent_id) VALUES ('a1', 'a.txt', 'file', 'a.txt', 10, 'r1')")
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(names('2')).toEqual(['a.txt', 'b.txt'])
  })

  it('an item the server names with the folder\'s own id, or twice, is left out; the folder\'s row stays its own', async () => {
    engine = await loadListingEngine({ datarooms: [room('r1', 'Projects')] })
    engine.content.set('r1', [file('a1', 'a.txt'), file('r1', 'self.txt'), file('a1', 'again.txt'), file('b1', 'b.txt')])
    await engine.list('1', '/')
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(names('2')).toEqual(['a.txt', 'b.txt'])
    expect(engine.db.rows("id = 'r1'")[0]).toMatchObject({ type: 'dataroom', displayName: 'Projects', local_name: 'Projects', children_listed: 1 })
    expect(engine.db.rows("remote_parent_id = 'r1'").map((r) => [r.id, r.local_name])).toEqual([['a1', 'a.txt'], ['b1', 'b.txt']])
  }, 30_000)
})

describe("a folder's children in pages", () => {
  const children = (count: number) =>
    Array.from({ length: count }, (_, i) => {
      const id = `c${String(i).padStart(4, '0')}`
      return i % 100 === 7 ? folder(id, `Dir ${i}`, { publicLink: { isPubliclyShared: true } }) : file(id, `f${i}.txt`, i)
    })
  const errors = (text: string) => vi.mocked(console.error).mock.calls.filter(([line]) => String(line).includes(text))
  const listedFlag = (id: string) => engine.db.rows(`id = '${id}'`)[0]?.children_listed

  beforeEach(async () => {
    engine = await loadListingEngine({ datarooms: [room('r1', 'Projects')] })
  })

  it('reports each server page in one native call in server order; a child the native side refuses costs only itself', async () => {
    const items = children(1100)
    items[612] = file('c0612', 'bad:name.txt', 3)
    engine.content.set('r1', items)
    await engine.list('1', '/')
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    const reported = engine.native.callsOf('cmd_list_items').map((c) => (c.items as unknown[]).length)
    expect(reported.reduce((a, b) => a + b, 0)).toBe(1100)
    expect(reported.every((n) => n <= 500 && n % 100 === 0)).toBe(true)
    const kept = items.filter((item) => item.id !== 'c0612')
    expect(names('2')).toEqual(kept.map((item) => item.name))
    const listed = engine.native.listed.get('2')!
    expect(listed[7]).toEqual({ kind: 'folder', name: 'Dir 7', createdAt: 1_700_000_000_000, lastModifiedDate: 1_700_000_000_000, isPublic: true })
    expect(listed[8]).toEqual({ kind: 'file', name: 'f8.txt', size: 8, createdAt: 1_700_000_000_000, lastModifiedDate: 1_700_000_000_000 })
    expect(engine.db.rows("id = 'c0612'")).toEqual([])
    expect(errors('Validation failed for nodeId=c0612')).toHaveLength(1)
    expect(engine.db.rows("remote_parent_id = 'r1' AND local_name IS NOT NULL")).toHaveLength(1099)
    expect(listedFlag('r1')).toBe(1)
  })

  // The last page is written with the mark beside its report; the answer follows once the kit took it.
  it.each([
    ['taken whole', -1, undefined, 150, 1],
    ['with a child the kit refuses: the row goes, the answer follows on its own', 120, undefined, 149, 1],
    ['whose answer the kit refuses: nothing counts as on disk, unmarked', -1, 'CBFS Sync error: no space', 0, 0],
  ])('a last page %s', async (_what, refused, answerFailure, onDisk, mark) => {
    const items = children(150)
    if (refused >= 0) items[refused] = file(`c0${refused}`, 'bad:name.txt', 3)
    engine.content.set('r1', items)
    await engine.list('1', '/')
    if (answerFailure) engine.native.failNext('cmd_finalize_task', answerFailure)
    engine.native.emitFileSystemEvent({ taskid: '2', path: '/Projects', type: 'get_parent_content' })
    await until(() => engine.native.callsOf('cmd_finalize_task').some((c) => c.taskId === '2'), 'the answer of task 2')
    for (let i = 0; i < 20; i++) await settle()
    const answered = engine.native.finalized.find((f) => f.taskId === '2')
    expect(engine.native.callsOf('cmd_list_items').at(-1)!.finalize).toBeUndefined()
    if (refused >= 0) expect(engine.db.rows(`id = 'c0${refused}'`)).toEqual([])
    expect(engine.db.rows("remote_parent_id = 'r1' AND local_name IS NOT NULL")).toHaveLength(onDisk)
    expect(listedFlag('r1')).toBe(mark)
    expect(answered).toEqual(answerFailure ? undefined : { taskId: '2', errorCode: undefined })
    // Answered once, whichever way.
    expect(engine.native.callsOf('cmd_finalize_task').filter((c) => c.taskId === '2')).toHaveLength(1)
  })

  it('a page the native side refuses whole costs only its own children', async () => {
    engine.content.set('r1', children(700))
    await engine.list('1', '/')
    engine.native.failNext('cmd_list_items', 'CBFS Sync error: busy')
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(names('2')).toEqual(children(700).slice(100).map((item) => item.name))
    expect(engine.db.rows("remote_parent_id = 'r1'").map((r) => r.id)).toEqual(children(700).slice(100).map((item) => item.id))
    expect(errors('Validation failed for nodeId=')).toHaveLength(100)
  })

  it('reports and writes each page while the next one is fetched, one page ahead at most; the last page marks the folder', async () => {
    engine.content.set('r1', children(250))
    await engine.list('1', '/')
    const held = engine.holdContentPage(1)
    engine.native.emitFileSystemEvent({ taskid: '2', path: '/Projects', type: 'get_parent_content' })
    const written = () => engine.db.rows("remote_parent_id = 'r1' AND local_name IS NOT NULL").length
    await until(() => engine.native.callsOf('cmd_list_items').length === 1 && written() === 100, 'page 0 reported and written')
    expect(engine.contentRequests.filter((r) => r.parentId === 'r1').map((r) => r.page.page)).toEqual([0, 1])
    expect(engine.native.finalized.some((f) => f.taskId === '2')).toBe(false)
    expect(listedFlag('r1')).toBe(0)
    held.release()
    await until(() => engine.native.finalized.some((f) => f.taskId === '2'), 'the answer of task 2')
    expect(engine.native.finalized.find((f) => f.taskId === '2')!.errorCode).toBeUndefined()
    expect(written()).toBe(250)
    expect(listedFlag('r1')).toBe(1)
  })

  it('while another folder lists, a folder gathers its pages into one report and one write', async () => {
    engine = await loadListingEngine({ datarooms: [room('r1', 'Projects'), room('r2', 'Finance')] })
    engine.content.set('r1', children(250))
    engine.content.set('r2', children(250).map((child) => ({ ...child, id: `d${child.id}` })))
    await engine.list('1', '/')
    engine.db.facility.resetCalls()
    engine.native.emitFileSystemEvent({ taskid: '2', path: '/Projects', type: 'get_parent_content' })
    engine.native.emitFileSystemEvent({ taskid: '3', path: '/Finance', type: 'get_parent_content' })
    await until(() => ['2', '3'].every((id) => engine.native.finalized.some((f) => f.taskId === id)), 'both answers')
    expect(engine.native.callsOf('cmd_list_items').map((c) => (c.items as unknown[]).length)).toEqual([250, 250])
    // Per folder, one write of the rows with its mark.
    expect(engine.db.facility.calls.filter((c) => /^\s*INSERT/i.test(String(c.query)))).toHaveLength(2)
    expect(engine.native.finalized.filter((f) => f.taskId !== '1').map((f) => f.errorCode)).toEqual([undefined, undefined])
    expect(listedFlag('r1')).toBe(1)
    expect(listedFlag('r2')).toBe(1)
    expect(engine.db.rows("remote_parent_id IN ('r1', 'r2') AND local_name IS NOT NULL")).toHaveLength(500)
  })

  it('a page that fails after others were written takes them back and fails the task', async () => {
    engine.content.set('r1', children(250))
    await engine.list('1', '/')
    let written = 0
    const heal = engine.db.facility.failWhen((query) => /INSERT INTO node/.test(query) && written > 0)
    const held = engine.holdContentPage(2)
    engine.native.emitFileSystemEvent({ taskid: '2', path: '/Projects', type: 'get_parent_content' })
    await until(() => engine.db.rows("remote_parent_id = 'r1'").length === 200, 'pages 0 and 1 written')
    written = 1
    held.release()
    await until(() => engine.native.finalized.some((f) => f.taskId === '2'), 'the answer of task 2')
    expect(engine.native.finalized.find((f) => f.taskId === '2')!.errorCode).toBe(CbfsErrorCode.OperationError)
    expect(engine.db.rows("remote_parent_id = 'r1'")).toEqual([])
    expect(listedFlag('r1')).toBe(0)
    heal()
    expect(await engine.list('3', '/Projects')).toBeUndefined()
    expect(engine.db.rows("remote_parent_id = 'r1' AND local_name IS NOT NULL")).toHaveLength(250)
  })

  it('when the answer of the listing fails, no child counts as on disk and the folder stays unmarked; the next request records them', async () => {
    engine.content.set('r1', children(3))
    await engine.list('1', '/')
    engine.native.failNext('cmd_finalize_task', 'CBFS Sync error: task gone')
    engine.native.emitFileSystemEvent({ taskid: '2', path: '/Projects', type: 'get_parent_content' })
    await until(() => engine.native.callsOf('cmd_finalize_task').some((c) => c.taskId === '2'), 'the answer of task 2')
    for (let i = 0; i < 20; i++) await settle()
    expect(engine.db.rows("remote_parent_id = 'r1'")).toHaveLength(3)
    expect(engine.db.rows("remote_parent_id = 'r1' AND local_name IS NOT NULL")).toEqual([])
    expect(listedFlag('r1')).toBe(0)
    expect(await engine.list('3', '/Projects')).toBeUndefined()
    expect(engine.db.rows("remote_parent_id = 'r1' AND local_name IS NOT NULL")).toHaveLength(3)
    expect(listedFlag('r1')).toBe(1)
  })

  it('a page dropped at teardown fails the task once and leaves the folder unmarked, so a later start lists it again', async () => {
    engine.content.set('r1', children(3))
    await engine.list('1', '/')
    // A short action still running holds the folder's page in the queue.
    const gate = deferred()
    const noop = async () => {}
    const running = engine.sync.addActionSyncQueue(engine.sync.listDirectoryAction('r1', '9', 'dataroom', noop, noop, () => gate.promise))
    engine.native.emitFileSystemEvent({ taskid: '2', path: '/Projects', type: 'get_parent_content' })
    await until(() => engine.sync.syncQueueSize() === 1, 'the page queued')
    await engine.sync.beginSyncTeardown()
    gate.resolve()
    await running
    for (let i = 0; i < 20; i++) await settle()
    expect(engine.native.finalized.filter((f) => f.taskId === '2')).toEqual([{ taskId: '2', errorCode: CbfsErrorCode.OperationError }])
    expect(engine.native.callsOf('cmd_list_items')).toEqual([])
    expect(listedFlag('r1')).toBe(0)
  })
})

// Each case starts the engine twice (a restart): more than the default time on a loaded machine.
describe('the listing record and a crash', { timeout: 60_000 }, () => {
  const ROOMS = { datarooms: [room('r1', 'Projects')] }
  const CHILDREN = [file('a1', 'a.txt', 5), folder('d1', 'Docs'), file('b1', 'b.txt', 0)]
  const recorded = (db: ListingEngine['db']) => db.rows("remote_parent_id = 'r1' AND local_name IS NOT NULL AND local_parent_id = 'r1'").map((r) => r.id)

  // A run that lists the root and then /Projects, as the kit opens it; `step` says how that listing ends.
  async function firstRun(step: 'killed before the answer' | 'record fails') {
    engine = await loadListingEngine(ROOMS)
    engine.content.set('r1', CHILDREN)
    await engine.list('1', '/')
    if (step === 'record fails') {
      engine.db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF children_listed ON node BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END")
      return engine.list('2', '/Projects')
    }
    // The program dies while the kit has the answer in hand: it never takes it.
    const commands = (engine.native as unknown as { commands: Record<string, (a: unknown) => unknown> }).commands
    const finalize = commands.cmd_finalize_task
    commands.cmd_finalize_task = (a) => ((a as { taskId: string }).taskId === '2' ? new Promise(() => {}) : finalize(a))
    engine.native.emitFileSystemEvent({ taskid: '2', path: '/Projects', type: 'get_parent_content' })
    await until(() => engine.native.callsOf('cmd_finalize_task').some((c) => c.taskId === '2'), 'the answer of task 2')
    return undefined
  }

  async function restart(db: ListingEngine['db'], stores: ListingEngine['native']['stores']) {
    engine = await loadListingEngine({ ...ROOMS, stores }, db)
    engine.content.set('r1', CHILDREN)
  }

  // Nothing is marked in the kit, so after the restart it asks again: a record that was
  // written answers it from the table; a failed one left nothing, and the server is asked.
  it.each([
    { step: 'killed before the answer' as const, failed: undefined, serverAsked: 0 },
    { step: 'record fails' as const, failed: CbfsErrorCode.OperationError, serverAsked: 1 },
  ])('$step: the kit asks again and the folder is readable after a restart', async ({ step, failed, serverAsked }) => {
    expect(await firstRun(step)).toBe(failed)
    const { db, stores } = { db: engine.db, stores: engine.native.stores }
    if (step === 'record fails') {
      // The failed write left no half: no child's row, none on disk, the folder unmarked.
      expect(db.rows("remote_parent_id = 'r1'")).toEqual([])
      expect(recorded(db)).toEqual([])
      expect(db.rows("id = 'r1'")[0].children_listed).toBe(0)
      db.exec('DROP TRIGGER refuse')
    } else {
      expect(recorded(db)).toEqual(['a1', 'b1', 'd1'])
    }
    await restart(db, stores)
    const requests = engine.contentRequests.length
    await engine.list('1', '/')
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(names('2').sort()).toEqual(['Docs', 'a.txt', 'b.txt'])
    expect(engine.contentRequests.slice(requests).filter((r) => r.parentId === 'r1')).toHaveLength(serverAsked)
    expect(recorded(engine.db)).toEqual(['a1', 'b1', 'd1'])
    expect(engine.db.rows("id = 'r1'")[0].children_listed).toBe(1)
  })

  it('a start repairs what the old order left (the kit took the listing, the record was lost), and the folder\'s items are found', async () => {
    const db = await createNodeDbFake()
    // The old order: rows inserted, the kit answered and holds the folder as listed, the record never written.
    db.exec(`INSERT INTO node (id, displayName, type, remote_name, remote_size, remote_mtime, remote_parent_id, local_name, local_mtime, local_parent_id) VALUES
      ('r1', 'Projects', 'dataroom', 'Projects', NULL, 100, NULL, 'Projects', 100, NULL),
      ('d1', 'Docs', 'folder', 'Docs', 0, 200, 'r1', NULL, NULL, NULL),
      ('a1', 'a.txt', 'file', 'a.txt', 5, 300, 'r1', NULL, NULL, NULL),
      ('c1', 'c.txt', 'file', 'c.txt', 2, 400, 'd1', NULL, NULL, NULL),
      ('r2', 'Finance', 'dataroom', 'Finance', NULL, 100, NULL, 'Finance', 100, NULL),
      ('g1', 'gone.txt', 'file', 'gone.txt', 1, 100, 'r2', NULL, NULL, 'r2')`)
    db.exec("UPDATE node SET children_listed = 1 WHERE id = 'r2'")
    engine = await loadListingEngine({ stores: { sync: { persistedHasFirstSync: true } } }, db)
    const { nodeRepository } = await import('../nodedb')
    for (const [path, id] of [['/Projects/a.txt', 'a1'], ['/Projects/Docs', 'd1'], ['/Projects/Docs/c.txt', 'c1']])
      expect((await nodeRepository.getNodeByPath(path)).id).toBe(id)
    expect(db.rows("id IN ('r1', 'd1')").map((r) => r.children_listed)).toEqual([1, 1])
    expect(db.rows("id = 'a1'")[0]).toMatchObject({ local_name: 'a.txt', local_mtime: 300, local_parent_id: 'r1', local_size: null })
    // A folder the table holds as listed is left as it is.
    expect(db.rows("id = 'g1'")[0].local_name).toBeNull()
    // The kit asking for such a folder again (it had not taken the listing after all) gets the table's rows.
    expect(await engine.list('1', '/')).toBeUndefined()
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(names('2').sort()).toEqual(['Docs', 'a.txt'])
    expect(engine.contentRequests).toEqual([])
  })
})

describe('first run edge cases', () => {
  it('with no writable, selected data room the root is answered empty and the initial sync completes at once', async () => {
    engine = await loadListingEngine({ datarooms: [room('r1', 'Secret', { encrypted: true })] })
    expect(await engine.list('1', '/')).toBeUndefined()
    expect(engine.native.listed.get('1')).toBeUndefined()
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
    expect(engine.triggerStarts).toBe(1)
  })

  it('a folder listing before any root listing in the page is still listed in full', async () => {
    engine = await loadListingEngine()
    engine.db.exec("INSERT INTO node (id, displayName, type, remote_name, local_name) VALUES ('r1', 'Projects', 'dataroom', 'Projects', 'Projects')")
    engine.content.set('r1', [file('a1', 'a.txt')])
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(names('2')).toEqual(['a.txt'])
  })
})

describe('restore from the table', () => {
  async function restoreEngine() {
    const db = await createNodeDbFake()
    db.exec(`INSERT INTO node (id, displayName, type, remote_name, remote_size, remote_mtime, remote_parent_id, local_name, local_size, local_mtime, local_parent_id, is_public) VALUES
      ('r1', 'Projects', 'dataroom', 'Projects', NULL, 100, NULL, 'Projects', NULL, 100, NULL, 1),
      ('r2', 'Finance', 'dataroom', 'Finance', NULL, NULL, NULL, 'Finance', NULL, NULL, NULL, 0),
      ('r3', 'Legal', 'dataroom', 'Legal', NULL, 100, NULL, NULL, NULL, NULL, NULL, 0),
      ('f1', 'Docs', 'folder', 'Docs', 0, 200, 'r1', 'Docs', NULL, 200, 'r1', 0),
      ('a1', 'a.txt', 'file', 'a.txt', 5, 300, 'r1', 'a.txt', NULL, 300, 'r1', 0),
      ('n1', 'n.txt', 'file', 'n.txt', NULL, 300, 'r1', 'n.txt', NULL, 300, 'r1', 0),
      ('t1', 'gone.txt', 'file', 'gone.txt', 5, 300, 'r1', NULL, NULL, NULL, 'r1', 0)`)
    db.exec("UPDATE node SET children_listed = 1 WHERE id = 'r1'")
    return loadListingEngine({ stores: { sync: { persistedHasFirstSync: true } } }, db)
  }

  it('lists data rooms and folders from the table without asking the server', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_900_000_000_000)
    engine = await restoreEngine()
    expect(await engine.list('1', '/')).toBeUndefined()
    expect(engine.native.listed.get('1')).toEqual(
      expect.arrayContaining([
        { kind: 'dataroom', name: 'Projects', createdAt: 100, isPublic: true },
        { kind: 'dataroom', name: 'Finance', createdAt: 1_900_000_000_000, isPublic: false },
      ]),
    )
    // A room the reconciliation has not placed on disk yet is left to it.
    expect(names('1').sort()).toEqual(['Finance', 'Projects'])
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
    // A file row with no size at all fails alone; a row without a local name is not on disk.
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(names('2').sort()).toEqual(['Docs', 'a.txt'])
    expect(engine.contentRequests).toEqual([])
    expect(vi.mocked(console.error).mock.calls.some(([l]) => String(l).includes('Invalid size for item ID n1: null'))).toBe(true)
  })

  it('restores a folder 500 children per native call; a child the native side refuses costs only itself', async () => {
    const db = await createNodeDbFake()
    const rows = Array.from({ length: 600 }, (_, i) => `('k${i}', 'k${i}${i === 42 ? ':' : ''}.txt', 'file', 'k${i}.txt', ${i}, 300, 'r1', 'k${i}.txt', NULL, 300, 'r1')`)
    db.exec(`INSERT INTO node (id, displayName, type, remote_name, remote_size, remote_mtime, remote_parent_id, local_name, local_size, local_mtime, local_parent_id) VALUES
      ('r1', 'Projects', 'dataroom', 'Projects', NULL, 100, NULL, 'Projects', NULL, 100, NULL), ${rows.join(', ')}`)
    db.exec("UPDATE node SET children_listed = 1 WHERE id = 'r1'")
    engine = await loadListingEngine({ stores: { sync: { persistedHasFirstSync: true } } }, db)
    await engine.list('1', '/')
    expect(await engine.list('2', '/Projects')).toBeUndefined()
    expect(engine.native.callsOf('cmd_list_items').map((c) => (c.items as unknown[]).length)).toEqual([500, 100])
    expect(names('2')).toHaveLength(599)
    expect(names('2')).not.toContain('k42:.txt')
    expect(engine.native.listed.get('2')!.find((e) => e.name === 'k599.txt')).toMatchObject({ kind: 'file', size: 599 })
    expect(vi.mocked(console.error).mock.calls.filter(([l]) => String(l).includes('Failed to restore content item'))).toHaveLength(1)
    expect(engine.contentRequests).toEqual([])
  })

  it('a data room that cannot be reported is logged as one of the total, and the task still succeeds', async () => {
    engine = await restoreEngine()
    engine.native.failNext('cmd_list_dataroom', 'CBFS Sync error: refused')
    expect(await engine.list('1', '/')).toBeUndefined()
    expect(vi.mocked(console.error).mock.calls.some(([l]) => String(l).includes('DB restore completed but 1 of 2 datarooms were not restored successfully'))).toBe(true)
  })

  it('ends with the root answered, and reconciles 10 s later without holding the task', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    engine = await restoreEngine()
    const reconcile = vi.fn(async () => {})
    engine.sync.configureEngine({ triggerImmediateSync: reconcile })
    engine.native.emitFileSystemEvent({ taskid: '1', path: '/', type: 'get_datarooms' })
    for (let i = 0; i < 200 && engine.native.finalized.length === 0; i++) await vi.advanceTimersByTimeAsync(0)
    expect(engine.native.finalized).toEqual([{ taskId: '1', errorCode: undefined }])
    expect(engine.sync.useSyncStore().syncState).toBe('synced')
    await vi.advanceTimersByTimeAsync(9_900)
    expect(reconcile).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(100)
    expect(reconcile).toHaveBeenCalledTimes(1)
    expect(vi.mocked(console.error).mock.calls.some(([l]) => String(l).includes('INACTIVITY TIMEOUT'))).toBe(false)
  })

  it('a folder whose children were never listed from the server is listed from the server, with its rows kept', async () => {
    engine = await restoreEngine()
    // Finance was never opened; a reconciliation already put one of its items in the table.
    engine.db.exec(`INSERT INTO node (id, displayName, type, remote_name, remote_size, remote_parent_id, local_name, local_size, local_parent_id)
      VALUES ('b1', 'b.txt', 'file', 'b.txt', 4, 'r2', 'b.txt', 4, 'r2')`)
    engine.content.set('r2', [file('b1', 'b.txt', 4), folder('g1', 'Deep')])
    engine.content.set('g1', [file('c1', 'c.txt', 2)])
    await engine.list('1', '/')
    expect(await engine.list('2', '/Finance')).toBeUndefined()
    expect(names('2')).toEqual(['b.txt', 'Deep'])
    expect(await engine.list('3', '/Finance/Deep')).toBeUndefined()
    expect(names('3')).toEqual(['c.txt'])
    expect(engine.contentRequests.map((v) => v.parentId)).toEqual(['r2', 'g1'])
    expect(engine.db.rows("remote_parent_id = 'r2'").map((r) => r.id)).toEqual(['b1', 'g1'])
    // Listed once from the server: the kit asking again (after a remount) gets the table's rows.
    expect(await engine.list('4', '/Finance')).toBeUndefined()
    expect(names('4').sort()).toEqual(['Deep', 'b.txt'])
    expect(engine.contentRequests).toHaveLength(2)
  })

  it('a root listing after the engine resumed without one is answered from the table and moves no state', async () => {
    engine = await restoreEngine()
    const store = engine.sync.useSyncStore()
    store.setDbRestoreInProgress()
    store.setSynced()
    expect(await engine.list('1', '/')).toBeUndefined()
    expect(names('1').sort()).toEqual(['Finance', 'Projects'])
    expect(store.syncState).toBe('synced')
    expect(engine.sync.isInitialSyncTrackerActive()).toBe(false)
    expect(engine.triggerStarts).toBe(0)
  })

  it('a folder path the table does not know is answered as failed', async () => {
    engine = await restoreEngine()
    await engine.list('1', '/')
    expect(await engine.list('2', '/Nowhere')).toBe(CbfsErrorCode.FileOrFolderNotFound)
  })
})
