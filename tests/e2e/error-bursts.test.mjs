// Changes made while the server answers every request with 503 for a few seconds (a
// gateway in front of a restarting server) reach the server once it answers again:
// each row is a shell command in the mounted room, made at the start of a burst.
// Within a minute after the burst the server holds what the disk holds (names, sizes,
// SHA-256), nothing was put back, no conflicted copy and no failed row, and the header
// said "up to date" only once that was true.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdir, readdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, failedRows, headerTitle, sleep, startProgram, waitFor } from './harness.mjs'
import { diskTree, differences, serverTree, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const run = promisify(execFile)
const USER = 'ann'
const ROOM = 'Finance'
const UP_TO_DATE = 'Your files are up to date'
const CONVERGE_AFTER_BURST_MS = 60_000
// Small parts, so a file of a few hundred kilobytes goes up in several of them.
const PART_SIZE = 128 * 1024
const isPart = (request) => request.method === 'PUT' && /^\/api\/storage\/v1\/uploads\/[^/]+\/parts\//.test(request.path)

const text = (name, content) => ({ type: 'file', name, content })
const folder = (name, children = []) => ({ type: 'folder', name, children })
const FIXTURE = {
  time: '2026-03-01T08:00:00Z',
  partSize: PART_SIZE,
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [
        text('keep.txt', 'kept\n'),
        folder('Rename', [text('old name.txt', 'renamed during a burst\n')]),
        folder('MoveFrom', [text('travels.txt', 'moved during a burst\n')]),
        folder('MoveTo'),
        folder('Folders', [folder('Old folder', [text('inside.txt', 'inside\n')]), folder('Target')]),
        folder('Roamer', [text('roams.txt', 'roams\n')]),
        folder('Away'),
        folder('Removals', [text('gone.txt', 'removed during a burst\n'), text('stays.txt', 'stays\n')]),
        folder('budget 2024', [folder('Q1', [text('jan.csv', 'a;b\n'), text('feb.csv', 'c;d\n'), folder('notes', [text('n.txt', 'n\n')])]), text('plan.txt', 'plan\n')]),
        folder('New'),
      ],
    },
  ],
}

// What a user types in the room's folder during the burst. `gone` and `made`: paths
// below the room that the end state must lack and hold.
const ROWS = [
  {
    what: 'rename of a file',
    burstMs: 3_000,
    act: (dir) => run('mv', ['--', 'Rename/old name.txt', 'Rename/new name.txt'], { cwd: dir }),
    gone: ['/Rename/old name.txt'],
    made: ['/Rename/new name.txt'],
  },
  {
    what: 'move of a file into another folder',
    burstMs: 3_000,
    act: (dir) => run('mv', ['--', 'MoveFrom/travels.txt', 'MoveTo/'], { cwd: dir }),
    gone: ['/MoveFrom/travels.txt'],
    made: ['/MoveTo/travels.txt'],
  },
  {
    what: 'rename of a folder',
    burstMs: 4_000,
    act: (dir) => run('mv', ['--', 'Folders/Old folder', 'Folders/New folder'], { cwd: dir }),
    gone: ['/Folders/Old folder'],
    made: ['/Folders/New folder/inside.txt'],
  },
  {
    what: 'move of a folder',
    burstMs: 4_000,
    act: (dir) => run('mv', ['--', 'Roamer', 'Away/'], { cwd: dir }),
    gone: ['/Roamer'],
    made: ['/Away/Roamer/roams.txt'],
  },
  {
    what: 'rm of a file',
    burstMs: 3_000,
    act: (dir) => run('rm', ['--', 'Removals/gone.txt'], { cwd: dir }),
    gone: ['/Removals/gone.txt'],
    made: ['/Removals/stays.txt'],
  },
  {
    what: 'rm -r of a folder with files',
    burstMs: 5_000,
    act: (dir) => run('rm', ['-r', '--', 'budget 2024/Q1'], { cwd: dir }),
    gone: ['/budget 2024/Q1', '/budget 2024/Q1/jan.csv'],
    made: ['/budget 2024/plan.txt'],
  },
  {
    what: 'creation of a new file',
    burstMs: 5_000,
    act: (dir) => writeFile(path.join(dir, 'New', 'fresh.txt'), 'written during a burst\n'),
    // The kit holds a new file back a few seconds before it is uploaded: the burst starts with its first request.
    burstOnFirstRequest: true,
    refusedOperation: 'registerFileV2',
    gone: [],
    made: ['/New/fresh.txt'],
  },
  {
    what: 'creation of a file of several parts, its parts refused',
    burstMs: 6_000,
    act: (dir) => writeFile(path.join(dir, 'New', 'parts.bin'), randomBytes(5 * PART_SIZE + 1000)),
    // From the first part on, only the parts meet the burst.
    burstOnFirstRequest: isPart,
    burstRoute: 'PUT /api/storage/v1/uploads/*/parts/*',
    refused: isPart,
    parts: 6,
    gone: [],
    made: ['/New/parts.bin'],
  },
  {
    what: 'creation of a file of several parts, every request refused from its first part on',
    burstMs: 5_000,
    act: (dir) => writeFile(path.join(dir, 'New', 'every.bin'), randomBytes(4 * PART_SIZE + 17)),
    burstOnFirstRequest: isPart,
    refused: isPart,
    parts: 5,
    gone: [],
    made: ['/New/every.bin'],
  },
  {
    what: 'mkdir -p with a file',
    burstMs: 4_000,
    act: async (dir) => {
      await run('mkdir', ['-p', '--', 'Tree/b/c'], { cwd: dir })
      await writeFile(path.join(dir, 'Tree', 'b', 'c', 'note.txt'), 'made during a burst\n')
    },
    gone: [],
    made: ['/Tree', '/Tree/b/c', '/Tree/b/c/note.txt'],
  },
]


