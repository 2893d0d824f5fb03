// How editors and tools save, through the mount: a backup made by renaming the
// file away and a new file written in its place, a file deleted and written
// again at once, a folder renamed while its new files are still waiting to be
// reported, an IDE's safe write over a synced file, and a creation the server
// refused once. Each ends with the server holding the disk's bytes (SHA-256),
// no temporary and no failed upload row, without a restart.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readFile, rename, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { sleep, startNotificationDaemon, startPrivateBus, startProgram, startTrayHost, waitFor } from './harness.mjs'
import { diskTree, differences, serverEqualsDisk as equalTrees, serverTree, sha256, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Work'
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [{ type: 'folder', name: 'ide', children: [{ type: 'file', name: 'Main.java', content: 'class Main {}\n' }] }],
    },
  ],
}

describe('saves reach the server', () => {
  let server
  let program
  let bus
  let tray
  let notifications
  let logMark = 0
  const roomDir = () => path.join(program.syncFolder, ROOM)
  const local = (ref) => path.join(roomDir(), ...ref.split('/').filter(Boolean))
  const sh = (script) => run('sh', ['-c', script], { cwd: roomDir() })
  const liveItem = (ref) =>
    server.control.model().items.find((i) => i.path === `/${ROOM}/${ref}` && i.status === 'live' && i.fileState !== 'DELETED') ?? null
  const cycles = () => program.logs().text.split('\n').filter((l) => l.includes('[SyncTrigger] Sync cycle completed successfully')).length

  /** Waits until the server holds what the disk holds below the room, and still does a few seconds later. */
  const serverEqualsDisk = (what, timeoutMs = 60_000) =>
    equalTrees(server, ROOM, roomDir(), what, { timeoutMs, intervalMs: 500, settleMs: 3000 })

  /** No temporary on the server, no ERROR line of the program's since `logMark` and no failed upload row. */
  async function clean(what) {
    const pending = server.control.model().items.filter((i) => i.status === 'pending' && i.path.startsWith(`/${ROOM}/`))
    assert.deepEqual(pending.map((i) => i.path), [], `${what}: temporaries on the server`)
    const errors = program.logs().text.split('\n').slice(logMark).filter((l) => /^\[[\d-]+ [\d:]+\] ERROR /.test(l))
    assert.deepEqual(errors, [], `${what}: errors logged`)
    const failed = await program.page.$$eval('[data-testid="file-transfer-center-file"]', (rows) =>
      rows.map((r) => r.textContent.replace(/\s+/g, ' ')).filter((t) => t.includes('failed')),
    )
    assert.deepEqual(failed, [], `${what}: failed upload rows`)
    logMark = program.logs().text.split('\n').length
  }

  async function syncNow() {
    await waitFor(() => tray.menu('Sync Now', 'read'), { timeoutMs: 20_000, what: '"Sync Now" to be enabled' })
    const before = cycles()
    await tray.menu('Sync Now', 'click')
    await waitFor(() => cycles() > before, { timeoutMs: 60_000, what: 'a completed sync cycle' })
  }

  before(async () => {
    bus = await startPrivateBus()
    notifications = await startNotificationDaemon(bus)
    tray = await startTrayHost(bus)
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'saves', server, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } })
    await waitFor(() => tray.items.length > 0, { what: 'the tray item to register' })
    await signedInWithRoom(program, server, USER, ROOM)
    await readFile(local('ide/Main.java'))
    logMark = program.logs().text.split('\n').length
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
    await bus?.stop()
  })

  it('a file saved again right after its creation reaches the server with its last bytes', { timeout: 240_000 }, async () => {
    // An editor keeping a backup by renaming the file away, at once, a second later,
    // and with its swap file beside it; and a file deleted and written again at once.
    const cases = [
      { name: 'backup.txt', script: 'echo one > backup.txt && mv backup.txt backup.txt~ && echo two > backup.txt && rm -f backup.txt~' },
      {
        name: 'later.txt',
        script: 'echo one > later.txt && mv later.txt later.txt~ && sleep 1 && echo two > later.txt && rm -f later.txt~',
      },
      {
        name: 'swapped.txt',
        script:
          'echo swap > .swapped.txt.swp && echo one > swapped.txt && mv swapped.txt swapped.txt~ && echo two > swapped.txt && rm -f swapped.txt~ .swapped.txt.swp',
      },
      { name: 'again.txt', script: 'echo one > again.txt && rm again.txt && echo two > again.txt' },
    ]
    for (const c of cases) await sh(c.script)
    await serverEqualsDisk('the saves')
    for (const c of cases) {
      const item = liveItem(c.name)
      assert.ok(item, `${c.name} on the server`)
      assert.equal(server.control.contentSha256(item.id), sha256(Buffer.from('two\n')), c.name)
    }
    assert.deepEqual(
      server.control.model().items.filter((i) => /~$|\.swp$/.test(i.path)).map((i) => i.path),
      [],
      'a scratch file reached the server',
    )
    await clean('the saves')
  })

  it('a folder renamed at once after 200 files were written into it: the server holds the new folder as the disk', { timeout: 240_000 }, async () => {
    await mkdir(local('batch'))
    for (let n = 0; n < 200; n++) await writeFile(local(`batch/f${String(n).padStart(3, '0')}.txt`), `file ${n}\n`.repeat(1 + (n % 7)))
    await rename(local('batch'), local('moved'))
    await serverEqualsDisk('the renamed folder', 180_000)
    assert.equal(liveItem('batch'), null)
    assert.equal((await diskTree(local('moved'))).size, 200)
    await clean('the renamed folder')
  })

  it("an IDE's safe write keeps the file's identity and adds a version per save", { timeout: 120_000 }, async () => {
    const first = liveItem('ide/Main.java')
    assert.ok(first, 'the synced file')
    const save = async (text) => {
      await writeFile(local('ide/Main.java___jb_tmp___'), text)
      await rename(local('ide/Main.java'), local('ide/Main.java___jb_old___'))
      await rename(local('ide/Main.java___jb_tmp___'), local('ide/Main.java'))
      await rm(local('ide/Main.java___jb_old___'))
    }
    // Whatever the server ever held while the saves went on.
    const seen = new Set()
    const watch = setInterval(() => {
      for (const i of server.control.model().items) if (i.path.includes('___jb_')) seen.add(i.path)
    }, 50)
    try {
      await save('class Main { int a; }\n')
      await waitFor(() => liveItem('ide/Main.java')?.fileVersion === first.fileVersion + 1, { timeoutMs: 30_000, what: 'the first save' })
      await sleep(3000)
      await save('class Main { int a, b; }\n')
      await waitFor(() => liveItem('ide/Main.java')?.fileVersion === first.fileVersion + 2, { timeoutMs: 30_000, what: 'the second save' })
      await serverEqualsDisk('the safe writes')
    } finally {
      clearInterval(watch)
    }
    const last = liveItem('ide/Main.java')
    assert.equal(last.fileVersionSetId, first.fileVersionSetId)
    assert.equal(server.control.contentSha256(last.id), sha256(Buffer.from('class Main { int a, b; }\n')))
    assert.deepEqual(
      server.control.model().items.filter((i) => i.path.startsWith(`/${ROOM}/ide/`) && i.status === 'live' && i.fileState !== 'DELETED').map((i) => i.path),
      [`/${ROOM}/ide/Main.java`],
    )
    assert.deepEqual([...seen], [], 'a safe-write step reached the server')
    await clean('the safe writes')
  })

  it('a creation the server refused once reaches it after one "Sync now", without a restart', { timeout: 180_000 }, async () => {
    const refused = ['registerFile', 'registerFileV2'].map((operation) =>
      server.control.fault({ operation, graphqlError: { code: 'user.is.not.authorized.to.register.file' }, times: 1 }),
    )
    await writeFile(local('refused.txt'), 'kept locally at first\n')
    await waitFor(() => refused.some((rule) => server.control.faults().find((f) => f.id === rule.id)?.hits > 0), {
      timeoutMs: 30_000,
      what: 'the refused registration',
    })
    for (const rule of refused) server.control.removeFault(rule.id)
    // Refused, and nothing raises it again by itself.
    await sleep(8000)
    assert.equal(liveItem('refused.txt'), null, 'the refused file reached the server without a pass')
    await syncNow()
    const item = await waitFor(() => liveItem('refused.txt'), { timeoutMs: 30_000, what: 'the file after "Sync now"' })
    assert.equal(server.control.contentSha256(item.id), sha256(Buffer.from('kept locally at first\n')))
    assert.deepEqual(differences(await diskTree(roomDir()), serverTree(server, ROOM)), [])
    // The refusal was shown and logged; only what comes after it must be clean.
    logMark = program.logs().text.split('\n').length
  })
})
