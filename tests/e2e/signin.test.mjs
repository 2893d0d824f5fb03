// Sign-in as a user goes through it: the page opens the server's authorize page in
// the desktop's browser (here the test browser, the program's xdg-open), the
// browser signs in and hands the callback link to a second start of the
// program, and the running page receives it. The code then buys tokens only
// together with the verifier that belongs to its challenge.
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, realpathSync } from 'node:fs'
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises'
import https from 'node:https'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { BROWSER_DIR, DEMO_FIXTURE, mountsBelow, parseBrowserLog, startProgram, waitFor } from './harness.mjs'

const CLIENT_ID = 'vaultbays-drive-client'
const REDIRECT_URI = 'vaultbays-drive://callback'
const SCOPE = 'openid UI_USER VAULTBAYS_USER VAULTBAYS_SHARER VAULTBAYS_CREATOR'

function pkce() {
  const verifier = randomBytes(32).toString('base64url')
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') }
}

function authorizeUrl(server, { state, challenge }) {
  const url = new URL('/oauth2/authorize', server.url)
  url.search = new URLSearchParams({
    client_id: CLIENT_ID,
    response_type: 'code',
    redirect_uri: REDIRECT_URI,
    scope: SCOPE,
    state,
    code_challenge: challenge,
    code_challenge_method: 'S256',
  }).toString()
  return url.href
}

/** A request to the server stand-in that trusts only its CA. */
function call(server, route, { method = 'GET', headers = {}, form = null } = {}) {
  const body = form ? new URLSearchParams(form).toString() : null
  const sent = { ...headers }
  if (body !== null) {
    sent['content-type'] = 'application/x-www-form-urlencoded'
    sent['content-length'] = Buffer.byteLength(body)
  }
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(route, server.url), { method, headers: sent, ca: server.caPem }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8')
        let json = null
        try {
          json = JSON.parse(text)
        } catch {
          // Not every answer is JSON.
        }
        resolve({ status: res.statusCode, headers: res.headers, json, text })
      })
    })
    req.on('error', reject)
    if (body !== null) req.write(body)
    req.end()
  })
}

const exchange = (server, code, verifier) =>
  call(server, '/oauth2/token', {
    method: 'POST',
    form: { grant_type: 'authorization_code', code, redirect_uri: REDIRECT_URI, client_id: CLIENT_ID, code_verifier: verifier },
  })

async function listenForLinks(page) {
  await page.evaluate(async () => {
    window.__links = []
    await window.__vaultbaysBridge.listen('deep-link://new-url', (e) => window.__links.push(e.payload))
  })
}

function nextLink(page, count) {
  return waitFor(
    async () => {
      const links = await page.evaluate(() => window.__links)
      return links.length >= count ? links[count - 1] : null
    },
    { timeoutMs: 30_000, what: 'the callback link on the page' },
  )
}

/** The steps of the `index`th browser run, once it has ended (its handler too). */
function finishedRun(program, index) {
  return waitFor(
    async () => {
      const steps = await program.browserLog()
      const pids = [...new Set(steps.filter((s) => s.step === 'open').map((s) => s.pid))]
      const run = steps.filter((s) => s.pid === pids[index])
      return run.some((s) => s.step === 'end') ? run : null
    },
    { timeoutMs: 30_000, what: `browser run ${index} to end` },
  )
}

