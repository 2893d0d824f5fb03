// A git repository made, committed to and packed in a data room through the
// mount: git writes loose objects into folders it makes, renames lock files
// over files whose upload may still be on its way, and `git gc` removes the
// loose objects and the folders it emptied. Once the program is idle the
// server holds exactly the local tree, `.git` included (names, sizes,
// SHA-256, empty folders), with no temporary, no failed upload row and no
// ERROR logged; and so after a restart.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { sleep, startProgram } from './harness.mjs'
import { differences, serverEqualsDisk as equalTrees, serverTree, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Code'
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [{ name: ROOM, roles: { [USER]: ['OWNER'] }, children: [] }],
}
const FOLDERS = ['src', 'docs', 'data']
const FILES = 40

// git with no configuration of this machine's, one fixed author and no background gc.
const GIT_ENV = {
  ...process.env,
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_AUTHOR_NAME: 'Ann',
  GIT_AUTHOR_EMAIL: 'ann@example.test',
  GIT_COMMITTER_NAME: 'Ann',
  GIT_COMMITTER_EMAIL: 'ann@example.test',
}

/** The content of file `n` in commit `round`: lines of varied length, so files differ in size. */
function content(n, round) {
  const lines = []
  for (let i = 0; i < 5 + ((n * 7) % 40); i++) lines.push(`file ${n} round ${round} line ${i} ${'x'.repeat((n + i) % 30)}`)
  return `${lines.join('\n')}\n`
}

describe('a git repository in a data room', () => {
  let server
  let program
  let dirs
  let logMark = 0
  const roomDir = () => path.join(program.syncFolder, ROOM)
  const repo = () => path.join(roomDir(), 'repo')
  const git = (...args) => run('git', ['-C', repo(), '-c', 'gc.auto=0', '-c', 'core.fsmonitor=false', ...args], { env: GIT_ENV })
  const fileAt = (n) => path.join(repo(), FOLDERS[n % FOLDERS.length], `f${String(n).padStart(2, '0')}.txt`)

  const signedIn = () => signedInWithRoom(program, server, USER, ROOM)

  /** Waits until the server holds what the disk holds, and still does a few seconds later. */
  const serverEqualsDisk = (what, timeoutMs = 240_000) =>
    equalTrees(server, ROOM, roomDir(), what, { timeoutMs, intervalMs: 1000, settleMs: 5000 })

  function noTemporaries(what) {
    const pending = server.control.model().items.filter((i) => i.status === 'pending' && i.path.startsWith(`/${ROOM}/`))
    assert.deepEqual(pending.map((i) => i.path), [], `${what}: temporaries on the server`)
  }

  /** No temporary left on the server, no ERROR line of the program's since `logMark` and no failed upload row. */
  async function clean(what) {
    noTemporaries(what)
    // The embedded browser's own stderr lines are not the program's.
    const errors = program.logs().text.split('\n').slice(logMark).filter((l) => /^\[[\d-]+ [\d:]+\] ERROR /.test(l))
    assert.deepEqual(errors, [], `${what}: errors logged`)
    const failed = await program.page.$$eval('[data-testid="file-transfer-center-file"]', (rows) =>
      rows.map((r) => r.textContent.replace(/\s+/g, ' ')).filter((t) => t.includes('failed')),
    )
    assert.deepEqual(failed, [], `${what}: failed upload rows`)
  }

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'git', server, keepDirs: true })
    dirs = program.dirs
    await signedIn()
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
    if (dirs) await rm(dirs.root, { recursive: true, force: true })
  })

  it('git init, three commits and git gc: the server holds exactly the local tree', { timeout: 420_000 }, async () => {
    logMark = program.logs().text.split('\n').length
    await mkdir(repo())
    await git('init', '-q', '-b', 'main')
    for (const folder of FOLDERS) await mkdir(path.join(repo(), folder))
    for (let n = 0; n < FILES; n++) await writeFile(fileAt(n), content(n, 1))
    await git('add', '-A')
    await git('commit', '-q', '-m', 'First version')
    for (let n = 0; n < FILES; n += 3) await writeFile(fileAt(n), content(n, 2))
    await git('commit', '-q', '-a', '-m', 'Second version')
    for (let n = 1; n < FILES; n += 4) await writeFile(fileAt(n), content(n, 3))
    await git('commit', '-q', '-a', '-m', 'Third version')
    await git('gc', '-q')

    const { stdout: log } = await git('log', '--format=%s')
    assert.deepEqual(log.trim().split('\n'), ['Third version', 'Second version', 'First version'])
    const objects = await readdir(path.join(repo(), '.git', 'objects'))
    assert.deepEqual(objects.filter((name) => /^[0-9a-f]{2}$/.test(name)), [], 'git gc left loose-object folders')

    await serverEqualsDisk('git gc')
    await clean('git gc')
  })

  it('after a restart the server still holds the local tree and git reads the repository', { timeout: 300_000 }, async () => {
    const before = serverTree(server, ROOM)
    await program.stop()
    program = await startProgram({ name: 'git.restart', server, dirs, keepDirs: true })
    await signedIn()
    await sleep(10_000)
    await serverEqualsDisk('the restart')
    assert.deepEqual(differences(before, serverTree(server, ROOM)), [])
    noTemporaries('the restart')
    const { stdout } = await git('fsck', '--no-progress')
    assert.equal(stdout.trim(), '')
  })
})
