// Moves that also rename, made through the mount while the moved files' uploads
// end: each file is moved the moment the server stand-in has committed its
// content, so the move's write of the row meets the upload's promotion of it.
// The server ends holding what the disk holds (names, sizes, SHA-256), with no
// temporary left there, no failed upload row and no ERROR logged.
import assert from 'node:assert/strict'
import { readdir, rename, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { sleep, startProgram } from './harness.mjs'
import { serverEqualsDisk, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const USER = 'ann'
const ROOM = 'Moves'
const FILES = 200
const HOLD_MS = 30
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [
        { type: 'folder', name: 'A', children: [] },
        { type: 'folder', name: 'B', children: [] },
      ],
    },
  ],
}

describe('moves that rename, meeting the uploads of the moved files', () => {
  let server
  let program
  const roomDir = () => path.join(program.syncFolder, ROOM)

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'moves', server })
    await signedInWithRoom(program, server, USER, ROOM)
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  it(`${FILES} new files moved from A/f<i> to B/g<i> as their uploads end: the server ends as the disk`, { timeout: 150_000 }, async (t) => {
    const logMark = program.logs().text.split('\n').length
    const names = Array.from({ length: FILES }, (_, i) => i + 1)
    for (const i of names) await writeFile(path.join(roomDir(), 'A', `f${i}`), `file ${i}\n`.repeat(1 + (i % 7)))

    // The server holds each upload's answer a little after committing it, and each file is moved
    // at a different moment of that hold, so some moves meet the promotion that follows the answer.
    const faults = ['POST /datarooms/upload/file', 'POST /api/storage/v1/uploads/*/complete'].map((route) =>
      server.control.fault({ route, stall: { at: 'response', ms: HOLD_MS } }),
    )
    const move = (i) => rename(path.join(roomDir(), 'A', `f${i}`), path.join(roomDir(), 'B', `g${i}`))
    const waiting = new Set(names)
    const moves = []
    const deadline = Date.now() + 60_000
    try {
      while (waiting.size > 0 && Date.now() < deadline) {
        for (const item of server.control.model().items) {
          if (item.status !== 'live' || !item.path.startsWith(`/${ROOM}/A/f`)) continue
          const i = Number(item.path.slice(`/${ROOM}/A/f`.length))
          if (!waiting.delete(i)) continue
          moves.push(sleep((i * 13) % (HOLD_MS + 30)).then(() => move(i)))
        }
        await sleep(2)
      }
      await Promise.all(moves)
    } finally {
      for (const fault of faults) server.control.removeFault(fault.id)
    }
    // Whatever the server never showed in time is moved all the same.
    for (const i of waiting) await move(i)
    t.diagnostic(`${FILES - waiting.size} moved as their uploads ended, ${waiting.size} after`)

    await serverEqualsDisk(server, ROOM, roomDir(), 'the moves', { timeoutMs: 60_000, intervalMs: 500, settleMs: 3000 })

    // No move was put back: every file is where the user moved it.
    assert.deepEqual(await readdir(path.join(roomDir(), 'A')), [])
    assert.deepEqual((await readdir(path.join(roomDir(), 'B'))).sort(), names.map((i) => `g${i}`).sort())
    const pending = server.control.model().items.filter((i) => i.status === 'pending' && i.path.startsWith(`/${ROOM}/`))
    assert.deepEqual(pending.map((i) => i.path), [], 'temporaries on the server')
    const errors = program.logs().text.split('\n').slice(logMark).filter((l) => /\bERROR\b/.test(l))
    assert.deepEqual(errors, [], 'errors logged')
    const failed = await program.page.$$eval('[data-testid="file-transfer-center-file"]', (rows) =>
      rows.map((r) => r.textContent.replace(/\s+/g, ' ')).filter((t) => t.includes('failed')),
    )
    assert.deepEqual(failed, [], 'failed upload rows')
  })
})

// A move that also renames, where the names in the two folders would refuse the
// move or the rename made first: the server ends as the disk, nothing put back.
const NAME_ROOM = 'Projects'
const file = (name, content = `${name}\n`) => ({ type: 'file', name, content })
const NAME_ROWS = [
  {
    what: 'the old name is taken in the new folder',
    src: [file('plan.txt', 'moved plan\n')],
    dst: [file('plan.txt', 'other plan\n')],
    from: 'plan.txt',
    to: 'plan 2.txt',
  },
  {
    what: 'the new name is taken in the old folder',
    src: [file('plan.txt', 'moved plan\n'), file('plan 2.txt', 'stays behind\n')],
    dst: [],
    from: 'plan.txt',
    to: 'plan 2.txt',
  },
  {
    what: 'the old name is taken in the new folder and the new one in the old',
    src: [file('plan.txt', 'moved plan\n'), file('plan 2.txt', 'stays behind\n')],
    dst: [file('plan.txt', 'other plan\n')],
    from: 'plan.txt',
    to: 'plan 2.txt',
  },
  {
    what: 'a folder whose old name is taken in the new folder',
    src: [{ type: 'folder', name: 'Drafts', children: [file('a.txt')] }],
    dst: [{ type: 'folder', name: 'Drafts', children: [file('b.txt')] }],
    from: 'Drafts',
    to: 'Drafts 2',
  },
]
const NAME_FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: NAME_ROOM,
      roles: { [USER]: ['OWNER'] },
      children: NAME_ROWS.flatMap((row, i) => [
        { type: 'folder', name: `Specs ${i}`, children: row.src },
        { type: 'folder', name: `Docs ${i}`, children: row.dst },
      ]),
    },
  ],
}

