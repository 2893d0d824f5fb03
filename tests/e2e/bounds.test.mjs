// Whatever the server answers, the program stays bounded and its window shows only
// its own page, through the real program and mount against the server stand-in:
// a data-room list or a folder's content answered with the same full page for
// ever ends after a bounded number of requests with an error in the log; a link to
// the server's address clicked in the window, or the page's address set to it,
// leaves the window on the program's page and goes to the desktop's browser; a
// pass failed by a burst of 503s is tried again by itself. After each, a
// file copied into the folder reaches the server.
import assert from 'node:assert/strict'
import { mkdir, readdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { APP_URL, artifactsDir, openSignedIn, sleep, startProgram, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const USER = 'ann'
const ROOM = 'Bounds'
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: ROOM,
      roles: { [USER]: ['OWNER'] },
      children: [{ type: 'file', name: 'existing.txt', content: 'hello\n' }, { type: 'folder', name: 'Docs', children: [] }],
    },
  ],
}
// Far above any real folder; a repeated page ends a listing long before it.
const LISTING_BOUND = 1000

const header = (page) =>
  page.$eval('[data-testid="header-bar"]', (bar) => bar.querySelector('[data-testid="header-title"]')?.textContent.trim() ?? '').catch(() => '')

async function headerShows(page, title, timeoutMs = 30_000) {
  await waitFor(async () => (await header(page)) === title, { timeoutMs, intervalMs: 100, what: `the header saying "${title}"` })
}

async function pressUpdate(page) {
  await page.waitForSelector('[data-testid="sync-now"]:not([disabled])', { timeout: 30_000 })
  await page.click('[data-testid="sync-now"]')
}

