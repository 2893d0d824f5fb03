// Changes that meet a creation still on its way, through the mount against the
// server stand-in, which holds the creation's answer 3 s: a folder removed or
// renamed while its creation is held, a file removed or renamed while its
// registration is held, and git's lock file renamed over a file whose upload
// is held. Each row ends with the server holding what the disk holds (names,
// sizes, SHA-256), no temporary left there, no failed upload row and no ERROR
// logged; and so after a restart.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { sleep, startProgram } from './harness.mjs'
import { differences, serverEqualsDisk as equalTrees, serverTree as roomTree, signedInWithRoom } from './trees.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')
const run = promisify(execFile)

const USER = 'ann'
const ROOM = 'Order'
const HOLD_MS = 3000
const serverTree = (server) => roomTree(server, ROOM)
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [{ name: ROOM, roles: { [USER]: ['OWNER'] }, children: [{ type: 'folder', name: 'Docs', children: [] }] }],
}

describe('changes that meet a creation on its way', () => {
  let server
  let program
  let dirs
  let logMark = 0
  const roomDir = () => path.join(program.syncFolder, ROOM)
  const local = (ref) => path.join(roomDir(), ...ref.split('/').filter(Boolean))

  const signedIn = () => signedInWithRoom(program, server, USER, ROOM)

  /** Waits until the server holds what the disk holds, and still does a few seconds later. */
  const serverEqualsDisk = (what, timeoutMs = 90_000) =>
    equalTrees(server, ROOM, roomDir(), what, { timeoutMs, intervalMs: 500, settleMs: 3000 })

  /** No temporary left on the server and, unless `logs` is false, no ERROR line and no failed upload row since the row began. */
  async function cleanSince(what, { logs = true } = {}) {
    const pending = server.control.model().items.filter((i) => i.status === 'pending' && i.path.startsWith(`/${ROOM}/`))
    assert.deepEqual(pending.map((i) => i.path), [], `${what}: temporaries on the server`)
    if (!logs) return
    const lines = program.logs().text.split('\n').slice(logMark)
    const errors = lines.filter((l) => /\bERROR\b/.test(l))
    assert.deepEqual(errors, [], `${what}: errors logged`)
    const failed = await program.page.$$eval('[data-testid="file-transfer-center-file"]', (rows) =>
      rows.map((r) => r.textContent.replace(/\s+/g, ' ')).filter((t) => t.includes('failed')),
    )
    assert.deepEqual(failed, [], `${what}: failed upload rows`)
  }

  function hold(operation) {
    logMark = program.logs().text.split('\n').length
    return server.control.fault({ operation, latencyMs: HOLD_MS })
  }

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'order', server, keepDirs: true })
    dirs = program.dirs
    await signedIn()
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
    if (dirs) await rm(dirs.root, { recursive: true, force: true })
  })

  const rows = [
    {
      what: 'mkdir d; rmdir d while the folder creation is held',
      held: 'CreateFolder',
      act: async () => {
        await mkdir(local('/d1'))
        await sleep(1000)
        await rm(local('/d1'), { recursive: true })
      },
    },
    {
      what: 'mkdir d; mv d e while the folder creation is held',
      held: 'CreateFolder',
      act: async () => {
        await mkdir(local('/d2'))
        await sleep(1000)
        await run('mv', [local('/d2'), local('/e2')])
      },
    },
    {
      what: 'touch f; rm f while its registration is held',
      held: 'registerFileV2',
      act: async () => {
        await run('touch', [local('/f1')])
        await sleep(1000)
        await rm(local('/f1'))
      },
    },
    {
      what: 'a new file renamed while its registration is held',
      held: 'registerFileV2',
      act: async () => {
        await writeFile(local('/f2'), 'renamed while held\n')
        await sleep(1000)
        await run('mv', [local('/f2'), local('/Docs/g2')])
      },
    },
    // An empty new file waits 5 s in the native creation debouncer before the page hears of it.
    {
      what: 'touch f; mv f g before its creation is reported, its registration held',
      held: 'registerFileV2',
      act: async () => {
        await run('touch', [local('/f3')])
        await sleep(1000)
        await run('mv', [local('/f3'), local('/g3')])
        await sleep(6000)
      },
    },
    {
      what: 'touch f; mv f g while its registration is held',
      held: 'registerFileV2',
      act: async () => {
        await run('touch', [local('/f4')])
        await sleep(6500)
        await run('mv', [local('/f4'), local('/Docs/g4')])
      },
    },
    {
      what: "git's lock written and renamed over a file whose registration is held, its descriptor held past the rename",
      held: 'registerFileV2',
      act: async () => {
        await writeFile(local('/HEAD'), 'ref: refs/heads/main\n')
        await sleep(500)
        const script = `
import os, sys, time
with open(sys.argv[1] + '.lock', 'w') as f:
    f.write('0000 1111 the rewritten log\\n')
    f.flush()
    os.rename(sys.argv[1] + '.lock', sys.argv[1])
    time.sleep(2)
`
        await run('python3', ['-c', script, local('/HEAD')])
      },
    },
  ]

  for (const row of rows) {
    it(`${row.what}: the server ends as the disk`, { timeout: 150_000 }, async () => {
      const fault = hold(row.held)
      try {
        await row.act()
        await sleep(HOLD_MS)
      } finally {
        server.control.removeFault(fault.id)
      }
      await serverEqualsDisk(row.what)
      await cleanSince(row.what)
    })
  }

  it('after a restart the server still holds what the disk holds', { timeout: 150_000 }, async () => {
    const before = serverTree(server)
    await program.stop()
    program = await startProgram({ name: 'order.restart', server, dirs, keepDirs: true })
    logMark = 0
    await signedIn()
    await sleep(10_000)
    await serverEqualsDisk('the restart')
    assert.deepEqual(differences(before, serverTree(server)), [])
    await cleanSince('the restart', { logs: false })
  })
})