describe('moves that rename, whatever names the two folders hold', () => {
  let server
  let program
  const roomDir = () => path.join(program.syncFolder, NAME_ROOM)

  before(async () => {
    server = await startFakeServer({ fixture: NAME_FIXTURE })
    program = await startProgram({ name: 'moves-names', server })
    await signedInWithRoom(program, server, USER, NAME_ROOM)
    for (const name of await readdir(roomDir())) await readdir(path.join(roomDir(), name))
    await serverEqualsDisk(server, NAME_ROOM, roomDir(), 'the first listing', { timeoutMs: 30_000, intervalMs: 250, settleMs: 500 })
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  for (const [i, row] of NAME_ROWS.entries()) {
    it(`mv Specs/${row.from} Docs/${row.to} when ${row.what}`, { timeout: 60_000 }, async () => {
      const logMark = program.logs().text.split('\n').length
      const [src, dst] = [`Specs ${i}`, `Docs ${i}`]
      await rename(path.join(roomDir(), src, row.from), path.join(roomDir(), dst, row.to))
      await serverEqualsDisk(server, NAME_ROOM, roomDir(), row.what, { timeoutMs: 30_000, intervalMs: 250, settleMs: 2000 })
      // Not put back: the item is where the user moved it, the others where they were.
      assert.deepEqual((await readdir(path.join(roomDir(), dst))).sort(), [...row.dst.map((c) => c.name), row.to].sort())
      assert.deepEqual((await readdir(path.join(roomDir(), src))).sort(), row.src.map((c) => c.name).filter((n) => n !== row.from).sort())
      const temporaries = server.control.model().items.filter((it) => it.status === 'live' && /moving /.test(it.path))
      assert.deepEqual(temporaries.map((it) => it.path), [], 'passing names left on the server')
      const errors = program.logs().text.split('\n').slice(logMark).filter((l) => /\bERROR\b/.test(l))
      assert.deepEqual(errors, [], 'errors logged')
    })
  }
})

// A file overwritten and at once moved into another room, just as its held change
// comes out at the place it was moved to: the page refuses the move between rooms
// and puts the file back; the new content goes up as the next version of the file
// where it went back, and nothing new appears in the other room.
const HOME = 'Beta'
const AWAY = 'Alpha'
const OVERWRITTEN = 12
// The change is held until the file has been quiet for five seconds: the moves fall
// around that moment, one file each, so some meet the release and some come before it.
const moveDelay = (i) => 4700 + 50 * i
const PUT_BACK_FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    { name: AWAY, roles: { [USER]: ['OWNER'] }, children: [{ type: 'folder', name: 'x', children: [] }] },
    {
      name: HOME,
      roles: { [USER]: ['OWNER'] },
      children: Array.from({ length: OVERWRITTEN }, (_, i) => file(`été ${i}.md`, `old ${i}\n`)),
    },
  ],
}

describe('a file overwritten and at once moved into another room', () => {
  let server
  let program
  const dir = (room) => path.join(program.syncFolder, room)

  before(async () => {
    server = await startFakeServer({ fixture: PUT_BACK_FIXTURE })
    program = await startProgram({ name: 'moves-put-back', server })
    await signedInWithRoom(program, server, USER, HOME)
    for (const room of [HOME, AWAY]) await serverEqualsDisk(server, room, dir(room), `the first listing of ${room}`, { timeoutMs: 30_000, intervalMs: 250, settleMs: 500 })
    await readdir(path.join(dir(AWAY), 'x'))
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  it('is put back, and the server takes its new content as its next version', { timeout: 120_000 }, async () => {
    const logMark = program.logs().text.split('\n').length
    const names = Array.from({ length: OVERWRITTEN }, (_, i) => `été ${i}.md`)
    const before = new Map(server.control.model().items.filter((it) => it.status === 'live').map((it) => [it.path, it]))
    const moves = []
    for (const [i, name] of names.entries()) {
      await writeFile(path.join(dir(HOME), name), `new content ${i}\n`.repeat(2000))
      const written = Date.now()
      moves.push(
        sleep(written + moveDelay(i) - Date.now()).then(() =>
          rename(path.join(dir(HOME), name), path.join(dir(AWAY), 'x', name)).catch(() => {}),
        ),
      )
    }
    await Promise.all(moves)
    // Every move is put back: the files are where they were, with their new content.
    await waitForListing(path.join(dir(HOME)), names)
    assert.deepEqual(await readdir(path.join(dir(AWAY), 'x')), [])
    for (const room of [HOME, AWAY]) await serverEqualsDisk(server, room, dir(room), `the overwrites in ${room}`, { timeoutMs: 40_000, intervalMs: 500, settleMs: 3000 })
    const live = server.control.model().items.filter((it) => it.status === 'live' && it.fileState !== 'DELETED')
    for (const name of names) {
      const old = before.get(`/${HOME}/${name}`)
      const now = live.find((it) => it.path === `/${HOME}/${name}`)
      assert.equal(now?.fileVersionSetId, old.fileVersionSetId, `${name}: the same file`)
      assert.ok(now.fileVersion > old.fileVersion, `${name}: a new version, not ${now.fileVersion} after ${old.fileVersion}`)
    }
    assert.deepEqual(live.filter((it) => it.path.startsWith(`/${AWAY}/x/`)).map((it) => it.path), [], 'stray files in the other room')
    const errors = program.logs().text.split('\n').slice(logMark).filter((l) => /\bERROR\b/.test(l) && !/NotificationManager/.test(l))
    assert.deepEqual(errors, [], 'errors logged')
  })
})

async function waitForListing(folder, names, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs
  let seen = []
  while (Date.now() < deadline) {
    seen = (await readdir(folder)).filter((n) => n !== '.directory').sort()
    if (JSON.stringify(seen) === JSON.stringify([...names].sort())) return
    await sleep(250)
  }
  assert.deepEqual(seen, [...names].sort(), 'the files put back')
}
