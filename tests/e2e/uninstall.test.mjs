// `--uninstall` removes the synchronisation root of every profile folder and
// ends without opening a window.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { describe, it } from 'node:test'
import { runProgramToExit } from './harness.mjs'

// A private profiles folder: the scan must never reach the machine's real /home.
// Alice's root is registered with the kit, Carol's folder of that name is not.
function makeUsersRoot() {
  const users = mkdtempSync(path.join(os.tmpdir(), 'vbd-users-'))
  const alice = path.join(users, 'alice', 'Vaultbays Drive')
  const carol = path.join(users, 'carol', 'Vaultbays Drive')
  mkdirSync(path.join(alice, 'Room'), { recursive: true })
  writeFileSync(path.join(alice, 'Room', 'left.txt'), 'local only')
  mkdirSync(carol, { recursive: true })
  writeFileSync(path.join(carol, 'mine.txt'), 'not the program\'s')
  mkdirSync(path.join(users, 'bob'))
  writeFileSync(path.join(users, 'not-a-profile'), '')
  const data = mkdtempSync(path.join(os.tmpdir(), 'vbd-data-'))
  mkdirSync(path.join(data, 'vaultbays-drive', 'sync-roots'), { recursive: true })
  for (const [file, root] of [
    ['alice.json', alice],
    ['bob.json', path.join(users, 'bob', 'Vaultbays Drive')],
  ]) {
    const entry = { path: root, label: 'Vaultbays Drive', icon: '', NamespaceCLSID: '{0}', installedAt: '' }
    writeFileSync(path.join(data, 'vaultbays-drive', 'sync-roots', file), JSON.stringify(entry))
  }
  const roots = ['alice', 'bob', 'carol'].map((u) => path.join(users, u, 'Vaultbays Drive'))
  return { users, alice, carol, data, roots }
}

// The folder listing order is the file system's; compare the candidate lines as a set.
function sameLines(actual, expected) {
  const sorted = (lines) => [...lines].sort()
  assert.equal(actual[0], expected[0])
  assert.equal(actual[1], expected[1])
  assert.equal(actual.at(-1), expected.at(-1))
  assert.deepEqual(sorted(actual.slice(2, -1)), sorted(expected.slice(2, -1)))
  assert.equal(actual.length, expected.length)
}

describe('--uninstall', () => {
  it('uninstalls every candidate root and exits 0', async () => {
    const { users, alice, carol, data, roots } = makeUsersRoot()
    try {
      const { code, stdout, stderr } = await runProgramToExit(['--uninstall'], {
        VAULTBAYS_DRIVE_USERS_ROOT: users,
        XDG_DATA_HOME: data,
      })
      assert.equal(code, 0, `stdout:\n${stdout}\nstderr:\n${stderr}`)
      const kept = `${alice} (unsynced files)`
      const expected = [
        'Running uninstall service',
        'Uninstalling sync',
        ...roots.map((root) => `Uninstalling sync for root folder: ${root}`),
        `Moved 2 unsynced item(s) to: ${kept}`,
        'Sync uninstalled successfully',
      ]
      sameLines(stdout.trimEnd().split('\n'), expected)
      // The root stays, emptied; what never reached the server is kept beside it.
      assert.deepEqual(readdirSync(alice), [])
      assert.deepEqual(readdirSync(path.join(kept, 'Room')), ['left.txt'])
      // A folder without a registration is not the program's to empty.
      assert.deepEqual(readdirSync(carol), ['mine.txt'])
    } finally {
      rmSync(users, { recursive: true, force: true })
      rmSync(data, { recursive: true, force: true })
    }
  })

  it('fails with exit code 1 when the kit library cannot be loaded', async () => {
    const { code, stdout, stderr } = await runProgramToExit(['--uninstall'], {
      VBD_KIT_LIBRARY: '/nonexistent/libcbfssync26.so',
      VAULTBAYS_DRIVE_USERS_ROOT: mkdtempSync(path.join(os.tmpdir(), 'vbd-users-')),
    })
    assert.equal(code, 1, `stdout:\n${stdout}\nstderr:\n${stderr}`)
    assert.deepEqual(stdout.trimEnd().split('\n'), ['Running uninstall service', 'Uninstalling sync'])
    assert.match(stderr, /^Failed to uninstall sync: CBFS Sync error: CBFSSyncError \d+ \('.+'\)$/m)
    assert.ok(!stdout.includes('Sync uninstalled successfully'))
  })
})
