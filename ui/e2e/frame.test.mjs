// The built page in a real browser: the frame in both looks, the drag region, the search box's
// debounce and the player bar, against a stub host.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { ARTIFACTS_DIR, calls, startHarness, waitInPage, windowCalls } from './harness.mjs'

let harness

before(async () => {
  harness = await startHarness()
})

after(async () => {
  await harness?.close()
})

const PAGE_FILES = ['/index.html', '/assets/index.js', '/assets/index.css']

for (const look of [
  { name: 'light', settings: { theme: 'light' }, colorScheme: 'dark', sent: { theme: 'light', resolvedDark: false } },
  { name: 'dark', settings: { theme: 'system' }, colorScheme: 'dark', sent: { theme: 'system', resolvedDark: true } },
]) {
  test(`the frame renders in the ${look.name} look`, { timeout: 60_000 }, async () => {
    const before = harness.server.requests.length
    const { page, problems } = await harness.openPage(look)
    try {
      await page.locator(`.app-layout[data-theme="${look.name}"]`).waitFor()
      await page.locator('.time-position', { hasText: '1:01' }).waitFor()
      await page.locator('.account-name', { hasText: '澄籁听众' }).waitFor()

      const frame = await page.evaluate(() => {
        const css = (sel, prop) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop)
        return {
          rootTheme: document.documentElement.dataset.theme,
          background: css('.app-layout', 'background-color'),
          text: css('.app-layout', 'color'),
          radius: css('.app-layout', 'border-top-left-radius'),
          titlebarHeight: document.querySelector('.titlebar').getBoundingClientRect().height,
          railWidth: document.querySelector('.navigation-rail').getBoundingClientRect().width,
          playerHeight: document.querySelector('.player-bar').getBoundingClientRect().height,
          brand: document.querySelector('.brand-text').textContent,
          rail: [...document.querySelectorAll('.rail-label')].map((e) => e.textContent),
          views: document.querySelectorAll('.page-content > [data-tab]').length,
          coverFallback: !!document.querySelector('.cover-fallback'),
          cjkFont: document.fonts.check('14px "Noto Sans CJK SC"', '澄籁'),
          violations: window.__melvoTest.violations,
        }
      })
      assert.equal(frame.rootTheme, look.name)
      assert.equal(frame.background, look.name === 'dark' ? 'rgba(30, 32, 36, 0.86)' : 'rgba(244, 246, 249, 0.88)')
      assert.equal(frame.text, look.name === 'dark' ? 'rgb(255, 255, 255)' : 'rgb(26, 29, 36)')
      assert.equal(frame.radius, '12px')
      assert.deepEqual([frame.titlebarHeight, frame.railWidth, frame.playerHeight], [44, 68, 74])
      assert.equal(frame.brand, '澄籁 Melvo')
      assert.deepEqual(frame.rail, ['发现', '推荐', '榜单', '歌单', '历史'])
      assert.equal(frame.views, 7)
      assert.ok(frame.coverFallback, 'the blocked cover falls back to the music icon')
      assert.ok(frame.cjkFont, 'a CJK font is available to the page')
      assert.deepEqual(frame.violations, [])

      const themeCalls = await calls(page, 'set_theme')
      assert.deepEqual(themeCalls.map((c) => c.args), [look.sent])

      await page.screenshot({ path: join(ARTIFACTS_DIR, `frame-${look.name}.png`) })

      // The page asked its own origin for its three files and nothing else; the only request
      // off the machine was the cover picture, which was aborted.
      const asked = harness.server.requests.slice(before)
      assert.deepEqual([...new Set(asked)].sort(), [...PAGE_FILES].sort())
      assert.ok(harness.blocked.some((u) => u.startsWith('https://img.example.invalid/stdmusic/100/')))
      assert.ok(harness.blocked.every((u) => u.includes('example.invalid')), harness.blocked.join(', '))
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })
}