describe('sign-in through the desktop browser', () => {
  let program
  let server
  let links = 0

  before(async () => {
    program = await startProgram({ name: 'signin', server: true })
    server = program.server
    await listenForLinks(program.page)
  })
  after(async () => {
    const stopped = await program?.stop()
    // Nothing may stay mounted below the private home once the program is gone.
    assert.deepEqual(stopped?.mounted ?? [], [])
  })

  it('signs in with the form, hands the link to a second start, and the code buys tokens with its verifier only', async () => {
    const { verifier, challenge } = pkce()
    const state = randomBytes(16).toString('base64url')
    const opened = await program.invoke('opener.open_url', { url: authorizeUrl(server, { state, challenge }) })
    assert.deepEqual(opened, { ok: true, value: null })

    const received = await nextLink(program.page, ++links)
    assert.equal(received.length, 1, JSON.stringify(received))
    const link = new URL(received[0])
    assert.equal(`${link.protocol}//${link.host}`, REDIRECT_URI)
    assert.equal(link.searchParams.get('state'), state)
    const code = link.searchParams.get('code')
    assert.ok(code, received[0])

    // The refusal is about the verifier alone: the same code works with the right one.
    const wrong = await exchange(server, code, pkce().verifier)
    assert.equal(wrong.status, 400, wrong.text)
    assert.equal(wrong.json?.error, 'invalid_grant')

    const granted = await exchange(server, code, verifier)
    assert.equal(granted.status, 200, granted.text)
    assert.equal(granted.headers['cache-control'], 'no-store')
    assert.equal(granted.json.token_type, 'Bearer')
    assert.equal(granted.json.expires_in, 3600)
    assert.ok(typeof granted.json.refresh_token === 'string' && granted.json.refresh_token.length > 0)
    assert.ok(granted.json.access_token && granted.json.access_token !== granted.json.refresh_token)

    const user = await call(server, '/api/2/user', { headers: { authorization: `Bearer ${granted.json.access_token}` } })
    assert.equal(user.status, 200, user.text)
    assert.equal(user.json.user.username, 'demo')
    const stranger = await call(server, '/api/2/user', { headers: { authorization: 'Bearer not-a-token' } })
    assert.equal(stranger.status, 401)
    const again = await exchange(server, code, verifier)
    assert.equal(again.json?.error, 'invalid_grant', 'a code was accepted twice')

    // What the browser did: the form filled in and sent, the link to the registered handler, which ended 0.
    const run = await finishedRun(program, links - 1)
    const steps = run.map((s) => s.step)
    assert.deepEqual(steps, ['open', 'response', 'form', 'response', 'link', 'handler', 'handler-exit', 'end'], JSON.stringify(run))
    assert.deepEqual(run[2].filled, ['username', 'password'])
    assert.equal(run[2].button, 'approve')
    assert.equal(run[3].status, 302)
    assert.equal(run[5].desktop, 'vaultbays-drive.desktop')
    assert.equal(realpathSync(run[5].program), realpathSync(program.proc.spawnfile))
    assert.deepEqual({ code: run[6].code, signal: run[6].signal }, { code: 0, signal: null })

    // Neither the code, the state nor the password reach a log: the browser's, the second start's or the program's.
    const written = { ...(await program.browserFiles()), program: program.logs().text }
    assert.ok(Object.keys(written).some((name) => name.includes('handler')), Object.keys(written).join(', '))
    for (const [name, text] of Object.entries(written)) {
      for (const secret of [code, state, 'vaultbays-demo']) assert.ok(!text.includes(secret), `${name} holds a secret`)
    }
  })

  it('a sign-in refused by the server reaches the page as the error with the state', async () => {
    server.control.authorize({ deny: 'access_denied' })
    try {
      const state = randomBytes(16).toString('base64url')
      await program.invoke('opener.open_url', { url: authorizeUrl(server, { state, challenge: pkce().challenge }) })
      const [received] = await nextLink(program.page, ++links)
      const link = new URL(received)
      assert.deepEqual(Object.fromEntries(link.searchParams), { error: 'access_denied', state })
      const run = await finishedRun(program, links - 1)
      assert.deepEqual(
        run.map((s) => s.step),
        ['open', 'response', 'link', 'handler', 'handler-exit', 'end'],
      )
      assert.equal(run.at(-2).code, 0)
    } finally {
      server.control.authorize(null)
    }
  })
})

