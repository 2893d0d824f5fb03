// Changes that meet a change made just before them, through the mount against the
// server stand-in, each as a user makes them from a shell: a move into a folder
// tree still being created, a deletion followed at once by a rename of its
// folder, a folder tree made inside a folder that was just moved, and a folder
// moved to the place of one just deleted. Each row
// ends with the server holding what the disk holds (names, sizes, SHA-256), the
// user's change kept on disk, no temporary on the server, no failed upload row
// and no ERROR logged; the main page is kept as a screenshot.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, sleep, startProgram } from './harness.mjs'
import { diskTree, serverEqualsDisk as equalTrees, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Meet'
const file = (name, content) => ({ type: 'file', name, content })
const folder = (name, children = []) => ({ type: 'folder', name, children })
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [
        folder('budget 2024', [folder('Q1', [folder('Invoices', [folder('docs', [file('budget.csv', 'a;b\n1;2\n')])])])]),
        folder('Projects', [folder('Specs', [file('hello.txt', 'hello\n'), file('keep.txt', 'keep\n')])]),
        folder('Trees', [folder('Specs', [folder('sub', [file('a.txt', 'a\n'), file('b.txt', 'b\n')]), file('keep.txt', 'keep\n')])]),
        folder('Saves', [folder('Specs', [file('notes.txt', 'notes\n')])]),
        folder('Q1', [folder('drafts', [file('draft.txt', 'draft\n')]), folder('archive')]),
        folder('Plans', [folder('draft', [file('old.txt', 'old\n')]), folder('x', [folder('Q1', [folder('draft', [file('plan b.txt', 'plan b\n')])])])]),
      ],
    },
  ],
}

describe('changes that meet the change made just before them', () => {
  let server
  let program
  let logMark = 0
  const roomDir = () => path.join(program.syncFolder, ROOM)
  const local = (ref) => path.join(roomDir(), ...ref.split('/').filter(Boolean))
  // Refs are relative to the room's folder; the tree's keys start at the room.
  const exists = async (ref) => (await diskTree(roomDir())).has(`/${ref}`)

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'meeting', server })
    await signedInWithRoom(program, server, USER, ROOM)
    // Every folder listed and every file read once, as a user who looked around first.
    await diskTree(roomDir())
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  const rows = [
    {
      what: 'mkdir -p a new tree and at once mv a file into its deepest folder',
      act: async () => {
        const deepest = local('/budget 2024/Q1/archive/old/Invoices/march')
        await run('sh', ['-c', 'mkdir -p "$1" && mv "$2" "$1/"', 'sh', deepest, local('/budget 2024/Q1/Invoices/docs/budget.csv')])
      },
      kept: ['budget 2024/Q1/archive/old/Invoices/march/budget.csv'],
      gone: ['/budget 2024/Q1/Invoices/docs/budget.csv'],
    },
    {
      what: 'rm a file, and 0.1 s later mv its folder',
      act: async () => {
        await rm(local('/Projects/Specs/hello.txt'))
        await sleep(100)
        await run('mv', [local('/Projects/Specs'), local('/Projects/archive')])
      },
      kept: ['Projects/archive/keep.txt'],
      gone: ['/Projects/archive/hello.txt', '/Projects/Specs'],
    },
    {
      what: 'rm -r a subfolder, and 0.1 s later mv its folder',
      act: async () => {
        await rm(local('/Trees/Specs/sub'), { recursive: true })
        await sleep(100)
        await run('mv', [local('/Trees/Specs'), local('/Trees/archive')])
      },
      kept: ['Trees/archive/keep.txt'],
      gone: ['/Trees/archive/sub', '/Trees/Specs'],
    },
    {
      what: "a safe save's leftover removed, and 0.1 s later mv its folder",
      act: async () => {
        // Written beside the file, the old content kept as a backup that is removed at once.
        const notes = local('/Saves/Specs/notes.txt')
        await writeFile(`${notes}.new`, 'notes, saved again\n')
        await run('mv', [notes, `${notes}.orig`])
        await run('mv', [`${notes}.new`, notes])
        await rm(`${notes}.orig`)
        await sleep(100)
        await run('mv', [local('/Saves/Specs'), local('/Saves/archive')])
      },
      kept: ['Saves/archive/notes.txt'],
      gone: ['/Saves/archive/notes.txt.orig', '/Saves/archive/notes.txt.new', '/Saves/Specs'],
    },
    {
      what: 'mv a folder into another, and at once mkdir -p a tree inside it and write a file there',
      act: async () => {
        const inside = local('/Q1/archive/drafts/misc/new')
        await run('sh', ['-c', 'mv "$1" "$2/" && mkdir -p "$3"', 'sh', local('/Q1/drafts'), local('/Q1/archive'), inside])
        await writeFile(path.join(inside, 'made.txt'), 'made in the moved folder\n')
      },
      kept: ['Q1/archive/drafts/misc/new/made.txt', 'Q1/archive/drafts/draft.txt'],
      gone: ['/Q1/drafts'],
    },
    {
      what: 'rm -r a folder, and 0.1 s later mv another folder to its place',
      act: async () => {
        await rm(local('/Plans/draft'), { recursive: true })
        await sleep(100)
        await run('mv', [local('/Plans/x/Q1/draft'), local('/Plans/draft')])
      },
      kept: ['Plans/draft/plan b.txt'],
      gone: ['/Plans/draft/old.txt', '/Plans/x/Q1/draft'],
    },
  ]

  for (const [i, row] of rows.entries()) {
    it(`${row.what}: the server ends as the disk, and the change stays`, { timeout: 150_000 }, async () => {
      logMark = program.logs().text.split('\n').length
      await row.act()
      await equalTrees(server, ROOM, roomDir(), row.what, { timeoutMs: 60_000, intervalMs: 500, settleMs: 3000 })
      for (const ref of row.kept) assert.ok(await exists(ref), `${row.what}: ${ref} is on disk`)
      for (const ref of row.gone) assert.ok(!(await exists(ref)), `${row.what}: ${ref} is gone from disk`)
      if (row.kept[0].endsWith('made.txt'))
        assert.equal(await readFile(local(row.kept[0]), 'utf8'), 'made in the moved folder\n')
      const pending = server.control.model().items.filter((item) => item.status === 'pending' && item.path.startsWith(`/${ROOM}/`))
      assert.deepEqual(pending.map((item) => item.path), [], `${row.what}: temporaries on the server`)
      const errors = program.logs().text.split('\n').slice(logMark).filter((line) => /\bERROR\b/.test(line))
      assert.deepEqual(errors, [], `${row.what}: errors logged`)
      const failed = await program.page.$$eval('[data-testid="file-transfer-center-file"]', (items) =>
        items.map((item) => item.textContent.replace(/\s+/g, ' ')).filter((text) => text.includes('failed')),
      )
      assert.deepEqual(failed, [], `${row.what}: failed upload rows`)
      await mkdir(artifactsDir(), { recursive: true })
      await program.page.screenshot({ path: path.join(artifactsDir(), `meeting-${i + 1}.png`) })
    })
  }
})
