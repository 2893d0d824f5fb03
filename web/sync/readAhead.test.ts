import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { settle } from './testing/harness'
import { file, folder, loadListingEngine, room, until, type ListingEngine } from './testing/listingFixture'

let engine: ListingEngine

beforeEach(async () => {
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  engine = await loadListingEngine({ datarooms: [room('r1', 'Projects')] })
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

const files = (prefix: string, count: number) =>
  Array.from({ length: count }, (_, i) => file(`${prefix}${String(i).padStart(3, '0')}`, `${prefix}-${i}.txt`, i))
const asked = (parentId: string) => engine.contentRequests.filter((r) => r.parentId === parentId).map((r) => r.page.page)
const names = (taskId: string) => (engine.native.listed.get(taskId) ?? []).map((e) => e.name)
// The module the engine of this test loaded.
const readAheadModule = () => import('./readAhead')

async function settled(turns = 30): Promise<void> {
  for (let i = 0; i < turns; i++) await settle()
}

describe('reading ahead the subfolders of a folder just listed', () => {
  it('a subfolder opened next takes the pages read ahead: the server is asked once, and the pages go in one report and one write', async () => {
    engine.content.set('r1', [folder('d1', 'Docs'), file('a1', 'a.txt', 1)])
    engine.content.set('d1', files('x', 250))
    await engine.list('1', '/')
    await engine.list('2', '/Projects')
    await until(() => asked('d1').length === 3, 'Docs read ahead')
    await settled()
    engine.db.facility.resetCalls()
    const reports = engine.native.callsOf('cmd_list_items').length
    expect(await engine.list('3', '/Projects/Docs')).toBeUndefined()
    expect(asked('d1')).toEqual([0, 1, 2])
    expect(names('3')).toEqual(files('x', 250).map((f) => f.name))
    expect(engine.native.callsOf('cmd_list_items').slice(reports).map((c) => (c.items as unknown[]).length)).toEqual([250])
    // The rows with the folder's mark, in one statement.
    expect(engine.db.facility.calls.filter((c) => /^\s*INSERT/i.test(String(c.query)))).toHaveLength(1)
    expect(engine.db.rows("remote_parent_id = 'd1' AND local_name IS NOT NULL")).toHaveLength(250)
    expect(engine.db.rows("id = 'd1'")[0].children_listed).toBe(1)
  })

  it('a subfolder opened while its pages are still being read ahead waits for them instead of asking again', async () => {
    engine.content.set('r1', [folder('d1', 'Docs')])
    engine.content.set('d1', files('x', 150))
    await engine.list('1', '/')
    const held = engine.holdContentPage(1)
    await engine.list('2', '/Projects')
    await until(() => asked('d1').length === 2, 'page 1 of Docs asked')
    engine.native.emitFileSystemEvent({ taskid: '3', path: '/Projects/Docs', type: 'get_parent_content' })
    await settled()
    expect(engine.native.finalized.some((f) => f.taskId === '3')).toBe(false)
    held.release()
    await until(() => engine.native.finalized.some((f) => f.taskId === '3'), 'the answer of task 3')
    expect(engine.native.finalized.find((f) => f.taskId === '3')!.errorCode).toBeUndefined()
    expect(asked('d1')).toEqual([0, 1])
    expect(names('3')).toEqual(files('x', 150).map((f) => f.name))
  })

  it('pages read ahead longer ago than they stay fresh are not used: the server is asked again', async () => {
    const { readAheadTesting, READ_AHEAD_FRESH_MS } = await readAheadModule()
    let now = 1_000_000
    readAheadTesting.setClock(() => now)
    engine.content.set('r1', [folder('d1', 'Docs')])
    engine.content.set('d1', [file('b1', 'old.txt', 1)])
    await engine.list('1', '/')
    await engine.list('2', '/Projects')
    await until(() => asked('d1').length === 1, 'Docs read ahead')
    // Changed on the server since.
    engine.content.set('d1', [file('b2', 'new.txt', 1)])
    now += READ_AHEAD_FRESH_MS + 1
    expect(await engine.list('3', '/Projects/Docs')).toBeUndefined()
    expect(asked('d1')).toEqual([0, 0])
    expect(names('3')).toEqual(['new.txt'])
  })

  it('what was read ahead is dropped when the engine stops or compares with the server, and asked again then', async () => {
    const { dropReadAheads, readAheadTesting } = await readAheadModule()
    engine.content.set('r1', [folder('d1', 'Docs'), folder('d2', 'Mail')])
    engine.content.set('d1', [file('b1', 'b.txt', 1)])
    engine.content.set('d2', [file('m1', 'm.txt', 1)])
    await engine.list('1', '/')
    await engine.list('2', '/Projects')
    await until(() => asked('d1').length === 1 && asked('d2').length === 1, 'both read ahead')
    expect(readAheadTesting.held().sort()).toEqual(['d1', 'd2'])
    dropReadAheads()
    expect(readAheadTesting.held()).toEqual([])
    expect(await engine.list('3', '/Projects/Docs')).toBeUndefined()
    expect(asked('d1')).toEqual([0, 0])
  })

  it('reads ahead only subfolders never listed, at most 16 of one listing and two at a time', async () => {
    const { READ_AHEAD_FOLDERS, READ_AHEAD_RUNNING, readAheadTesting } = await readAheadModule()
    const subfolders = Array.from({ length: 20 }, (_, i) => folder(`s${String(i).padStart(2, '0')}`, `Sub ${i}`))
    engine.content.set('r1', [...subfolders, file('a1', 'a.txt', 1)])
    for (const sub of subfolders) engine.content.set(sub.id, files(sub.id, 120))
    await engine.list('1', '/')
    // One of them was listed before (by a reconciliation, say): the table answers it.
    engine.db.exec("INSERT INTO node (id, displayName, type, remote_name, remote_parent_id, local_name, local_parent_id, children_listed) VALUES ('s03', 'Sub 3', 'folder', 'Sub 3', 'r1', 'Sub 3', 'r1', 1)")
    const running: number[] = []
    const watch = setInterval(() => running.push(readAheadTesting.running()), 0)
    await engine.list('2', '/Projects')
    await until(() => engine.contentRequests.filter((r) => r.parentId !== 'r1').length === READ_AHEAD_FOLDERS * 2, 'the read-ahead')
    await settled()
    clearInterval(watch)
    const readAhead = [...new Set(engine.contentRequests.filter((r) => r.parentId !== 'r1').map((r) => r.parentId))]
    expect(readAhead).toHaveLength(READ_AHEAD_FOLDERS)
    expect(readAhead).not.toContain('s03')
    expect(readAhead).toEqual(subfolders.map((s) => s.id).filter((id) => id !== 's03').slice(0, READ_AHEAD_FOLDERS))
    expect(Math.max(...running)).toBeLessThanOrEqual(READ_AHEAD_RUNNING)
  })

  it("reads ahead the subfolders of the folder listed last before its parent's other subfolders", async () => {
    // F0 is read ahead whole; F1 and F2 wait on their second page, so F3 to F5 wait their turn.
    engine.content.set('r1', ['f0', 'f1', 'f2', 'f3', 'f4', 'f5'].map((id, i) => folder(id, `Folder ${i}`)))
    engine.content.set('f0', [folder('g0', 'Sub'), file('a1', 'a.txt', 1)])
    for (const id of ['f1', 'f2', 'f3', 'f4', 'f5']) engine.content.set(id, files(id, 150))
    engine.content.set('g0', files('g', 10))
    const second = engine.holdContentPage(1)
    await engine.list('1', '/')
    await engine.list('2', '/Projects')
    await until(() => asked('f2').length === 2, 'F1 and F2 held on their second page')
    expect(await engine.list('3', '/Projects/Folder 0')).toBeUndefined()
    expect(asked('f0')).toEqual([0])
    second.release()
    await until(() => asked('f5').length > 0, 'the read-ahead done')
    await settled()
    const first = (id: string) => engine.contentRequests.findIndex((r) => r.parentId === id)
    expect(first('g0')).toBeGreaterThan(first('f2'))
    expect(first('g0')).toBeLessThan(first('f3'))
  })

  it('reads ahead a few pages of a long subfolder; its listing takes them and asks the rest', async () => {
    const { READ_AHEAD_PAGES } = await readAheadModule()
    engine.content.set('r1', [folder('d1', 'Docs')])
    engine.content.set('d1', files('x', 100 * (READ_AHEAD_PAGES + 3) - 20))
    await engine.list('1', '/')
    await engine.list('2', '/Projects')
    await until(() => asked('d1').length === READ_AHEAD_PAGES, 'the pages read ahead')
    await settled()
    expect(asked('d1')).toEqual([...Array(READ_AHEAD_PAGES).keys()])
    expect(await engine.list('3', '/Projects/Docs')).toBeUndefined()
    expect(asked('d1')).toEqual([...Array(READ_AHEAD_PAGES + 3).keys()])
    expect(names('3')).toEqual(files('x', 100 * (READ_AHEAD_PAGES + 3) - 20).map((f) => f.name))
  })

  it('a read ahead that fails leaves the listing to the server', async () => {
    engine.content.set('r1', [folder('d1', 'Docs')])
    engine.content.set('d1', [file('b1', 'b.txt', 1)])
    await engine.list('1', '/')
    engine.failContent(1, 'd1')
    await engine.list('2', '/Projects')
    await until(() => asked('d1').length === 1, 'Docs read ahead')
    await settled()
    expect(await engine.list('3', '/Projects/Docs')).toBeUndefined()
    expect(names('3')).toEqual(['b.txt'])
    expect(asked('d1')).toEqual([0, 0])
  })
})
