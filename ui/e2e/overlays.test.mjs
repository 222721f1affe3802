// The lyric overlay and the queue drawer in a real browser, in both looks, with the position and
// the queue scripted by per-test handlers of the stub host and time moved by the test.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import {
  calls,
  finishTransitions,
  LOOKS,
  PROFILE,
  saveShot,
  SNAPSHOT,
  startHarness,
  tick,
  TRACK,
  waitInPage,
} from './harness.mjs'

let harness

before(async () => {
  harness = await startHarness()
})

after(async () => {
  await harness?.close()
})

/** A page whose clock only the test moves. */
async function openPaused(look, options) {
  const opened = await harness.openPage({ settings: look.settings, clock: true, profile: PROFILE, ...options })
  await opened.page.clock.pauseAt(Date.now() + 60_000)
  return opened
}

for (const look of LOOKS) {
  test(`the lyric overlay follows the position through 30 lines and seeks on a click (${look.name})`, { timeout: 90_000 }, async () => {
    const lines = Array.from({ length: 30 }, (_, i) => ({ timeMs: 5_000 + i * 4_000, text: `第 ${i + 1} 行 · 故事的小黄花` }))
    const lrc = lines
      .map(({ timeMs, text }) => {
        const m = String(Math.floor(timeMs / 60_000)).padStart(2, '0')
        const s = String(Math.floor((timeMs % 60_000) / 1000)).padStart(2, '0')
        return `[${m}:${s}.00]${text}`
      })
      .join('\n')
    const { page, problems } = await openPaused(look, { lyric: lrc, snapshot: { ...SNAPSHOT, position_ms: 0 } })
    const setPosition = async (ms) => {
      await page.evaluate((p) => {
        const t = window.__melvoTest.state
        t.snapshot = { ...t.snapshot, position_ms: p }
      }, ms)
      await tick(page, 500)
    }
    // Where the active row's centre sits against the viewport's centre, after the move.
    const measure = async () => {
      await finishTransitions(page)
      return page.evaluate(() => {
        const viewport = document.querySelector('.lyric-viewport').getBoundingClientRect()
        const active = document.querySelector('.lyric-line.is-active')
        const row = active.getBoundingClientRect()
        return {
          text: active.textContent.trim(),
          delta: row.top + row.height / 2 - (viewport.top + viewport.height / 2),
        }
      })
    }
    try {
      await page.locator('.cover-box').click()
      await page.locator('.lyric-line').first().waitFor()
      assert.equal(await page.locator('.lyric-line').count(), 30)
      assert.equal(await page.locator('.lyric-track-name').textContent(), TRACK.name)
      // Before the first line's time the first line is the active one, centred.
      let at = await measure()
      assert.equal(at.text, lines[0].text)
      assert.ok(Math.abs(at.delta) <= 1, `before the first line: ${at.delta}`)
      for (let i = 0; i < lines.length; i++) {
        await setPosition(lines[i].timeMs + 1_000)
        await page.locator('.lyric-line.is-active', { hasText: lines[i].text }).waitFor()
        at = await measure()
        assert.ok(Math.abs(at.delta) <= 1, `line ${i + 1}: off by ${at.delta} px`)
        if (i === 14) await saveShot(page, `lyrics-${look.name}`)
      }

      // A line in view, two above the active one.
      await page.locator('.lyric-line', { hasText: lines[27].text }).click()
      await waitInPage(page, () => window.__melvoTest.calls.some((c) => c.cmd === 'seek'))
      assert.deepEqual((await calls(page, 'seek')).map((c) => c.args), [{ positionMs: lines[27].timeMs }])
      await page.locator('button[title="收起歌词"]').click()
      await page.locator('.lyric-overlay').waitFor({ state: 'detached' })
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })

  test(`the queue drawer with 45 tracks (${look.name})`, { timeout: 60_000 }, async () => {
    let queue = Array.from({ length: 45 }, (_, i) => ({
      ...TRACK,
      hash: `${String(i).padStart(2, '0')}`.repeat(16),
      name: `曲目 ${i + 1}`,
      singer: i % 2 ? '<em>歌手</em>' : '歌手',
    }))
    let current = 44
    const snapshot = () => ({
      ...SNAPSHOT,
      current_track: queue[current] ?? null,
      queue_count: queue.length,
      current_index: current,
    })
    const handlers = {
      get_snapshot: snapshot,
      get_queue: () => queue,
      play_queue_index: ({ index }) => {
        current = index
        return null
      },
      move_queue_item: ({ from, to }) => {
        const [moved] = queue.splice(from, 1)
        queue.splice(to, 0, moved)
        return null
      },
      remove_from_queue: ({ index }) => {
        queue = queue.filter((_, i) => i !== index)
        return null
      },
      clear_queue: () => {
        queue = []
        current = null
        return null
      },
    }
    const { page, problems } = await openPaused(look, { handlers })
    const indexes = () => page.locator('.queue-row').evaluateAll((rows) => rows.map((r) => Number(r.dataset.index)))
    try {
      await page.locator('button[title="打开/收起播放队列"]').click()
      await page.locator('.queue-row.active').waitFor()
      assert.deepEqual(await indexes(), [40, 41, 42, 43, 44])
      assert.equal(await page.locator('.queue-row.active').getAttribute('data-index'), '44')
      assert.equal(await page.locator('.queue-drawer .fluent-page-info').textContent(), '第 3 / 3 页')
      assert.equal(await page.locator('.queue-count-text').textContent(), '共 45 首曲目')
      assert.equal(await page.locator('.queue-row[data-index="41"] .queue-row-singer').textContent(), '<em>歌手</em>')
      assert.equal(await page.locator('.queue-row[data-index="44"] button[title="下移"]').isDisabled(), true)
      await page.locator('.queue-row[data-index="42"]').hover()
      await saveShot(page, `queue-${look.name}`)

      await page.locator('.queue-drawer button[title="上一页"]').click()
      assert.deepEqual(await indexes(), Array.from({ length: 20 }, (_, i) => 20 + i))
      await page.locator('.queue-row[data-index="20"] button[title="上移"]').click()
      await page.locator('.queue-row[data-index="20"] .queue-row-name', { hasText: '曲目 20' }).waitFor()
      await page.locator('.queue-row[data-index="25"] .queue-row-name').click()
      await waitInPage(page, () => window.__melvoTest.calls.some((c) => c.cmd === 'play_queue_index'))
      await page.locator('.queue-row.active[data-index="25"]').waitFor()

      await page.locator('.queue-drawer button[title="下一页"]').click()
      await page.locator('.queue-row[data-index="40"] button[title="从队列移除"]').click()
      await page.locator('.queue-count-text', { hasText: '共 44 首曲目' }).waitFor()
      for (let n = 43; n >= 40; n--) {
        await page.locator(`.queue-row[data-index="${n}"] button[title="从队列移除"]`).click()
        await page.locator('.queue-count-text', { hasText: `共 ${n} 首曲目` }).waitFor()
      }
      // The last page emptied: the drawer moved to the new last page.
      await page.locator('.queue-drawer .fluent-page-info', { hasText: '第 2 / 2 页' }).waitFor()
      assert.deepEqual(await indexes(), Array.from({ length: 20 }, (_, i) => 20 + i))

      await page.locator('.queue-clear').click()
      await page.locator('.queue-empty', { hasText: '当前播放队列为空' }).waitFor()
      assert.deepEqual(await calls(page, 'clear_queue').then((c) => c.length), 1)
      await page.mouse.click(200, 300)
      await page.locator('.queue-drawer').waitFor({ state: 'detached' })
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })
}
