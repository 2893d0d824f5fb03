// The program's shell seen from outside: its window, the page bridge, the
// permission table, the window manager's close request and the console path.
import assert from 'node:assert/strict'
import { mkdir, readFile, stat } from 'node:fs/promises'
import { mkdtempSync, rmSync } from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import {
  APP_URL,
  WINDOW_TITLE,
  artifactsDir,
  quitWithin,
  requestWindowClose,
  runProgramToExit,
  sleep,
  startProgram,
  waitFor,
  waitForMapState,
  windowInfo,
} from './harness.mjs'

function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', 'not a PNG file')
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) }
}

describe('a running program', () => {
  let program

  before(async () => {
    program = await startProgram({ name: 'running-program' })
  })
  after(async () => {
    await program?.stop()
  })

  describe('the login window', () => {
    it('shows the page with its title and, with no server configured, the invalid-server message', async () => {
      const { page } = program
      assert.equal(await page.title(), WINDOW_TITLE)
      assert.ok(page.url().startsWith(APP_URL), page.url())
      await page.waitForSelector('[data-testid="app-error"][data-error="serverUrlInvalid"]', { timeout: 10_000 })

      await mkdir(artifactsDir(), { recursive: true })
      const file = path.join(artifactsDir(), 'login-window.png')
      await page.screenshot({ path: file })
      assert.deepEqual(pngSize(await readFile(file)), { width: 448, height: 600 })
    })

    it('is a 448×600 window that cannot be resized, showing a 448×600 viewport', async () => {
      const viewport = await program.page.evaluate(() => [window.innerWidth, window.innerHeight])
      assert.deepEqual(viewport, [448, 600])

      const win = await windowInfo()
      assert.equal(win.map_state, 'viewable')
      assert.deepEqual([win.width, win.height], [448, 600])
      assert.deepEqual(win.min_size, [448, 600])
      assert.deepEqual(win.max_size, [448, 600])
      assert.ok(win.protocols.includes('WM_DELETE_WINDOW'), `protocols: ${win.protocols}`)
    })
  })

  describe('commands', () => {
    it('get_release_flags answers the release flags', async () => {
      assert.deepEqual(await program.invoke('get_release_flags', {}), {
        ok: true,
        value: { resumable_upload_enabled: true },
      })
    })

    it('get_database_url answers the database in the data home and creates its folder', async () => {
      const folder = path.join(program.dirs.data, 'Tavex', 'Vaultbays Drive', 'Database')
      assert.deepEqual(await program.invoke('get_database_url', {}), {
        ok: true,
        value: `sqlite:${path.join(folder, 'vaultbaysdrive.db')}`,
      })
      assert.ok((await stat(folder)).isDirectory(), `${folder} is not a folder`)
    })

    const argumentErrors = [
      {
        command: 'cmd_finalize_task',
        args: {},
        error: 'invalid args `taskId` for command `cmd_finalize_task`: command cmd_finalize_task missing required key taskId',
      },
      {
        command: 'cmd_put_file_data',
        args: { taskId: '1', fileContent: [1, 256], position: 0, count: 1 },
        error: 'invalid args `fileContent` for command `cmd_put_file_data`: invalid value: integer `256`, expected u8',
      },
    ]
    for (const { command, args, error } of argumentErrors) {
      it(`${command} ${JSON.stringify(args)} rejects with its argument error`, async () => {
        assert.deepEqual(await program.invoke(command, args), { ok: false, error })
      })
    }

    it('an unknown name is not found, and names are case-sensitive', async () => {
      assert.deepEqual(await program.invoke('cmd_Start_sync', {}), {
        ok: false,
        error: 'Command cmd_Start_sync not found',
      })
      // The real command exists: whatever it answers, it is not "not found".
      const real = await program.invoke('cmd_start_sync', {})
      assert.ok(!(real.error ?? '').includes('not found'), JSON.stringify(real))
    })
  })

  describe('the permission table', () => {
    it('refuses an operation not granted to the window', async () => {
      assert.deepEqual(await program.invoke('window.set_size', {}), {
        ok: false,
        error: 'Command window.set_size not allowed by ACL',
      })
    })

    it('lets a granted operation through to its facility', async () => {
      // Start-up wrote the stores before the page could ask: no server is configured here.
      assert.deepEqual(await program.invoke('store.get', { store: 'baseUrl', key: 'value' }), { ok: true, value: '' })
      assert.deepEqual(await program.invoke('store.get', { store: 'proxy', key: 'url' }), { ok: true, value: '' })
    })
  })
})

// Talks to the native bridge object directly, with the channel script the app page loaded.
function invokeRaw(page, channelScript, name, args) {
  return page.evaluate(
    (channelScript, name, args) =>
      new Promise((resolve, reject) => {
        if (!window.qt?.webChannelTransport) {
          reject(new Error('this page has no web channel transport'))
          return
        }
        // The script is strict code, so its declarations stay local to this function.
        const QWebChannel = new Function(`${channelScript}\nreturn QWebChannel`)()
        const timer = setTimeout(() => reject(new Error('no answer within 5 s')), 5000)
        new QWebChannel(window.qt.webChannelTransport, (channel) => {
          const bridge = channel.objects.bridge
          if (!bridge) {
            clearTimeout(timer)
            reject(new Error('no bridge object on this page'))
            return
          }
          bridge.answered.connect((callId, ok, json) => {
            if (callId !== 1) return
            clearTimeout(timer)
            resolve({ ok, value: JSON.parse(json) })
          })
          bridge.invoke(1, name, 'json', JSON.stringify(args), '{}')
        })
      }),
    channelScript,
    name,
    args,
  )
}

