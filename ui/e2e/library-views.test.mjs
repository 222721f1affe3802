// The library, search and history views in a real browser, against the stub host answering from
// the fake service's fixture files (cloud lists included, which keep the page's edits), with
// replies held back by per-test handlers.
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

const LOGGED_OUT = { is_logged_in: false, userid: '', nickname: '未登录', pic: '' }
const ownListSongs = (listid) => fixture('cloud_lists').tracks[String(listid)].data.info

async function searchFor(page, keyword) {
  await page.locator('.search-input').fill(keyword)
  await page.locator('.search-input').press('Enter')
}

const countOf = (page, cmd) => calls(page, cmd).then((c) => c.length)

for (const look of LOOKS) {
  test(`lists, a list's songs and search results (${look.name})`, { timeout: 60_000 }, async () => {
    const { page, problems } = await harness.openPage({ settings: look.settings })
    try {
      await showTab(page, 'library')
      await page.locator('.list-card').first().waitFor()
      assert.deepEqual(await page.locator('.list-name').allTextContents(), ['我喜欢', '通勤路上', '深夜循环', '通勤路上的轻音乐'])
      assert.deepEqual(await page.locator('.list-count').allTextContents(), ['24 首', '7 首', '0 首', '5 首'])
      await page.locator('.list-card').nth(1).hover()
      await saveShot(page, `library-${look.name}`)

      await page.locator('.list-card[data-listid="1"]').click()
      await page.locator('.view-library .song-row').first().waitFor()
      assert.equal(await page.locator('.detail-intro').textContent(), '云端歌单 · 共 24 首')
      await saveShot(page, `library-detail-${look.name}`)

      await searchFor(page, '晴天')
      await page.locator('.view-search .song-row').first().waitFor()
      assert.equal(await page.locator('.view-search .view-subtitle').textContent(), '关键词：“晴天” · 第 1 页')
      await saveShot(page, `search-${look.name}`)
      await page.locator('.kind-btn[data-kind="album"]').click()
      await page.locator('.result-card').first().waitFor()
      // The service marks the matched words; the page shows the bare name as text.
      assert.equal(await page.locator('.result-card .entity-name').first().textContent(), '晴天的回声 专辑')
      await saveShot(page, `search-albums-${look.name}`)
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })
}

test('two searches answered in reverse order show the newer keyword', { timeout: 60_000 }, async () => {
  const fixtures = catalogue()
  const held = { 旧: deferred(), 新: deferred() }
  const { page, problems } = await harness.openPage({
    handlers: {
      search: async (args) => {
        await held[args.keyword]?.promise
        const reply = fixtures.search(args)
        reply.data.lists = reply.data.lists.slice(args.keyword === '新' ? 0 : 3)
        return reply
      },
    },
  })
  try {
    await searchFor(page, '旧')
    await waitInPage(page, () => window.__melvoTest.calls.some((c) => c.cmd === 'search'))
    await searchFor(page, '新')
    await waitInPage(page, () => window.__melvoTest.calls.filter((c) => c.cmd === 'search').length === 2)
    held.新.resolve()
    await page.locator('.view-search .song-row').first().waitFor()
    const newer = await page.locator('.view-search .song-name').allTextContents()
    assert.equal(newer.length, 6)
    held.旧.resolve()
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)))
    assert.deepEqual(await page.locator('.view-search .song-name').allTextContents(), newer)
    assert.equal(await page.locator('.view-search .view-subtitle').textContent(), '关键词：“新” · 第 1 页')
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('an own list: one call for 300 songs, local pages, removal at once', { timeout: 60_000 }, async () => {
  const fixtures = catalogue()
  const withoutFileid = ownListSongs(1)[1].hash.toLowerCase()
  const { page, problems } = await harness.openPage({
    handlers: {
      ...fixtures,
      // One song of the list without a fileid: it cannot be removed.
      get_user_playlist_tracks: (args) => {
        const reply = fixtures.get_user_playlist_tracks(args)
        if (args.listid === 1) delete reply.data.info[1].fileid
        return reply
      },
    },
  })
  try {
    await showTab(page, 'library')
    await page.locator('.list-card[data-listid="1"]').click()
    await page.locator('.view-library .song-row').first().waitFor()
    assert.deepEqual((await calls(page, 'get_user_playlist_tracks')).map((c) => c.args), [{ listid: 1, page: 1, pagesize: 300 }])
    assert.equal(await page.locator('.view-library .fluent-page-info').textContent(), '第 1 / 2 页（共 24 首）')
    await page.locator('.view-library .song-pager button', { hasText: '下一页' }).click()
    assert.equal(await page.locator('.view-library .song-row').count(), 4)
    await page.locator('.view-library .song-pager button', { hasText: '上一页' }).click()
    assert.equal(await countOf(page, 'get_user_playlist_tracks'), 1)

    await page.locator(`.view-library .song-row[data-hash="${withoutFileid}"]`).click({ button: 'right' })
    assert.equal(await page.locator('.song-menu-item', { hasText: '从当前歌单移除' }).count(), 0)
    await page.mouse.click(5, 300)
    await page.locator('.song-menu').waitFor({ state: 'detached' })

    const first = ownListSongs(1)[0]
    const syncsBefore = await countOf(page, 'get_user_playlists')
    await page.locator('.view-library .song-row').first().click({ button: 'right' })
    await page.locator('.song-menu-item', { hasText: '从当前歌单移除' }).click()
    await page.locator('.fluent-toast', { hasText: '已从歌单移除《晴天的回声》' }).waitFor()
    assert.deepEqual((await calls(page, 'remove_playlist_song')).map((c) => c.args), [{ listid: 1, fileid: first.fileid }])
    assert.equal(await page.locator(`.view-library .song-row[data-hash="${first.hash.toLowerCase()}"]`).count(), 0)
    assert.equal(await page.locator('.view-library .fluent-page-info').textContent(), '第 1 / 2 页（共 23 首）')
    await waitInPage(page, (n) => window.__melvoTest.calls.filter((c) => c.cmd === 'get_user_playlists').length > n, syncsBefore)
    await page.locator('button', { hasText: '返回我的歌单' }).click()
    await page.locator('.list-card[data-listid="1"] .list-count', { hasText: '23 首' }).waitFor()
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('create, delete and collect send their arguments and toast', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage()
  try {
    await showTab(page, 'library')
    await page.locator('.list-card').first().waitFor()
    await page.locator('button', { hasText: '新建歌单' }).click()
    await page.locator('.library-new-name').fill('  雨天听  ')
    await page.locator('.library-new-name').press('Enter')
    await page.locator('.fluent-toast', { hasText: '已创建歌单「雨天听」' }).waitFor()
    await page.locator('.list-name', { hasText: '雨天听' }).waitFor()
    assert.equal(await page.locator('.library-new-name').count(), 0)

    const created = await page.locator('.list-card', { hasText: '雨天听' }).getAttribute('data-listid')
    await page.locator(`.list-card[data-listid="${created}"]`).hover()
    await page.locator(`.list-card[data-listid="${created}"] .list-delete`).click()
    await page.locator('.fluent-toast', { hasText: '已移除歌单「雨天听」' }).waitFor()
    await page.locator('.list-name', { hasText: '雨天听' }).waitFor({ state: 'detached' })
    assert.equal(await page.locator('.list-card[data-listid="1"] .list-delete').count(), 0)

    // A public playlist from the discover grid.
    await showTab(page, 'discover')
    const playlist = fixture('top_playlists').data.special_list[1]
    await page.locator('.playlist-card').nth(1).click()
    await page.locator('.view-library .song-row').first().waitFor()
    await page.locator('button', { hasText: '收藏此歌单' }).click()
    await page.locator('.fluent-toast', { hasText: `已收藏歌单「${playlist.specialname}」` }).waitFor()

    assert.deepEqual((await calls(page, 'create_or_collect_playlist')).map((c) => c.args), [
      { name: '雨天听', listType: 0, listCreateUserid: null, listCreateListid: null, listCreateGid: null },
      { name: playlist.specialname, listType: 1, listCreateUserid: null, listCreateListid: null, listCreateGid: String(playlist.global_collection_id ?? playlist.specialid) },
    ])
    assert.deepEqual((await calls(page, 'delete_playlist')).map((c) => c.args), [{ listid: Number(created) }])
    // Each edit synced the lists again (one at the start, one after each of the three).
    assert.equal((await calls(page, 'get_user_playlists')).filter((c) => c.args.pagesize === 50).length >= 4, true)
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('search cards open a singer\'s and an album\'s songs, paged by the service', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage()
  try {
    await searchFor(page, '晴天')
    await page.locator('.kind-btn[data-kind="author"]').click()
    await page.locator('.result-card').first().click()
    await page.locator('.view-library .song-row').first().waitFor()
    assert.deepEqual((await calls(page, 'get_artist_songs')).map((c) => c.args), [
      { authorId: String(fixture('search_author').data.lists[0].AuthorId), page: 1, pagesize: 20 },
    ])
    assert.equal(await page.locator('button', { hasText: '收藏此歌单' }).count(), 0)
    await page.locator('.view-library .song-pager button', { hasText: '下一页' }).click()
    await page.locator('.view-library .fluent-page-info', { hasText: '第 2 页' }).waitFor()
    assert.equal(await page.locator('.view-library .song-row').count(), 5)

    // The same keyword again only brings the results back.
    await searchFor(page, '晴天')
    await page.locator('.kind-btn[data-kind="album"]').click()
    await page.locator('.result-card').first().click()
    await page.locator('.view-library .song-row').first().waitFor()
    assert.deepEqual((await calls(page, 'get_album_songs')).map((c) => c.args), [
      { albumId: String(fixture('search_album').data.lists[0].albumid), page: 1, pagesize: 20 },
    ])
    // A filter text narrows the page in hand and hides the next page.
    await page.locator('.detail-filter').fill('晴天')
    assert.equal(await page.locator('.view-library .song-pager button', { hasText: '下一页' }).count(), 0)
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('the history is read again on every visit, and cleared', { timeout: 60_000 }, async () => {
  let rows = []
  const { page, problems } = await harness.openPage({
    handlers: {
      get_history: () => rows,
      clear_history: () => {
        rows = []
        return null
      },
    },
  })
  try {
    await showTab(page, 'history')
    await page.locator('.view-history .view-state', { hasText: '暂无播放历史' }).waitFor()
    rows = [{ hash: 'ab12cd34ef56ab12cd34ef56ab12cd34', name: '晴天', singer: '周同学', album_id: null, album_audio_id: null, duration: 245, cover_url: null, played_at: '2026-01-05 08:00:00' }]
    await showTab(page, 'discover')
    await showTab(page, 'history')
    await page.locator('.view-history .song-name', { hasText: '晴天' }).waitFor()
    assert.deepEqual((await calls(page, 'get_history')).map((c) => c.args), [{ limit: 200 }, { limit: 200 }, { limit: 200 }])
    await page.locator('.view-history button', { hasText: '清空历史' }).click()
    await page.locator('.fluent-toast', { hasText: '本地播放历史已清空' }).waitFor()
    await page.locator('.view-history .view-state', { hasText: '暂无播放历史' }).waitFor()
    assert.equal(await countOf(page, 'clear_history'), 1)
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('logged out, the library shows the guide and its button opens the login dialog', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage({ profile: LOGGED_OUT })
  try {
    await showTab(page, 'library')
    await page.locator('.library-guide').waitFor()
    assert.equal(await page.locator('button', { hasText: '新建歌单' }).count(), 0)
    await page.locator('button', { hasText: '立即登录账号' }).click()
    await page.locator('.login-card').waitFor()
    assert.equal(await countOf(page, 'get_user_playlists'), 0)
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})
