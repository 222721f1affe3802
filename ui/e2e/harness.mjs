// Debian's Chromium driven by playwright-core against the built page on loopback. Nothing may
// leave the machine: every request to another host is aborted and remembered.
import { appendFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { catalogue as fixtureCatalogue } from './catalogue.mjs'
import { serveDist } from './server.mjs'
import { installStubHost } from './stub-host.js'

export const UI_DIR = fileURLToPath(new URL('..', import.meta.url))
export const ARTIFACTS_DIR = process.env.MELVO_ARTIFACTS_DIR || join(UI_DIR, 'test-artifacts')
// Every call the pages made, one JSON line each ({"cmd", "args"}), for the replay through the real
// host (scripts/replay-host-calls.mjs). run.mjs empties it first; each test file appends its own.
export const HOST_CALLS_FILE = process.env.MELVO_HOST_CALLS || join(ARTIFACTS_DIR, 'host-calls.jsonl')
const CHROMIUM = '/usr/bin/chromium'
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]'])

export const TRACK = {
  hash: 'ab12cd34ef56ab12cd34ef56ab12cd34',
  name: '晴天',
  singer: '周同学',
  album_id: '960399',
  album_audio_id: 32042828,
  duration: 245,
  // Not on loopback: the request is aborted and the bar shows its music icon instead.
  cover_url: 'http://img.example.invalid/stdmusic/{size}/cover.jpg',
  fileid: null,
}

export const SNAPSHOT = {
  current_track: TRACK,
  is_playing: false,
  is_buffering: false,
  position_ms: 61_999,
  duration_ms: 245_000,
  volume: 0.7,
  mode: 'loop',
  quality: 'flac',
  fade_enabled: true,
  queue_count: 24,
  current_index: 3,
}

/** The two looks every screenshot is taken in. */
export const LOOKS = [
  { name: 'light', settings: { theme: 'light' } },
  { name: 'dark', settings: { theme: 'dark' } },
]

export const PROFILE = { is_logged_in: true, userid: '10086', nickname: '澄籁听众', pic: '' }

export async function startHarness() {
  mkdirSync(ARTIFACTS_DIR, { recursive: true })
  const server = await serveDist(join(UI_DIR, 'dist'))
  const userDataDir = mkdtempSync(join(tmpdir(), 'melvo-chromium-'))
  const blocked = []
  const openPages = new Set()
  const recorded = []
  // Read from the page before it goes; a page that navigated away has lost its earlier calls.
  const takeCalls = async (page) => {
    if (!openPages.delete(page) || page.isClosed()) return
    const made = await page.evaluate(() => window.__melvoTest?.calls ?? []).catch(() => [])
    recorded.push(...made)
  }
  let context
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 1020, height: 690 },
      timeout: 30_000,
    })
  } catch (e) {
    await server.close()
    rmSync(userDataDir, { recursive: true, force: true })
    throw e
  }
  context.setDefaultTimeout(10_000)
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url())
    if (LOOPBACK.has(url.hostname)) return route.continue()
    blocked.push(url.href)
    return route.abort()
  })

  return {
    server,
    blocked,
    /**
     * A new page with the stub host; resolves once the frame shows the snapshot. `handlers` maps
     * command names to functions (args) => reply run here in the test, `delays` command names to
     * milliseconds on the page's clock (see stub-host.js); `queue` and `lyric` are fixed replies.
     * The catalogue commands answer from the fake service's fixture files (catalogue.mjs) unless
     * `catalogue` is false; `handlers` take precedence.
     */
    async openPage({
      settings = { theme: 'light' },
      colorScheme = 'light',
      snapshot = SNAPSHOT,
      profile = PROFILE,
      queue = [],
      lyric = undefined,
      handlers = {},
      catalogue = true,
      delays = {},
      clock = false,
      viewport = undefined,
    } = {}) {
      if (catalogue) handlers = { ...fixtureCatalogue(), ...handlers }
      const page = await context.newPage()
      openPages.add(page)
      const close = page.close.bind(page)
      page.close = async (options) => {
        await takeCalls(page)
        return close(options)
      }
      if (viewport) await page.setViewportSize(viewport)
      const problems = []
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
      page.on('console', (m) => {
        // Aborted off-machine pictures report as failed loads; that is the point of aborting them.
        if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
          problems.push(`console error: ${m.text()}`)
        }
      })
      await page.emulateMedia({ colorScheme })
      if (clock) await page.clock.install()
      await page.exposeFunction('__melvoStubHandle', async (cmd, args) => {
        try {
          return { ok: true, value: (await handlers[cmd](args)) ?? null }
        } catch (e) {
          return { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) }
        }
      })
      const handled = Object.keys(handlers)
      await page.addInitScript(installStubHost, { settings, snapshot, profile, queue, lyric, handled, delays })
      await page.goto(`${server.origin}/index.html`)
      await page.locator('.player-bar').waitFor()
      return { page, problems }
    },
    async close() {
      for (const page of [...openPages]) await takeCalls(page)
      if (recorded.length > 0) {
        appendFileSync(HOST_CALLS_FILE, recorded.map((call) => JSON.stringify(call) + '\n').join(''))
      }
      await context.close().catch(() => {})
      await server.close()
      rmSync(userDataDir, { recursive: true, force: true })
    },
  }
}

/** Polls fn in the page until it returns a truthy value, failing after timeoutMs. */
export async function waitInPage(page, fn, arg, timeoutMs = 5_000) {
  const handle = await page.waitForFunction(fn, arg, { timeout: timeoutMs, polling: 50 })
  return handle.jsonValue()
}

export const calls = (page, cmd) =>
  page.evaluate((c) => window.__melvoTest.calls.filter((x) => !c || x.cmd === c), cmd)

export const windowCalls = (page) => page.evaluate(() => [...window.__melvoTest.windowCalls])

/** A promise with its settle functions, for a handler whose reply the test sends later. */
export function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

/** Moves the page's (installed) clock on and lets the replies that follow reach the page. */
export async function tick(page, ms) {
  await page.clock.runFor(ms)
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)))
}

/** Lets every running CSS transition and animation reach its end, for measuring end states. */
export const finishTransitions = (page) =>
  page.evaluate(() => document.getAnimations().forEach((a) => a.finish()))

/** Shows a view through the navigation rail and waits for it. */
export async function showTab(page, tab) {
  await page.locator(`.rail-btn[data-tab="${tab}"]`).click()
  await page.locator(`.view-${tab}`).waitFor()
}

/** Saves a screenshot into the artifacts folder. */
export const saveShot = (page, name) => page.screenshot({ path: join(ARTIFACTS_DIR, `${name}.png`) })
