// The end of the desktop session as logind announces it, with a logind
// stand-in (python-dbusmock's template) on a private system bus.
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { after, before, describe, it } from 'node:test'
import { exitWithin, startPrivateBus, startProgram, waitFor } from './harness.mjs'

const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'
const LOGIND = 'org.freedesktop.login1'

function hasDbusmock() {
  return new Promise((resolve) => execFile(PYTHON, ['-c', 'import dbusmock'], (err) => resolve(!err)))
}

/** A private bus used as the system bus. */
async function startBus() {
  const bus = await startPrivateBus()
  const { address, processes } = bus
  return {
    address,
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address },
    /** The logind stand-in on this bus; resolves once its name is owned. */
    async startLogind() {
      const mock = spawn(PYTHON, ['-m', 'dbusmock', '--system', '--template', 'logind'], {
        env: this.env,
        stdio: 'ignore',
      })
      processes.push(mock)
      await waitFor(async () => (await this.call('names')).includes(LOGIND), {
        timeoutMs: 10_000,
        what: 'the logind stand-in',
      })
    },
    /** Runs one of the helper actions below against the bus; answers its JSON output. */
    call(action, ...args) {
      return new Promise((resolve, reject) => {
        execFile(PYTHON, ['-c', BUS_HELPER, action, ...args], { env: this.env, timeout: 10_000 }, (err, stdout, stderr) => {
          if (err) reject(new Error(`bus ${action} failed: ${stderr || err.message}`))
          else resolve(JSON.parse(stdout))
        })
      })
    },
    inhibitors() {
      return this.call('inhibitors')
    },
    prepareForShutdown(starting) {
      return this.call('prepare', starting ? 'true' : 'false')
    },
    stop: () => bus.stop(),
  }
}

const BUS_HELPER = `
import json, sys, dbus
bus = dbus.SystemBus()
action = sys.argv[1]
if action == 'names':
    print(json.dumps([str(n) for n in bus.list_names()]))
elif action == 'inhibitors':
    manager = bus.get_object('${LOGIND}', '/org/freedesktop/login1')
    found = manager.ListInhibitors(dbus_interface='${LOGIND}.Manager')
    print(json.dumps([[str(v) for v in i[:4]] for i in found]))
elif action == 'prepare':
    mock = bus.get_object('${LOGIND}', '/org/freedesktop/login1')
    mock.EmitSignal('${LOGIND}.Manager', 'PrepareForShutdown', 'b', [dbus.Boolean(sys.argv[2] == 'true')],
                    dbus_interface='org.freedesktop.DBus.Mock')
    print('null')
`

/** Where the kernel has the process waiting ("" once it is gone). */
function readWchan(pid) {
  try {
    return readFileSync(`/proc/${pid}/wchan`, 'utf8')
  } catch {
    return ''
  }
}

const ours = (list) => list.filter(([what, who, , mode]) => what === 'shutdown' && who === 'Vaultbays Drive' && mode === 'delay')

/** The log lines of the program's output that contain `text`. */
function linesWith(program, text) {
  return program
    .logs()
    .text.split('\n')
    .filter((line) => line.includes(text))
}

/**
 * Subscribes a page handler for file_system_events that keeps the events and never
 * answers, so a listing's kit task stays open. Resolves once native code counts the
 * page as listening: the round trip after the subscription is answered behind it.
 */
function listenWithoutAnswering(program) {
  return program.page.evaluate(async () => {
    window.__heldEvents = []
    await window.__vaultbaysBridge.listen('file_system_events', (e) => window.__heldEvents.push(e.payload))
    await window.__vaultbaysBridge.invoke('get_release_flags', {})
  })
}

/** Waits until the page holds the root listing's event: its kit task is open. */
function waitForHeldListing(program) {
  return waitFor(() => program.page.evaluate(() => window.__heldEvents.some((e) => e.type === 'get_datarooms')), {
    what: 'the page to hold the listing of the root',
  })
}

function waitForLog(program, text, timeoutMs = 10_000) {
  return waitFor(() => linesWith(program, text).length > 0, { timeoutMs, what: `log line "${text}"` })
}

describe('session end through logind', { skip: !(await hasDbusmock()) && 'python3-dbusmock is not installed' }, () => {
  let bus
  let program

  before(async () => {
    bus = await startBus()
    await bus.startLogind()
    program = await startProgram({ name: 'session-end', env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address } })
  })
  after(async () => {
    await program?.stop()
    await bus?.stop()
  })

  it('takes a shutdown delay inhibitor at start-up', async () => {
    await waitFor(async () => ours(await bus.inhibitors()).length === 1, { what: 'our inhibitor' })
    const [[, , why]] = ours(await bus.inhibitors())
    assert.ok(why.length > 0)
    await waitForLog(program, 'Session-end handler installed')
  })

  it('prepares for the shutdown and then releases the inhibitor', async () => {
    await bus.prepareForShutdown(true)
    await waitForLog(program, 'The session is ending; cancelled 0 in-flight upload(s), refusing new transfers and tasks')
    await waitForLog(program, 'No open CBFS task to close before the session ends')
    await waitFor(async () => ours(await bus.inhibitors()).length === 0, { what: 'the inhibitor to be released' })
    // The program goes on running until the session actually ends.
    assert.equal(program.proc.exitCode, null)
    assert.equal(await program.page.evaluate(() => 1 + 1), 2)
  })

  it('takes a new inhibitor and lets transfers in again when the shutdown is cancelled', async () => {
    await bus.prepareForShutdown(false)
    await waitForLog(program, 'Session end was cancelled; accepting transfers and tasks again')
    await waitFor(async () => ours(await bus.inhibitors()).length === 1, { what: 'a new inhibitor' })
  })
})

