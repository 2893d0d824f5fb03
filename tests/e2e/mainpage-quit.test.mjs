// The page-wide invalid-server message, the main page with the synchronisation
// running and its upload list, and quitting from the tray: with uploads running
// the program asks in the window; declining keeps everything running, accepting
// cancels the uploads and ends the program with no mount left. Every screen and
// the questions are kept as screenshots, in English and German.
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { mkdir, readdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import {
  WINDOW_TITLE,
  artifactsDir,
  exitWithin,
  mountsBelow,
  openSignedIn,
  sleep,
  startProgram,
  waitFor,
  windowsNamed,
} from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const PYTHON = process.env.VBD_PYTHON || '/usr/bin/python3'

const LANGUAGES = [
  { lang: 'en', env: { LANG: 'C.UTF-8', LANGUAGE: null }, exitTitle: 'Uploads in progress', notEmptyTitle: 'Sync Folder Not Empty' },
  {
    lang: 'de',
    env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE:de' },
    exitTitle: 'Laufende Uploads',
    notEmptyTitle: 'Synchronisationsordner nicht leer',
  },
]

const desk = (...args) => promisify(execFile)(PYTHON, [path.join(here, 'x11desk.py'), ...args], { timeout: 15_000 })

async function screenshot(page, name) {
  await mkdir(artifactsDir(), { recursive: true })
  // Fonts and the footer's buttons settle before the picture.
  await sleep(300)
  await page.screenshot({ path: path.join(artifactsDir(), `mainpage-${name}.png`) })
}

/** The window with a native question over it, as the screen shows them. */
async function screenshotDesk(name, ...titles) {
  await mkdir(artifactsDir(), { recursive: true })
  await sleep(300)
  await desk('shot', path.join(artifactsDir(), `mainpage-${name}.png`), WINDOW_TITLE, ...titles)
}

const questionShown = (title) =>
  waitFor(async () => (await windowsNamed(title)).some((w) => w.map_state === 'viewable'), {
    timeoutMs: 15_000,
    what: `the question "${title}"`,
  })
const questionGone = (title) =>
  waitFor(async () => !(await windowsNamed(title)).some((w) => w.map_state === 'viewable'), {
    what: `the question "${title}" to close`,
  })


const mainState = (page) =>
  page.evaluate(() => document.querySelector('[data-testid="main-page"]')?.getAttribute('data-state') ?? null)
const text = (page, selector) => page.$eval(selector, (node) => node.textContent.trim())

const ROWS_EVERY_STATUS = [
  { id: '101', status: 'uploading', fileName: 'Quarterly figures.xlsx', fileSize: 5_242_880, bytesUploaded: 2_097_152, progress: 40, queuedAt: 9 },
  { id: '102', status: 'uploading', fileName: 'Site photos.zip', fileSize: 52_428_800, bytesUploaded: 10_485_760, progress: 20, attempt: 2, queuedAt: 8 },
  { id: '103', status: 'paused', fileName: 'Contract draft.docx', fileSize: 81_920, bytesUploaded: 40_960, progress: 50, queuedAt: 7 },
  { id: '104', status: 'queued', fileName: 'Minutes 2024-05.pdf', fileSize: 307_200, queuedAt: 6 },
  { id: '105', status: 'failed', fileName: 'Setup.exe', fileSize: 1_048_576, progress: 10, errorCode: 'file.content.mimetype.was.blocked', queuedAt: 5 },
  { id: '106', status: 'failed', fileName: 'Notes.txt', fileSize: 2_048, progress: 60, errorCode: 'client.upload.superseded.by.newer.local.change', queuedAt: 4 },
  { id: '107', status: 'cancelled', fileName: 'Old budget.csv', fileSize: 12_288, progress: 30, queuedAt: 3 },
  { id: '108', status: 'completed', fileName: 'Timeline.txt', fileSize: 1_536, bytesUploaded: 1_536, progress: 100, queuedAt: 2 },
]

describe('no server configured', () => {
  for (const { lang, env } of LANGUAGES) {
    it(`shows only the page-wide invalid-server message (${lang})`, async () => {
      const program = await startProgram({ name: `mainpage-no-server-${lang}`, env })
      try {
        await program.page.waitForSelector('[data-testid="app-error"]', { timeout: 15_000 })
        assert.equal(
          await program.page.$eval('[data-testid="app-error"]', (n) => n.dataset.error),
          'serverUrlInvalid',
        )
        assert.equal(await program.page.$('[data-testid="footer"]'), null)
        assert.equal(await program.page.$('[data-testid="login-screen"]'), null)
        const title = await text(program.page, '[data-testid="app-error"]')
        assert.match(title, lang === 'de' ? /Serveradresse/ : /Invalid server address/)
        assert.ok(program.logs().text.includes('Base URL is not available (empty or malformed server URL)'), program.logs().text.slice(-3000))
        await screenshot(program.page, `invalid-server-${lang}`)
      } finally {
        await program.stop()
      }
    })
  }
})

describe('the main page and quitting from the tray', () => {
  let trayer

  before(async () => {
    trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '200'], { stdio: 'ignore' })
    await sleep(1000)
  })
  after(async () => {
    if (trayer && trayer.exitCode === null && trayer.signalCode === null) {
      trayer.kill('SIGTERM')
      await new Promise((resolve) => trayer.once('exit', resolve))
    }
  })

  for (const { lang, env, notEmptyTitle } of LANGUAGES) {
    it(`a first start with a file in the folder stops and says so; emptied, the button starts it (${lang})`, async () => {
      const program = await startProgram({ name: `mainpage-not-empty-${lang}`, env, server: true })
      const { page } = program
      try {
        await mkdir(program.syncFolder, { recursive: true })
        await writeFile(path.join(program.syncFolder, 'stray.txt'), 'left over')
        await openSignedIn(program, program.server, 'demo')
        await questionShown(notEmptyTitle)
        await waitFor(async () => (await mainState(page)) === 'startError', { what: 'the start error panel' })
        assert.match(await text(page, '[data-testid="start-sync-error-path"]'), /Vaultbays Drive$/)
        await screenshotDesk(`folder-not-empty-dialog-${lang}`, notEmptyTitle)
        await desk('key', notEmptyTitle, 'Return')
        await questionGone(notEmptyTitle)
        await screenshot(page, `start-error-${lang}`)
        assert.deepEqual(mountsBelow(program.dirs.root), [])

        await rm(path.join(program.syncFolder, 'stray.txt'))
        await page.click('#footer-actions [data-testid="main-primary"]')
        await waitFor(() => mountsBelow(program.dirs.root).includes(program.syncFolder), { what: 'the mount' })
        await waitFor(async () => (await mainState(page)) === 'running', { what: 'the started engine' })
        assert.equal(await page.$('[data-testid="start-sync-error"]'), null)
      } finally {
        await program.stop()
      }
    })
  }

  for (const { lang, env, exitTitle } of LANGUAGES) {
    it(`arriving signed in starts the synchronisation, lists the uploads and quits only when the user agrees (${lang})`, async () => {
      const program = await startProgram({ name: `mainpage-quit-${lang}`, env, server: true })
      const { page } = program
      try {
        await openSignedIn(program, program.server, 'demo')
        await waitFor(() => mountsBelow(program.dirs.root).includes(program.syncFolder), { timeoutMs: 20_000, what: 'the mount' })
        assert.equal(await page.evaluate(() => location.pathname), '/main')
        // The kit lists the data rooms when the folder is first looked at, as a file manager does;
        // the server holds that listing until the overlay is on the screen.
        program.server.control.fault({ operation: 'getDatarooms', stall: { at: 'request' } })
        const looker = spawn('ls', [program.syncFolder], { stdio: 'ignore' })
        looker.on('error', () => {})
        await page.waitForSelector('[data-testid="initial-sync-overlay"]', { timeout: 15_000 })
        await screenshot(page, `initial-sync-${lang}`)
        program.server.control.restore()
        const rooms = await waitFor(async () => (await readdir(program.syncFolder)).sort(), { timeoutMs: 30_000, what: 'the data rooms' })
        assert.deepEqual(rooms, ['Finance 2024', 'Project Aurora'])
        // The initial listing is done with the data rooms, whatever is opened below them.
        await waitFor(async () => (await mainState(page)) === 'running', { timeoutMs: 30_000, what: 'the running engine' })
        await page.waitForSelector('[data-testid="header-title"]', { timeout: 30_000 })
        await page.waitForSelector('[data-testid="initial-sync-overlay"]', { hidden: true, timeout: 30_000 })
        assert.equal(await text(page, '#footer-actions [data-testid="main-primary"]'), lang === 'de' ? 'Ordner öffnen' : 'Open folder')
        await screenshot(page, `running-${lang}`)

        // The rows of every status, through the uploads seam.
        assert.equal(await page.evaluate((rows) => window.__vaultbaysMainPage.showUploads(rows), ROWS_EVERY_STATUS), 8)
        await page.waitForSelector('[data-testid="file-transfer-center-file"]')
        const ids = await page.$$eval('[data-testid="file-transfer-center-file"]', (n) => n.map((r) => r.dataset.uploadId))
        assert.deepEqual(ids, ['101', '102', '103', '104', '105', '106', '107', '108'])
        await screenshot(page, `uploads-${lang}`)
        await page.evaluate(() => {
          document.querySelector('[data-testid="upload-rows"]').scrollIntoView({ block: 'end' })
          document.querySelector('[data-testid="app-content"]').scrollTop = 10_000
        })
        await screenshot(page, `uploads-end-${lang}`)
        await page.evaluate(() => (document.querySelector('[data-testid="app-content"]').scrollTop = 0))
        await page.evaluate((rows) => window.__vaultbaysMainPage.showUploads(rows), ROWS_EVERY_STATUS.filter((r) => r.status === 'failed'))
        await waitFor(async () => (await page.$$('[data-testid="file-transfer-center-file"]')).length === 2, { what: 'the failed rows' })
        await screenshot(page, `uploads-failed-${lang}`)
        await page.evaluate((rows) => window.__vaultbaysMainPage.showUploads(rows), ROWS_EVERY_STATUS)

        // Tray Quit with uploads running: the question in the window; Cancel keeps everything.
        await waitFor(() => program.logs().text.includes('Tray menu built: '), { what: 'the tray menu' })
        await desk('tray-pick', String(program.proc.pid), '1')
        await questionShown(exitTitle)
        await screenshotDesk(`quit-question-${lang}`, exitTitle)
        // A second Quit while the question is open comes to the page, which is already asking:
        // the program neither ends nor asks twice.
        await sleep(3_500)
        await desk('tray-pick', String(program.proc.pid), '1')
        await sleep(1_000)
        assert.equal(program.proc.exitCode, null, 'a second Quit while asking does not end the program')
        assert.equal((await windowsNamed(exitTitle)).filter((w) => w.map_state === 'viewable').length, 1)
        await desk('key', exitTitle, 'Escape')
        await questionGone(exitTitle)
        await sleep(500)
        assert.equal(program.proc.exitCode, null, 'declining keeps the program running')
        assert.deepEqual(await page.evaluate(() => window.__vaultbaysMainPage.cancelledUploads()), [])
        assert.ok(mountsBelow(program.dirs.root).includes(program.syncFolder))
        assert.equal(await mainState(page), 'running')

        // Asked again and accepted: the uploads are cancelled and the program ends.
        await desk('tray-pick', String(program.proc.pid), '1')
        await questionShown(exitTitle)
        await desk('key', exitTitle, 'Return')
        const exit = await exitWithin(program, 20_000)
        assert.deepEqual(exit, { code: 0, signal: null }, program.logs().text.slice(-4000))
        const log = program.logs().text
        assert.match(log, /\[cancelAllUploads\] Cancelling 4 upload\(s\) before exit/)
        assert.deepEqual(mountsBelow(program.dirs.root), [])
      } finally {
        await program.stop()
      }
    })
  }
})
