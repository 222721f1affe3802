// The discover, daily and rankings views and their song lists in a real browser, against the stub
// host answering from the fake service's fixture files, with replies held back, delayed or
// refused by per-test handlers.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { catalogue, fixture } from './catalogue.mjs'
import { calls, deferred, LOOKS, saveShot, showTab, startHarness, waitInPage } from './harness.mjs'

let harness

before(async () => {
  harness = await startHarness()
})

after(async () => {
  await harness?.close()
})

const SCRIPT_NAME = '<img src=x onerror=alert(1)>'
// A fixture song's hash as the page sends it (the fixtures use the service's field variants).
const songHash = (s) => (s.hash ?? s.FileHash ?? s.audio_info?.hash).toLowerCase()

for (const look of LOOKS) {
  test(`the three views as the user first sees them (${look.name})`, { timeout: 60_000 }, async () => {
    const dialogs = []
    const { page, problems } = await harness.openPage({ settings: look.settings })
    page.on('dialog', (d) => {
      dialogs.push(d.message())
      void d.dismiss()
    })
    try {
      await page.locator('.playlist-card').first().waitFor()
      assert.equal(await page.locator('.playlist-card').count(), 15)
      assert.deepEqual(
        (await calls(page, 'get_top_playlists')).map((c) => c.args),
        [{ page: 1, pagesize: 16 }],
      )
      assert.equal(await page.locator('.radio-name').textContent(), '晴天的回声')
      await saveShot(page, `discover-${look.name}`)

      // The daily list loaded at start, but its hidden view draws no row and fetches no cover
      // until it is first shown; then every cover is there and decodes.
      assert.equal((await calls(page, 'get_daily_recommend')).length, 1)
      assert.equal(await page.locator('.view-daily .song-row, .view-daily img').count(), 0)
      await showTab(page, 'daily')
      await page.locator('.view-daily .song-row').first().waitFor()
      assert.equal(await page.locator('.view-daily .song-row').count(), 20)
      const decoded = await page.evaluate(() =>
        Promise.all([...document.querySelectorAll('.view-daily .song-row img')].map((img) => img.decode().then(() => 1))),
      )
      assert.equal(decoded.length, await page.locator('.view-daily .song-row').filter({ has: page.locator('img') }).count())
      assert.equal(decoded.length, 16) // the fixture leaves 4 of the first 20 without a cover
      assert.equal((await page.locator('.view-daily .fluent-btn-primary').textContent()).trim(), '播放全部 (30)')
      assert.equal(await page.locator('.view-daily .fluent-page-info').textContent(), '第 1 / 2 页（共 30 首）')
      // Service text is text: the song named like a tag shows its characters and runs nothing.
      assert.equal(await page.locator('.view-daily .song-row').nth(2).locator('.song-name').textContent(), SCRIPT_NAME)
      assert.equal(await page.locator('img[src="x"]').count(), 0)
      await saveShot(page, `daily-${look.name}`)

      await showTab(page, 'rankings')
      await page.locator('.view-rankings .song-row').first().waitFor()
      assert.equal(await page.locator('.rank-item').count(), 20)
      assert.equal(await page.locator('.rank-item.active').textContent(), '飙升榜')
      assert.equal(await page.locator('.view-rankings .song-row').nth(1).locator('.song-name').textContent(), SCRIPT_NAME)
      await page.locator('.rankings-pager button[title="下一页"]').click()
      assert.equal(await page.locator('.rank-item').count(), 4)
      assert.equal(await page.locator('.rankings-pager .fluent-page-info').textContent(), '2/2')
      await page.locator('.rankings-pager button[title="上一页"]').click()
      await saveShot(page, `rankings-${look.name}`)
      assert.deepEqual(dialogs, [])
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })
}

test('the song list pages through a ranking from the service and plays the shown page', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage()
  try {
    await showTab(page, 'rankings')
    await page.locator('.rank-item[data-rank="31301"]').click()
    const rows = page.locator('.view-rankings .song-row')
    await page.locator('.view-rankings .fluent-page-info', { hasText: '第 1 页' }).waitFor()
    for (const [n, first] of [[2, 21], [3, 41]]) {
      await page.locator('.view-rankings .song-pager button', { hasText: '下一页' }).click()
      await page.locator('.view-rankings .fluent-page-info', { hasText: `第 ${n} 页` }).waitFor()
      await page.locator('.view-rankings .song-index').first().filter({ hasText: String(first) }).waitFor()
    }
    assert.equal(await rows.count(), 5)
    assert.equal(await page.locator('.view-rankings .song-pager button', { hasText: '下一页' }).isDisabled(), true)
    assert.equal(await page.locator('.view-rankings .view-subtitle').textContent(), '酷狗官方热门榜单实时同步 · 第 3 页')
    assert.deepEqual(
      (await calls(page, 'get_ranking_songs')).slice(-3).map((c) => c.args),
      [1, 2, 3].map((p) => ({ rankId: '31301', page: p, pagesize: 20 })),
    )
    await rows.nth(1).dblclick()
    await waitInPage(page, () => window.__melvoTest.calls.some((c) => c.cmd === 'set_queue'))
    const [queued] = await calls(page, 'set_queue')
    const page3 = fixture('ranking_songs')['31301'].data.songlist.slice(40)
    assert.deepEqual(queued.args.tracks.map((t) => t.hash), page3.map(songHash))
    assert.equal(queued.args.startIndex, 1)
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('two ranking selections answered in reverse order show the second ranking', { timeout: 60_000 }, async () => {
  const fixtures = catalogue()
  const held = { 31301: deferred(), 31302: deferred() }
  const { page, problems } = await harness.openPage({
    handlers: {
      get_ranking_songs: async (args) => {
        if (held[args.rankId]) await held[args.rankId].promise
        return fixtures.get_ranking_songs(args)
      },
    },
  })
  try {
    await showTab(page, 'rankings')
    await page.locator('.view-rankings .song-row').first().waitFor()
    await page.locator('.rank-item[data-rank="31301"]').click()
    await page.locator('.rank-item[data-rank="31302"]').click()
    await page.locator('.view-rankings .view-state', { hasText: '正在加载榜单曲目...' }).waitFor()
    const shownHashes = () =>
      page.locator('.view-rankings .song-row').evaluateAll((rows) => rows.map((r) => r.dataset.hash))
    const firstPage = (id) => fixture('ranking_songs')[id].data.songlist.slice(0, 20).map(songHash)
    held[31302].resolve()
    await page.locator(`.view-rankings .song-row[data-hash="${firstPage('31302')[0]}"]`).waitFor()
    assert.deepEqual(await shownHashes(), firstPage('31302'))
    // The late reply for the first selection must not replace what is shown.
    held[31301].resolve()
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)))
    assert.deepEqual(await shownHashes(), firstPage('31302'))
    assert.equal(await page.locator('.rank-item.active').getAttribute('data-rank'), '31302')
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('play-all queues at most 300 distinct songs of a ranking and toasts', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage()
  try {
    await showTab(page, 'rankings')
    await page.locator('.view-rankings .song-row').first().waitFor()
    await page.locator('.view-rankings button', { hasText: '播放全部' }).click()
    await page.locator('.fluent-toast', { hasText: '已将榜单全部 300 首歌曲加入播放队列' }).waitFor()
    const [queued] = await calls(page, 'set_queue')
    assert.equal(new Set(queued.args.tracks.map((t) => t.hash)).size, 300)
    assert.deepEqual(
      (await calls(page, 'get_ranking_songs')).filter((c) => c.args.pagesize === 100).map((c) => c.args.page),
      [1, 2, 3],
    )
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('Ctrl+F opens only the shown list\'s filter; the menu stays in the window', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage()
  try {
    // The rankings' list, drawn once shown, stays in its hidden view beside the daily list.
    await showTab(page, 'rankings')
    await page.locator('.view-rankings .song-row').first().waitFor()
    await showTab(page, 'daily')
    await page.locator('.view-daily .song-row').first().waitFor()
    await page.keyboard.press('Control+f')
    await page.locator('.view-daily .song-filter-input').waitFor()
    assert.equal(await page.locator('.song-filter').count(), 1)
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('song-filter-input')), true)
    await page.keyboard.type('回声')
    assert.ok((await page.locator('.view-daily .song-row').count()) < 20)
    await saveShot(page, 'daily-filter')
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('.song-filter').count(), 0)
    assert.equal(await page.locator('.view-daily .song-row').count(), 20)

    // A right click near the bottom right corner of a 1020 x 690 window.
    const row = page.locator('.view-daily .song-row').nth(6)
    const box = await row.boundingBox()
    await page.mouse.click(box.x + box.width - 4, box.y + box.height - 4, { button: 'right' })
    const menu = page.locator('.song-menu')
    await menu.waitFor()
    const at = await menu.boundingBox()
    assert.deepEqual([at.x, at.y], [812, 438])
    const items = await menu.locator('.song-menu-item').allTextContents()
    assert.deepEqual(items.slice(0, 3).map((t) => t.trim()), ['立即播放', '下一首播放', '收藏到默认歌单'])
    // The daily songs carry no fileid and this is no own list: nothing to remove.
    assert.equal(items.some((t) => t.includes('从当前歌单移除')), false)
    await saveShot(page, 'song-menu')
    await menu.locator('.song-menu-item', { hasText: '下一首播放' }).click()
    await menu.waitFor({ state: 'detached' })
    const [next] = await calls(page, 'insert_next_queue')
    assert.equal(next.args.track.hash, songHash(fixture('daily').data.song_list[6]))

    // The heart adds the song to the liked list.
    await row.hover()
    await row.locator('button[title="收藏到默认歌单"]').click()
    const name = await row.locator('.song-name').textContent()
    await page.locator('.fluent-toast', { hasText: `已收藏《${name}》至「我喜欢」` }).waitFor()
    const [favorite] = await calls(page, 'favorite_song')
    assert.deepEqual([favorite.args.listid, favorite.args.track.hash], [1, next.args.track.hash])
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('loading, empty and failed states of the three views', { timeout: 60_000 }, async () => {
  let playlistsFail = true
  const fixtures = catalogue()
  const { page, problems } = await harness.openPage({
    delays: { get_daily_recommend: 1500 },
    handlers: {
      get_top_playlists: (args) => {
        if (playlistsFail) throw '网络请求失败，请重试'
        return fixtures.get_top_playlists(args)
      },
      get_ranking_songs: (args) => {
        if (args.rankId === '31323') return fixtures.get_ranking_songs(args)
        if (args.rankId === '31303') throw '服务繁忙'
        return fixtures.get_ranking_songs(args)
      },
    },
  })
  try {
    await page.locator('.view-discover .view-state', { hasText: '暂无内容，请点击刷新重试' }).waitFor()
    playlistsFail = false
    await page.locator('button[title="刷新推荐歌单"]').click()
    await page.locator('.playlist-card').first().waitFor()

    await showTab(page, 'daily')
    await page.locator('.view-daily .view-state', { hasText: '正在生成定制推荐曲目...' }).waitFor()
    await page.locator('.view-daily .song-row').first().waitFor()

    await showTab(page, 'rankings')
    await page.locator('.rank-item[data-rank="31303"]').click()
    await page.locator('.view-rankings .view-state', { hasText: '暂无榜单曲目' }).waitFor()
    assert.equal(await page.locator('.view-rankings button', { hasText: '播放本页 (0)' }).isDisabled(), true)
    await page.locator('.rankings-pager button[title="下一页"]').click()
    await page.locator('.rank-item[data-rank="31323"]').click()
    await page.locator('.view-rankings button', { hasText: '播放全部' }).click()
    await page.locator('.fluent-toast', { hasText: '未获取到榜单曲目' }).waitFor()
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})