test('the drag region moves and maximises the window; the search box does neither', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage()
  try {
    const spacer = await page.locator('.titlebar-spacer').boundingBox()
    await page.mouse.move(spacer.x + spacer.width / 2, spacer.y + spacer.height / 2)
    await page.mouse.down()
    await page.mouse.up()
    await waitInPage(page, () => window.__melvoTest.windowCalls.length >= 1)
    assert.deepEqual(await windowCalls(page), ['startDragging'])

    await page.locator('.brand-text').dblclick()
    await waitInPage(page, () => window.__melvoTest.windowCalls.includes('toggleMaximize'))
    assert.deepEqual(await windowCalls(page), ['startDragging', 'startDragging', 'toggleMaximize'])

    const input = page.locator('.search-input')
    await input.click()
    await input.dblclick()
    await page.locator('.vip-pill').dblclick()
    // Let any window call the presses might have started come through before counting.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)))
    assert.deepEqual(await windowCalls(page), ['startDragging', 'startDragging', 'toggleMaximize'])

    await page.locator('button[title="最大化 / 还原"]').click()
    await waitInPage(page, () => window.__melvoTest.windowCalls.includes('maximize'))
    assert.deepEqual((await windowCalls(page)).slice(3), ['isMaximized', 'maximize'])
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('typing three characters quickly sends one suggestion request', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage({ clock: true })
  try {
    // Hold the page's clock so that only the test moves time on.
    await page.clock.pauseAt(Date.now() + 60_000)
    await page.locator('.search-input').click()
    await page.keyboard.type('abc')
    await page.clock.runFor(299)
    assert.deepEqual(await calls(page, 'search_suggest'), [])
    await page.clock.runFor(1)
    await waitInPage(page, () => window.__melvoTest.calls.some((c) => c.cmd === 'search_suggest'))
    await page.clock.runFor(2_000)
    assert.deepEqual((await calls(page, 'search_suggest')).map((c) => c.args), [{ keyword: 'abc' }])

    await page.locator('.suggest-item', { hasText: 'abc 现场版' }).waitFor()
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    assert.equal(await page.locator('.search-input').inputValue(), 'abc 伴奏')
    assert.equal(await page.locator('.page-content > [data-tab="search"]').isVisible(), true)

    await page.keyboard.press('Escape')
    assert.equal(await page.locator('.search-input').inputValue(), '')
    assert.equal(await page.locator('.page-content > [data-tab="discover"]').isVisible(), true)
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('the player bar shows 1:01 for 61,999 ms and seeks on click', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage()
  try {
    await page.locator('.time-position', { hasText: '1:01' }).waitFor()
    assert.equal(await page.locator('.time-duration').textContent(), '4:05')

    const bar = await page.locator('.progress-track').boundingBox()
    await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2)
    await waitInPage(page, () => window.__melvoTest.calls.some((c) => c.cmd === 'seek'))
    const [seek] = await calls(page, 'seek')
    const onePixelMs = 245_000 / bar.width
    assert.ok(Number.isInteger(seek.args.positionMs), `whole milliseconds: ${seek.args.positionMs}`)
    assert.ok(Math.abs(seek.args.positionMs - 122_500) <= onePixelMs, `seek to ${seek.args.positionMs}`)
    // The stub host moved to the new position; the bar shows it after the action's own refresh.
    await page.locator('.time-position', { hasText: '2:02' }).waitFor()
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('the transport stays centred and clickable at every width from 780 px', { timeout: 90_000 }, async () => {
  const { page, problems } = await harness.openPage()
  try {
    let nexts = 0
    for (const width of [780, 860, 939, 940, 1020, 1099, 1100, 1160, 1280, 1600, 1920]) {
      await page.setViewportSize({ width, height: 690 })
      const layout = await page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect()
        const bar = box('.player-bar')
        const options = document.querySelector('.options')
        const next = box('button[title="下一首"]')
        const hit = document.elementFromPoint(next.left + next.width / 2, next.top + next.height / 2)
        return {
          barCentre: bar.left + bar.width / 2,
          transport: box('.transport'),
          info: box('.track-info'),
          options: box('.options'),
          clipped: options.scrollWidth > options.clientWidth,
          nextOnTop: !!hit?.closest('button[title="下一首"]'),
        }
      })
      const { transport, info, options } = layout
      const centre = transport.left + transport.width / 2
      assert.ok(Math.abs(centre - layout.barCentre) <= 1, `${width}: transport centre ${centre}, bar ${layout.barCentre}`)
      assert.ok(transport.width >= 160, `${width}: transport only ${transport.width} px wide`)
      assert.ok(info.right <= transport.left && transport.right <= options.left, `${width}: groups overlap`)
      assert.ok(!layout.clipped, `${width}: the options do not fit their column`)
      assert.ok(layout.nextOnTop, `${width}: something covers the next button`)

      await page.locator('button[title="下一首"]').click()
      nexts += 1
      await waitInPage(page, (n) => window.__melvoTest.calls.filter((c) => c.cmd === 'next_track').length === n, nexts)
      assert.equal(await page.locator('.fluent-select-menu').count(), 0, `${width}: a list opened`)
      if (width === 780) await page.screenshot({ path: join(ARTIFACTS_DIR, 'player-bar-780.png') })
    }
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

for (const look of [
  { name: 'light', settings: { theme: 'light' }, popover: 'rgba(252, 253, 255, 0.98)', text: 'rgb(26, 29, 36)' },
  { name: 'dark', settings: { theme: 'dark' }, popover: 'rgba(36, 38, 44, 0.98)', text: 'rgb(255, 255, 255)' },
]) {
  test(`the mode and quality lists open in the ${look.name} look`, { timeout: 60_000 }, async () => {
    const { page, problems } = await harness.openPage({ settings: look.settings })
    try {
      await page.locator(`.app-layout[data-theme="${look.name}"]`).waitFor()
      await page.locator('button[title="选择播放音质"]').click()
      const menu = page.locator('.fluent-select-menu')
      await menu.waitFor()
      const seen = await menu.evaluate((m) => {
        const option = m.querySelector('[aria-selected="true"]')
        const trigger = document.querySelector('button[title="选择播放音质"]').getBoundingClientRect()
        const box = m.getBoundingClientRect()
        return {
          background: getComputedStyle(m).backgroundColor,
          text: getComputedStyle(m.querySelector('.fluent-select-option:not(.selected)')).color,
          labels: [...m.children].map((o) => o.textContent.trim()),
          selected: option.textContent.trim(),
          above: box.bottom <= trigger.top,
          inside: box.left >= 0 && box.right <= innerWidth,
        }
      })
      assert.equal(seen.background, look.popover)
      assert.equal(seen.text, look.text)
      assert.deepEqual(seen.labels, ['标准 128K', '高品 320K', '无损 FLAC'])
      assert.equal(seen.selected, '无损 FLAC')
      assert.ok(seen.above && seen.inside, 'the list opens above the bar, inside the window')
      await page.screenshot({ path: join(ARTIFACTS_DIR, `select-${look.name}.png`) })
      await page.keyboard.press('Escape')
      await menu.waitFor({ state: 'detached' })
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })
}

test('a refused mode or quality shows the error and the player\'s own value', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage({
    handlers: {
      set_mode: () => {
        throw 'invalid args `mode` for command `set_mode`'
      },
      set_quality: () => {
        throw '音质设置失败'
      },
    },
  })
  try {
    for (const [title, choice, shown, error] of [
      ['选择播放模式', '随机播放', '列表循环', 'invalid args `mode` for command `set_mode`'],
      ['选择播放音质', '标准 128K', '无损 FLAC', '音质设置失败'],
    ]) {
      await page.locator(`button[title="${title}"]`).click()
      await page.locator('.fluent-select-option', { hasText: choice }).click()
      await page.locator('.fluent-toast', { hasText: error }).waitFor()
      assert.equal((await page.locator(`button[title="${title}"]`).textContent()).trim(), shown)
    }
    assert.deepEqual((await calls(page)).filter((c) => c.cmd.startsWith('set_m') || c.cmd === 'set_quality').map((c) => c.args), [
      { mode: 'shuffle' },
      { quality: '128' },
    ])
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})