describe('requests from another page', () => {
  let program
  let channelScript
  let server
  let serverURL

  before(async () => {
    server = http.createServer((req, res) => {
      res.setHeader('content-type', 'text/html')
      res.end('<!doctype html><title>elsewhere</title><p>elsewhere</p>')
    })
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
    serverURL = `http://127.0.0.1:${server.address().port}/`

    program = await startProgram({ name: 'foreign-pages' })
    const cdp = await program.page.createCDPSession()
    await cdp.send('Page.enable')
    const { frameTree } = await cdp.send('Page.getFrameTree')
    ;({ content: channelScript } = await cdp.send('Page.getResourceContent', {
      frameId: frameTree.frame.id,
      url: `${APP_URL}qwebchannel.js`,
    }))
    await cdp.detach()
  })
  after(async () => {
    await program?.stop()
    server?.close()
  })

  it('the raw bridge answers the app page itself', async () => {
    assert.deepEqual(await invokeRaw(program.page, channelScript, 'get_release_flags', {}), {
      ok: true,
      value: { resumable_upload_enabled: true },
    })
  })

  const foreignPages = [
    { name: 'about:blank', url: () => 'about:blank' },
    { name: 'a data: page', url: () => 'data:text/html,<p>elsewhere</p>' },
    { name: 'a loopback web page', url: () => serverURL },
  ]
  // The window never keeps another page, so no command or listener can come from one in it.
  for (const { name, url } of foreignPages) {
    it(`never shows ${name} in the window: the program's page stays, or comes back, and answers`, async () => {
      // Refused (the load is aborted), or, where the engine loads it without asking, replaced at once.
      await program.page.goto(url()).catch(() => {})
      await waitFor(async () => program.page.url().startsWith(APP_URL), { timeoutMs: 10_000, what: 'the program page in the window' })
      await program.page.waitForFunction(() => Boolean(window.__vaultbaysBridge), { timeout: 10_000 })
      assert.deepEqual(await invokeRaw(program.page, channelScript, 'get_release_flags', {}), {
        ok: true,
        value: { resumable_upload_enabled: true },
      })
    })
  }

  it('answers again once the app page is back', async () => {
    await program.page.goto(APP_URL)
    await program.page.waitForFunction(() => Boolean(window.__vaultbaysBridge), { timeout: 10_000 })
    assert.deepEqual(await program.invoke('get_release_flags', {}), {
      ok: true,
      value: { resumable_upload_enabled: true },
    })
  })
})

describe('the window manager close request', () => {
  let program

  before(async () => {
    program = await startProgram({ name: 'close-request' })
    await waitForMapState('viewable')
  })
  after(async () => {
    await program?.stop()
  })

  const stillRunning = () => program.proc.exitCode === null && program.proc.signalCode === null

  it('hides the window; the program runs on and answers', async () => {
    await requestWindowClose()
    await waitForMapState('unmapped')
    // Give a wrongly quitting program the time to do so.
    await sleep(500)
    assert.ok(stillRunning(), `the program exited: ${program.proc.exitCode ?? program.proc.signalCode}`)
    assert.deepEqual(await program.invoke('get_release_flags', {}), {
      ok: true,
      value: { resumable_upload_enabled: true },
    })
  })

  it('cmd_show_window maps the same window again', async () => {
    const hidden = await windowInfo()
    const answer = await program.invoke('cmd_show_window', {})
    assert.equal(answer.ok, true, JSON.stringify(answer))
    await waitForMapState('viewable')
    assert.equal((await windowInfo()).id, hidden.id)
  })

  it('a second close request hides it again', async () => {
    await requestWindowClose()
    await waitForMapState('unmapped')
    assert.ok(stillRunning())
    assert.equal((await program.invoke('cmd_show_window', {})).ok, true)
    await waitForMapState('viewable')
  })

  it('cmd_quit_app ends the program with exit code 0 within 10 s', async () => {
    const exit = await quitWithin(program)
    assert.deepEqual(exit, { code: 0, signal: null })
  })
})

describe('the console path', () => {
  it('--uninstall runs the uninstall service without a display', async () => {
    const started = Date.now()
    const users = mkdtempSync(path.join(os.tmpdir(), 'vbd-users-'))
    const { code, signal, stdout, stderr } = await runProgramToExit(
      ['--uninstall'],
      { DISPLAY: undefined, VAULTBAYS_DRIVE_USERS_ROOT: users },
      { timeoutMs: 10_000 },
    )
    rmSync(users, { recursive: true, force: true })
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `stdout:\n${stdout}\nstderr:\n${stderr}`)
    const service = stdout.indexOf('Running uninstall service')
    const sync = stdout.indexOf('Uninstalling sync')
    assert.ok(service >= 0 && sync > service, `stdout:\n${stdout}`)
    assert.match(stdout, /^Sync uninstalled successfully$/m)
    // Nothing of the windowed run happened.
    assert.doesNotMatch(stdout + stderr, /App initialized|DevTools listening/)
    assert.ok(Date.now() - started < 10_000)
  })

  const normalRuns = ['--Uninstall', '--uninstall=yes']
  for (const arg of normalRuns) {
    it(`${arg} starts the normal run`, async () => {
      const program = await startProgram({ args: [arg], name: `normal-run${arg.replace(/[^a-z]/gi, '-')}` })
      try {
        assert.equal(await program.page.title(), WINDOW_TITLE)
        assert.deepEqual(await program.invoke('get_release_flags', {}), {
          ok: true,
          value: { resumable_upload_enabled: true },
        })
        assert.equal((await windowInfo()).map_state, 'viewable')
        assert.doesNotMatch(program.logs().stdout, /Running uninstall service/)
      } finally {
        await program.stop()
      }
    })
  }
})