describe('the test browser', () => {
  let server
  let dir

  before(async () => {
    const { startFakeServer } = await import('../fake-server/dist/index.js')
    server = await startFakeServer({ fixture: DEMO_FIXTURE })
    dir = await mkdtemp(path.join(os.tmpdir(), 'vbd-browser-'))
  })
  after(async () => {
    await server?.stop()
    if (dir) await rm(dir, { recursive: true, force: true })
  })

  function runBrowser(url, env) {
    const log = path.join(dir, `${randomBytes(4).toString('hex')}.log`)
    return new Promise((resolve, reject) => {
      const child = spawn(path.join(BROWSER_DIR, 'xdg-open'), [url], {
        env: { PATH: process.env.PATH, HOME: dir, XDG_CONFIG_HOME: dir, XDG_DATA_HOME: dir, VBD_TEST_BROWSER_LOG: log, ...env },
        stdio: 'ignore',
      })
      child.once('error', reject)
      child.once('close', async (code) => resolve({ code, steps: parseBrowserLog(await readFile(log, 'utf8')) }))
    })
  }

  const cases = [
    {
      what: 'refuses an address off this machine before any connection',
      url: () => 'https://example.com/oauth2/authorize?state=x',
      code: 2,
      steps: ['open', 'refused', 'end'],
    },
    {
      what: 'refuses a name that only looks local',
      url: () => 'https://localhost.example/',
      code: 2,
      steps: ['open', 'refused', 'end'],
    },
    {
      what: 'stops at the form answered again for a wrong password, and starts no handler',
      url: () => authorizeUrl(server, { state: 'st', challenge: pkce().challenge }),
      env: () => ({ VBD_TEST_BROWSER_USER: 'demo', VBD_TEST_BROWSER_PASSWORD: 'wrong', VAULTBAYS_DRIVE_EXTRA_CA_FILE: server.caFile }),
      code: 1,
      steps: ['open', 'response', 'form', 'response', 'stopped', 'end'],
      last: { status: 401, message: 'Invalid username or password' },
    },
    {
      what: 'fails on a link whose scheme has no registered handler',
      url: () => authorizeUrl(server, { state: 'st', challenge: pkce().challenge }),
      env: () => ({ VBD_TEST_BROWSER_USER: 'demo', VBD_TEST_BROWSER_PASSWORD: 'vaultbays-demo', VAULTBAYS_DRIVE_EXTRA_CA_FILE: server.caFile }),
      code: 3,
      steps: ['open', 'response', 'form', 'response', 'link', 'error', 'end'],
    },
  ]
  for (const c of cases) {
    it(c.what, async () => {
      const before = server.control.lastRequestSeq()
      const { code, steps } = await runBrowser(c.url(), c.env?.() ?? {})
      assert.equal(code, c.code, JSON.stringify(steps))
      assert.deepEqual(steps.map((s) => s.step), c.steps)
      if (c.last) assert.deepEqual({ status: steps.at(-2).status, message: steps.at(-2).message }, c.last)
      if (c.steps[1] === 'refused') assert.equal(server.control.lastRequestSeq(), before)
    })
  }
})

describe('the harness teardown', () => {
  const reachable = (server) => call(server, '/api').then(() => true, () => false)

  it('unmounts what is left on the synchronisation folder and stops the server it started', { skip: process.getuid?.() !== 0 && 'mounting needs root' }, async () => {
    const program = await startProgram({ name: 'teardown-owned', server: true, browser: false })
    const { server } = program
    try {
      await mkdir(program.syncFolder, { recursive: true })
      // What a program killed in the middle of synchronising leaves behind.
      await promisify(execFile)('mount', ['-t', 'tmpfs', 'left-behind', program.syncFolder])
      assert.deepEqual(mountsBelow(program.dirs.root), [program.syncFolder])
    } finally {
      const stopped = await program.stop()
      assert.deepEqual(stopped.mounted, [program.syncFolder])
    }
    assert.deepEqual(mountsBelow(program.dirs.root), [])
    assert.equal(existsSync(program.dirs.root), false, 'the private folders stayed')
    assert.equal(await reachable(server), false, 'the server still answers')
  })

  it('leaves a server it was given running', async () => {
    const { startFakeServer } = await import('../fake-server/dist/index.js')
    const server = await startFakeServer({ fixture: DEMO_FIXTURE })
    try {
      const program = await startProgram({ name: 'teardown-given', server, browser: false })
      assert.equal(program.server, server)
      await program.stop()
      assert.equal(await reachable(server), true)
    } finally {
      await server.stop()
    }
  })

  it('finds mounts below a folder from the kernel table, escapes undone, deepest first', () => {
    const table = [
      '36 25 0:32 / /tmp/t/home rw - tmpfs tmpfs rw',
      '37 36 0:33 / /tmp/t/home/Vaultbays\\040Drive rw - fuse fuse rw',
      '38 25 0:34 / /tmp/tt rw - tmpfs tmpfs rw',
    ].join('\n')
    assert.deepEqual(mountsBelow('/tmp/t', table), ['/tmp/t/home/Vaultbays Drive', '/tmp/t/home'])
  })
})
