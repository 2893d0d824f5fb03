import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ServerContentItem } from './remoteContent'
import { file, folder, loadRemoteEngine, room, type RemoteEngine } from './testing/remoteFixture'

beforeEach(() => {
  for (const level of ['error', 'warn', 'debug', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__vaultbaysBridge
})

const lines = (level: 'warn' | 'error' | 'info', text: string) =>
  vi.mocked(console[level]).mock.calls.filter(([line]) => String(line).includes(text))

let engine: RemoteEngine

// ---- what a faulty server answers -----------------------------------------------------------

type Fault = (page: number, size: number) => { ids: string[]; hasAfter: boolean }

const FAULTS: Record<string, Fault> = {
  // The same full page, whatever page is asked.
  'a repeated full page': (_page, size) => ({ ids: Array.from({ length: size }, (_, i) => `same-${i}`), hasAfter: true }),
  // Always new items, always another page.
  'a page that never ends': (page, size) => ({ ids: Array.from({ length: size }, (_, i) => `p${page}-${i}`), hasAfter: true }),
  // A full page the server marks as the last.
  'a full page with hasAfter false': (page, size) => ({
    ids: page === 0 ? Array.from({ length: size }, (_, i) => `only-${i}`) : [],
    hasAfter: false,
  }),
}

function answerFault(fault: Fault) {
  return (operationName: string, variables: Record<string, any>) => {
    const { page, size } = variables.page as { page: number; size: number }
    const { ids, hasAfter } = fault(page, size)
    if (operationName === 'getDatarooms')
      return {
        data: {
          listDataroomsOnWhichIHaveAccess: ids.map((id) => ({
            __typename: 'Dataroom',
            id,
            name: id,
            encrypted: false,
            createdAt: 1,
            totalFileSize: 0,
            accessRolesAssignedToMeV2: [{ __typename: 'AccessRole', accessRoleName: 'EDITOR', forDataroom: null }],
            publicLink: null,
          })),
        },
      }
    if (operationName === 'getContent')
      return {
        data: {
          listContentFromDataroomOnWhichIHaveAccessV2: {
            __typename: 'DataroomContentItemPage',
            items: ids.map((id) => ({ __typename: 'DataroomContentItem', ...file(id, `${id}.txt`, 1, { parentId: 'A' }) })),
            hasBefore: page > 0,
            hasAfter,
            page,
            pageSize: size,
          },
        },
      }
    return undefined
  }
}

/** The three listings of the program, each asked to the end (or to its failure). */
const LISTINGS: Record<string, () => Promise<number>> = {
  'the data-room list': async () => (await (await import('../datarooms/datarooms')).queryDatarooms(false)).length,
  // Both folder listings ask past the normalised cache, as the engine does.
  "a pass's folder listing": async () => {
    const { fetchContent, uncachedClient } = await import('./remoteContent')
    return (await fetchContent('A', uncachedClient())).length
  },
  'a folder opened in the mount': async () => {
    const { ContentFetch, uncachedClient } = await import('./remoteContent')
    let count = 0
    for await (const page of new ContentFetch('A', uncachedClient()).pages()) count += page.items.length
    return count
  },
}

describe('every listing ends within its bound, whatever the server answers', () => {
  beforeEach(async () => {
    engine = await loadRemoteEngine()
  })

  // The data-room list has no end mark of its own: a full page is followed by one more ask.
  it.each([
    ['the data-room list', 'a repeated full page', 2, /repeated a page of the data rooms/],
    ['the data-room list', 'a page that never ends', 1000, /data rooms exceeds 1000 pages/],
    ['the data-room list', 'a full page with hasAfter false', 2, 100],
    ["a pass's folder listing", 'a repeated full page', 2, /repeated a page of folder A/],
    ["a pass's folder listing", 'a page that never ends', 1000, /folder A exceeds 1000 pages/],
    ["a pass's folder listing", 'a full page with hasAfter false', 1, 100],
    ['a folder opened in the mount', 'a repeated full page', 2, /repeated a page of folder A/],
    ['a folder opened in the mount', 'a page that never ends', 1000, /folder A exceeds 1000 pages/],
    ['a folder opened in the mount', 'a full page with hasAfter false', 1, 100],
  ])('%s, answered with %s: %i requests', async (listing, fault, requests, outcome) => {
    engine.answerWith = answerFault(FAULTS[fault])
    const run = LISTINGS[listing]()
    if (typeof outcome === 'number') await expect(run).resolves.toBe(outcome)
    else {
      const error = await run.then(
        () => undefined,
        (e: unknown) => e,
      )
      // The bound's own message is in the failure's causes, and in the log.
      let text = ''
      for (let cause = error as { message?: string; cause?: unknown } | undefined; cause; cause = cause.cause as typeof cause)
        text += ` ${cause.message}`
      expect(text).toMatch(outcome)
      expect(vi.mocked(console.error).mock.calls.some(([line]) => outcome.test(String(line)))).toBe(true)
    }
    expect(engine.requests).toHaveLength(requests)
  })
})

// ---- a pass over a tree where one listing cannot end ------------------------------------------

async function seeded(): Promise<RemoteEngine> {
  engine = await loadRemoteEngine()
  engine.datarooms = [room('r1', 'Projects'), room('r2', 'budget 2024')]
  engine.seed([
    { id: 'r1', name: 'Projects', type: 'dataroom' },
    { id: 'r2', name: 'budget 2024', type: 'dataroom' },
    { id: 'A', name: 'Specs', type: 'folder', parent: 'r1' },
    { id: 'B', name: 'Notes', type: 'folder', parent: 'r1' },
    { id: 'f1', name: 'mine.txt', parent: 'A' },
    { id: 'g1', name: 'sheet.txt', parent: 'r2' },
  ])
  engine.content.set('r1', [folder('A', 'Specs', { parentId: 'r1' }), folder('B', 'Notes', { parentId: 'r1' })])
  engine.content.set('A', [file('f1', 'mine.txt', 10, { parentId: 'A' })])
  engine.content.set('B', [])
  engine.content.set('r2', [file('g1', 'sheet.txt', 10, { parentId: 'r2' })])
  return engine
}

const tableOf = (e: RemoteEngine) =>
  e.db
    .rows('1 = 1')
    .map((r) => `${r.id}:${r.type}:${r.displayName}:${r.local_parent_id}/${r.remote_parent_id}:${r.remote_deleted}`)
    .sort()

describe('a pass where the server cannot end one listing', () => {
  beforeEach(seeded)

  it('fails that level with the error and goes on with the rest; nothing of that folder is deleted', async () => {
    engine.content.set('B', [file('n1', 'new.txt', 4, { parentId: 'B' })])
    const repeat = answerFault(FAULTS['a repeated full page'])
    engine.answerWith = (name, variables) => (name === 'getContent' && variables.parentId === 'A' ? repeat(name, variables) : undefined)
    await expect(engine.sync.runSync()).rejects.toThrow('1 of 4 folder level(s) could not be synchronised')
    expect(lines('error', 'The server repeated a page of folder A')).not.toHaveLength(0)
    // Another folder's new file arrived; the folder whose listing failed kept its file.
    expect(engine.native.callsOf('cmd_create_file').map((a) => a.path)).toEqual(['Projects/Notes/new.txt'])
    expect(engine.itemCalls().filter(([name]) => name !== 'cmd_create_file')).toEqual([])
    expect(engine.row('f1')).toMatchObject({ remote_deleted: 0, local_parent_id: 'A' })
  })
})

// ---- ids the table knows otherwise -----------------------------------------------------------

describe('a listed item that reuses a known id is refused and moves nothing', () => {
  beforeEach(seeded)

  const collide = (id: string, type: 'FILE' | 'FOLDER', parentId: string): ServerContentItem =>
    type === 'FILE' ? file(id, 'collide.txt', 3, { parentId }) : folder(id, 'collide', { parentId })

  it.each([
    // The folder Projects/Specs listed as a file in another room.
    { what: 'a folder id as a file in another room', listedIn: 'r2', id: 'A', type: 'FILE' as const, reason: 'known as a folder' },
    { what: 'a folder id as a file in its own room', listedIn: 'B', id: 'A', type: 'FILE' as const, reason: 'known as a folder' },
    { what: 'a file id as a folder beside it', listedIn: 'A', id: 'f1', type: 'FOLDER' as const, reason: 'known as a file' },
    { what: 'a data-room id as a folder', listedIn: 'B', id: 'r2', type: 'FOLDER' as const, reason: 'known as a dataroom' },
    { what: 'a file id, same type, in another room', listedIn: 'r2', id: 'f1', type: 'FILE' as const, reason: 'known in data room r1' },
    { what: 'a folder id, same type, in another room', listedIn: 'r2', id: 'A', type: 'FOLDER' as const, reason: 'known in data room r1' },
  ])('$what', async ({ listedIn, id, type, reason }) => {
    const before = tableOf(engine)
    // Where the item also stays listed, its own level sees it as before.
    engine.content.set(listedIn, [...engine.content.get(listedIn)!, collide(id, type, listedIn)])
    await engine.sync.runSync()
    expect(lines('warn', `Refusing listed ${type === 'FILE' ? 'file' : 'folder'} ${id} in ${listedIn}: its id is ${reason}`)).toHaveLength(1)
    expect(engine.itemCalls()).toEqual([])
    expect(tableOf(engine)).toEqual(before)
  })

  it('a move inside the room still goes through', async () => {
    engine.content.set('A', [])
    engine.content.set('B', [file('f1', 'mine.txt', 10, { parentId: 'B' })])
    await engine.sync.runSync()
    expect(engine.itemCalls()).toEqual([
      ['cmd_move_item', { oldPath: 'Projects/Specs/mine.txt', newPath: 'Projects/Notes/mine.txt', itemType: 'file' }],
    ])
    expect(lines('warn', 'Refusing listed')).toHaveLength(0)
  })
})