/** Every folder below `dir` listed once, as a user who looked through them. */
async function listAll(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) if (entry.isDirectory()) await listAll(path.join(dir, entry.name))
}

describe('changes made during a burst of server errors reach the server', { timeout: 1_200_000 }, () => {
  let server
  let program
  const roomDir = () => path.join(program.syncFolder, ROOM)

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'error-bursts', server })
    await signedInWithRoom(program, server, USER, ROOM)
    await listAll(roomDir())
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  for (const [i, row] of ROWS.entries()) {
    it(`${row.what} during ${row.burstMs / 1000} s of 503`, { timeout: 180_000 }, async () => {
      await listAll(roomDir())
      await waitFor(async () => differences(await diskTree(roomDir()), serverTree(server, ROOM)).length === 0, {
        timeoutMs: 60_000,
        what: 'the room synchronised before the row',
      })
      await program.page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 60_000 })
      const logMark = program.logs().text.length
      const since = server.control.lastRequestSeq()

      const startBurst = () => {
        server.control.fault({ route: row.burstRoute ?? '/**', status: 503, forMs: row.burstMs })
        return Date.now() + row.burstMs
      }
      let burstEnds = row.burstOnFirstRequest ? 0 : startBurst()
      await row.act(roomDir())
      if (row.burstOnFirstRequest) {
        const first = typeof row.burstOnFirstRequest === 'function' ? row.burstOnFirstRequest : () => true
        await waitFor(() => server.control.requests({ since }).some(first), { timeoutMs: 30_000, intervalMs: 5, what: `${row.what}: its first request` })
        burstEnds = startBurst()
      }

      // The header watched from the page's first handling of the change on (the kit holds
      // a deletion or a new file back a moment before the page hears of it): "up to date"
      // while the trees differ is a false promise unless they agree a moment after.
      const HANDLED = /Handling (move item|rename item|delete|create folder) event|handleCreateFileEvent called/
      let last = []
      const promised = []
      let heard = false
      const equal = async () => {
        heard ||= HANDLED.test(program.logs().text.slice(logMark))
        last = differences(await diskTree(roomDir()), serverTree(server, ROOM))
        if (heard && last.length > 0 && (await headerTitle(program.page)) === UP_TO_DATE) promised.push({ at: Date.now(), last })
        return last.length === 0
      }
      // Watched through the burst too; the trees agree at the earliest once it has ended.
      const agreedAfterBurst = async () => (await equal()) && Date.now() >= burstEnds
      const timeoutMs = burstEnds - Date.now() + CONVERGE_AFTER_BURST_MS
      await waitFor(agreedAfterBurst, { timeoutMs, intervalMs: 250, what: row.what }).catch(() => {
        throw new Error(`${row.what}: the server differs from the disk:\n${last.join('\n')}`)
      })
      const agreed = Date.now()
      await sleep(3_000)
      assert.equal((await equal()) || last.join('\n'), true, `${row.what}: the trees parted again`)
      const early = promised.filter((p) => agreed - p.at > 3_000)
      assert.deepEqual(early.map((p) => p.last), [], `${row.what}: the header said "${UP_TO_DATE}" while changes still waited`)
      const refused = server.control.requests({ since }).filter((r) => r.status === 503)
      assert.ok(refused.length > 0, `${row.what}: the burst met the change's requests`)
      if (row.refusedOperation)
        assert.ok(refused.some((r) => r.operation === row.refusedOperation), `${row.what}: the burst met ${row.refusedOperation}`)
      if (row.refused) assert.ok(refused.filter(row.refused).length > 1, `${row.what}: the burst met its requests more than once`)
      if (row.parts) {
        const sent = new Set(server.control.requests({ since }).filter(isPart).map((r) => r.path.split('/').pop()))
        assert.equal(sent.size, row.parts, `${row.what}: sent in ${row.parts} parts`)
      }

      const end = await diskTree(roomDir())
      assert.deepEqual(row.gone.filter((p) => end.has(p)), [], `${row.what}: what was removed stays removed`)
      assert.deepEqual(row.made.filter((p) => !end.has(p)), [], `${row.what}: what was made is there`)
      assert.deepEqual([...end.keys()].filter((n) => /conflicted copy/.test(n)), [], 'no conflicted copy')
      const logged = program.logs().text.slice(logMark)
      assert.doesNotMatch(logged, /\[ROLLBACK (rename|move|delete)L2R\]/, `${row.what}: put back`)
      assert.doesNotMatch(logged, /Failed processing move action|Registration failed|V2 upload failed/)
      assert.deepEqual(await failedRows(program.page), [], `${row.what}: no failed row`)
      await waitFor(async () => (await headerTitle(program.page)) === UP_TO_DATE, { timeoutMs: 30_000, what: `${row.what}: the header up to date` })
      await mkdir(artifactsDir(), { recursive: true })
      await program.page.screenshot({ path: path.join(artifactsDir(), `error-bursts-${i + 1}.png`) })
    })
  }
})