describe('session end with the synchronisation running', { skip: !(await hasDbusmock()) && 'python3-dbusmock is not installed' }, () => {
  let bus
  let program
  let lister

  before(async () => {
    bus = await startBus()
    await bus.startLogind()
    program = await startProgram({ name: 'session-end-sync', env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address } })
    assert.deepEqual(await program.invoke('cmd_install_and_start_sync', {}), { ok: true, value: null })
  })
  after(async () => {
    lister?.kill('SIGKILL')
    await program?.stop()
    await bus?.stop()
  })

  it('finalises the open kit tasks, then lets tasks in again after a cancelled end', async () => {
    // A listing of the root opens a kit task that the listening page leaves open.
    await listenWithoutAnswering(program)
    lister = spawn('ls', [program.syncFolder], { stdio: 'ignore' })
    const listed = new Promise((resolve) => lister.once('exit', (code) => resolve(code)))
    // The listing waits inside the file system for the task's answer.
    await waitFor(() => /fuse|request_wait/.test(readWchan(lister.pid)), { what: 'the listing to wait in the kit' })
    await waitForHeldListing(program)
    await bus.prepareForShutdown(true)
    await waitForLog(program, 'Closed 1 open CBFS task(s) with error 0x21000030; waiting for CBFS to apply it')
    await waitFor(() => linesWith(program, 'CBFS reports no pending task').length + linesWith(program, 'CBFS applied the finalizations after').length > 0, { what: 'the kit to apply the finalisation' })
    // The listing fails instead of waiting for ever.
    assert.notEqual(await listed, 0)
    await waitFor(async () => ours(await bus.inhibitors()).length === 0, { what: 'the inhibitor to be released' })

    await bus.prepareForShutdown(false)
    await waitForLog(program, 'Session end was cancelled; accepting transfers and tasks again')
    await waitFor(async () => ours(await bus.inhibitors()).length === 1, { what: 'a new inhibitor' })
  })
})

// A log-out ends the session's processes with SIGTERM, a closed terminal with
// SIGHUP: either prepares the end as a shutdown does, then the program exits.
describe('session end by signal', () => {
  for (const signal of ['SIGTERM', 'SIGHUP']) {
    it(`${signal} finalises the open kit tasks and exits normally`, async () => {
      const program = await startProgram({ name: `session-end-${signal}` })
      let lister = null
      try {
        assert.deepEqual(await program.invoke('cmd_install_and_start_sync', {}), { ok: true, value: null })
        // A listing of the root opens a kit task that the listening page leaves open.
        await listenWithoutAnswering(program)
        lister = spawn('ls', [program.syncFolder], { stdio: 'ignore' })
        const listed = new Promise((resolve) => lister.once('exit', (code) => resolve(code)))
        await waitFor(() => /fuse|request_wait/.test(readWchan(lister.pid)), { what: 'the listing to wait in the kit' })
        // The kernel holds the request a moment before the kit opens its task.
        await waitForHeldListing(program)
        program.proc.kill(signal)
        const exit = await exitWithin(program, 15_000)
        const log = program.logs().text
        assert.deepEqual(exit, { code: 0, signal: null }, log.slice(-4000))
        assert.equal(linesWith(program, `${signal} received: the session is ending`).length, 1, log.slice(-4000))
        const closed = 'Closed 1 open CBFS task(s) with error 0x21000030; waiting for CBFS to apply it'
        assert.equal(linesWith(program, closed).length, 1)
        // The preparation comes before the exit, not instead of it.
        assert.ok(log.indexOf('Closed 1 open CBFS task(s)') < log.indexOf('Application exit triggered'), log.slice(-4000))
        assert.notEqual(await listed, 0)
      } finally {
        lister?.kill('SIGKILL')
        await program.stop()
      }
    })
  }
})

describe('session end without logind', { skip: !(await hasDbusmock()) && 'python3-dbusmock is not installed' }, () => {
  let bus
  let program

  before(async () => {
    bus = await startBus()
    program = await startProgram({ name: 'session-end-no-logind', env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address } })
  })
  after(async () => {
    await program?.stop()
    await bus?.stop()
  })

  it('warns and runs on without the handler', async () => {
    await waitForLog(program, 'No shutdown notice from logind; the session end is prepared for on SIGTERM and SIGHUP only: systemd-logind is not on the system bus')
    assert.deepEqual(linesWith(program, 'Failed to install the session-end handler'), [])
    assert.equal(program.proc.exitCode, null)
  })
})