describe('bounded against any server answer', () => {
  let server
  let program
  let copies = 0
  const local = (...parts) => path.join(program.syncFolder, ROOM, ...parts)
  const liveItem = (ref) => server.control.model().items.find((i) => i.path === ref && i.status === 'live') ?? null

  /** A file copied into the folder reaches the server within `ms`. */
  async function copyReachesServer(ms) {
    const name = `copied-${++copies}.txt`
    await writeFile(local(name), `copy ${copies}\n`)
    await waitFor(() => liveItem(`/${ROOM}/${name}`), { timeoutMs: ms, intervalMs: 250, what: `${name} on the server` })
  }

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    program = await startProgram({ name: 'bounds', server })
    await openSignedIn(program, server, USER)
    await waitFor(async () => (await readdir(program.syncFolder).catch(() => [])).includes(ROOM), {
      timeoutMs: 60_000,
      what: 'the data room',
    })
    await readdir(local('Docs'))
    await program.page.waitForSelector('[data-testid="main-page"][data-state="running"]', { timeout: 30_000 })
    await headerShows(program.page, 'Your files are up to date')
  })

  after(async () => {
    await program?.stop()
    await server?.stop()
  })

  const REPEATED = [
    {
      what: 'the data-room list',
      fault: () => ({ operation: 'getDatarooms', repeatPage: true }),
      asked: (since) => server.control.requests({ since, operation: 'getDatarooms' }),
      logged: 'The server repeated a page of the data rooms',
    },
    {
      what: "a folder's content",
      fault: () => ({ operation: 'getContent', variables: { parentId: server.control.item(`/${ROOM}/Docs`).id }, repeatPage: true }),
      asked: (since) =>
        server.control
          .requests({ since, operation: 'getContent' })
          .filter((r) => r.variables?.parentId === server.control.item(`/${ROOM}/Docs`).id),
      logged: `The server repeated a page of folder ${'{docs}'}`,
    },
  ]

  for (const row of REPEATED) {
    it(`${row.what} answered with the same full page for ever: bounded, logged, and a copy still reaches the server`, { timeout: 120_000 }, async () => {
      const fault = server.control.fault(row.fault())
      const since = server.control.lastRequestSeq()
      const logFrom = program.logs().text.length
      await pressUpdate(program.page)
      await headerShows(program.page, 'Sync error')
      const logged = row.logged.replace('{docs}', server.control.item(`/${ROOM}/Docs`).id)
      await waitFor(() => program.logs().text.slice(logFrom).includes(logged), { timeoutMs: 10_000, what: `"${logged}" in the log` })
      // The repeated page ends the listing at once; nothing asks it again by itself.
      await sleep(3000)
      const asked = row.asked(since).length
      assert.ok(asked >= 2 && asked <= LISTING_BOUND, `${asked} requests`)
      assert.equal(asked, 2, 'a repeated page ends the listing at its second request')
      assert.deepEqual((await readdir(local('Docs'))).filter((n) => n.startsWith('repeated-')), [])
      await copyReachesServer(30_000)
      server.control.removeFault(fault.id)
      await pressUpdate(program.page)
      await headerShows(program.page, 'Your files are up to date')
    })
  }

  for (const how of ['a link clicked', 'location.href set']) {
    it(`${how} to the server's address: the window keeps the program's page and the browser gets the address`, { timeout: 120_000 }, async () => {
      const { page } = program
      const target = new URL('/', server.url).href
      const opened = async () =>
        (await program.browserLog()).filter((s) => s.step === 'open' && s.url === target).length
      const before = await opened()
      if (how === 'a link clicked') {
        await page.evaluate((href) => {
          const link = document.createElement('a')
          link.href = href
          link.id = 'outside-link'
          link.textContent = 'the server'
          link.style.cssText = 'position:fixed;top:8px;left:8px;z-index:99999;padding:8px;background:#fff'
          document.body.append(link)
        }, target)
        await page.click('#outside-link')
      } else {
        await page.evaluate((href) => {
          window.location.href = href
        }, target)
      }
      await waitFor(async () => (await opened()) > before, { timeoutMs: 20_000, what: 'the address handed to the browser' })
      await sleep(1000)
      assert.ok(page.url().startsWith(APP_URL), `the window shows ${page.url()}`)
      assert.equal(await page.evaluate(() => location.origin), 'app://localhost')
      await page.waitForSelector('[data-testid="main-page"]', { timeout: 10_000 })
      await mkdir(artifactsDir(), { recursive: true })
      await page.screenshot({ path: path.join(artifactsDir(), `bounds-navigation-${how === 'a link clicked' ? 'link' : 'location'}.png`) })
      assert.match(program.logs().text, /Refused a navigation of the window's page to https:\/\/127\.0\.0\.1; opening it in the desktop's browser/)
      await page.evaluate(() => document.getElementById('outside-link')?.remove())
      await copyReachesServer(60_000)
    })
  }

  it('a pass failed by a burst of 503s is tried again by itself: another user\'s file arrives and the error clears', { timeout: 150_000 }, async () => {
    // Every attempt of the pass's first request answered 503 (the client tries each request three
    // times within a few seconds), and nothing after that: the burst is over within 5 s.
    const burst = server.control.fault({ operation: 'getDatarooms', status: 503, times: 3, forMs: 5000 })
    await pressUpdate(program.page)
    await headerShows(program.page, 'Sync error')
    assert.equal(server.control.faults().find((f) => f.id === burst.id)?.hits, 3)
    await sleep(5000)
    server.control.createFile({ parent: `/${ROOM}`, name: 'from-another-user.txt', content: 'made by another user\n' })
    const start = Date.now()
    // No press on Update from here on.
    await waitFor(async () => (await readdir(local())).includes('from-another-user.txt'), {
      timeoutMs: 90_000,
      intervalMs: 500,
      what: "the other user's file in the folder",
    })
    await headerShows(program.page, 'Your files are up to date', 10_000)
    assert.ok(Date.now() - start < 90_000)
    assert.match(program.logs().text, /trying again in 30 s/)
    await copyReachesServer(30_000)
  })
})
