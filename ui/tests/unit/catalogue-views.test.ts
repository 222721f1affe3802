import { describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import {
  collectRanking,
  gridColumns,
  mapRankings,
  mapTopPlaylists,
  playlistRequestSize,
} from '../../src/lib/catalogue'
import { useAppStore } from '../../src/stores/app'
import { usePlayerStore } from '../../src/stores/player'
import DailyRecView from '../../src/views/DailyRecView.vue'
import DiscoverView from '../../src/views/DiscoverView.vue'
import RankingsView from '../../src/views/RankingsView.vue'
import { componentTests } from '../support/component-tests'
import { deferred, flush } from '../support/stub-host'

const rawSong = (i: number) => ({ hash: `H${i}`, songname: `歌 ${i}`, author_name: '歌手', duration: 200 })
const rawPlaylists = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) => ({ specialid: from + i + 1, specialname: `歌单 ${from + i + 1}`, nickname: '编辑' }))

describe('playlist grid', () => {
  it.each([
    [1000, 6],
    [300, 3],
    [0, 4], // no width yet: taken as 700
    [755, 4], // just short of five cards and their gaps
    [756, 5],
    [2000, 13],
  ])('a grid %i px wide gets %i columns', (width, columns) => {
    expect(gridColumns(width)).toBe(columns)
  })

  it('5 columns ask for 16 playlists and show 15; a reply of 16 means another page', () => {
    expect(playlistRequestSize(15)).toBe(16)
    expect(playlistRequestSize(13 * 3)).toBe(30)
    const full = mapTopPlaylists({ data: { special_list: rawPlaylists(16) } }, 15)
    expect(full.cards).toHaveLength(15)
    expect(full.more).toBe(true)
    const last = mapTopPlaylists({ data: { special_list: rawPlaylists(15) } }, 15)
    expect(last.more).toBe(false)
  })

  it('maps the field variants and drops entries without an id', () => {
    const { cards, more } = mapTopPlaylists(
      {
        data: {
          list: [
            { global_collection_id: 'gc1', specialid: 9, name: '甲', intro: '简介', flexible_cover: 'http://c/{size}.jpg' },
            { specialid: 0, specialname: '', nickname: '', imgurl: 'https://i/1.jpg' },
            { specialname: '无编号' },
            null,
            'text',
            { specialid: 3, cover: 'http://x/{size}' },
          ],
        },
      },
      15,
    )
    expect(cards).toEqual([
      { id: 'gc1', name: '甲', sub: '简介', cover: 'https://c/240.jpg', kind: 'playlist' },
      { id: '0', name: '精选歌单', sub: '', cover: 'https://i/1.jpg', kind: 'playlist' },
      { id: '3', name: '精选歌单', sub: '', cover: 'https://x/240', kind: 'playlist' },
    ])
    expect(more).toBe(false)
    expect(mapTopPlaylists('not an object', 15)).toEqual({ cards: [], more: false })
    expect(mapTopPlaylists({ data: { special_list: 'x' } }, 15)).toEqual({ cards: [], more: false })
  })
})

describe('rankings', () => {
  it('reads data.info, else data, and drops entries without an id', () => {
    expect(mapRankings({ data: { info: [{ rankid: 8888, rankname: '热歌' }, { name: '无' }, { id: 'x' }] } })).toEqual([
      { id: '8888', name: '热歌' },
      { id: 'x', name: '排行榜' },
    ])
    expect(mapRankings({ data: [{ id: 1, name: '新歌' }] })).toEqual([{ id: '1', name: '新歌' }])
    expect(mapRankings({ data: { info: 'x' } })).toBeNull()
    expect(mapRankings(null)).toBeNull()
  })

  // A ranking of `total` songs, served as the service pages it; `repeat` hashes of page 2 are
  // the same as page 1's.
  function ranking(total: number, repeat = 0) {
    const asked: number[] = []
    const fetch = async (page: number) => {
      asked.push(page)
      const from = (page - 1) * 100
      const songs = Array.from({ length: Math.max(0, Math.min(100, total - from)) }, (_, i) =>
        rawSong(page === 2 && i < repeat ? i : from + i),
      )
      return { data: { songlist: songs } }
    }
    return { asked, fetch }
  }

  it.each([
    { total: 250, repeat: 0, pages: [1, 2, 3], queued: 250 },
    { total: 500, repeat: 0, pages: [1, 2, 3], queued: 300 },
    { total: 140, repeat: 0, pages: [1, 2], queued: 140 },
    { total: 300, repeat: 10, pages: [1, 2, 3], queued: 290 },
    { total: 0, repeat: 0, pages: [1], queued: 0 },
  ])('play-all over a ranking of $total songs', async ({ total, repeat, pages, queued }) => {
    const r = ranking(total, repeat)
    const songs = (await collectRanking(r.fetch))!
    expect(r.asked).toEqual(pages)
    expect(songs).toHaveLength(queued)
    expect(new Set(songs.map((s) => s.hash)).size).toBe(queued)
  })

  it('stops fetching once the ranking is no longer wanted', async () => {
    const r = ranking(500)
    let wanted = true
    const result = await collectRanking(async (page) => {
      const reply = await r.fetch(page)
      wanted = false
      return reply
    }, () => wanted)
    expect(result).toBeNull()
    expect(r.asked).toEqual([1])
  })
})

describe('views', () => {
  const { stub, mount } = componentTests()

  it('discover asks for one more playlist than it shows and offers the next page', async () => {
    stub.handlers.get_top_playlists = (a) => ({ data: { special_list: rawPlaylists(a.pagesize as number) } })
    const view = mount(DiscoverView)
    await flush()
    await nextTick()
    expect(stub.callsOf('get_top_playlists').map((c) => c.args)).toEqual([{ page: 1, pagesize: 16 }])
    expect(view.el.querySelectorAll('.playlist-card')).toHaveLength(15)
    const next = [...view.el.querySelectorAll('button')].find((b) => b.textContent?.trim() === '下一页')!
    expect(next.disabled).toBe(false)

    ;(view.el.querySelector('.playlist-card[data-id="4"]') as HTMLElement).click()
    const app = useAppStore()
    expect(app.activePlaylist).toEqual({
      id: '4', name: '歌单 4', cover: '', intro: '编辑', kind: 'playlist', isUserList: false,
    })
    expect(app.currentTab).toBe('library')
  })

  it('daily shows its empty text and logs when the reply holds no list', async () => {
    stub.handlers.get_daily_recommend = () => ({ status: 0, error_code: 20018 })
    const view = mount(DailyRecView)
    await flush()
    await nextTick()
    expect(view.el.querySelector('.view-state')!.textContent).toBe('暂无推荐曲目')
    expect(console.warn).toHaveBeenCalledWith('获取每日推荐失败:', expect.anything())
    const playAll = view.el.querySelector('.fluent-btn-primary') as HTMLButtonElement
    expect(playAll.textContent?.trim()).toBe('播放全部 (0)')
    expect(playAll.disabled).toBe(true)
  })

  it('rankings drop a play-all whose ranking was left while it loaded, without a toast', async () => {
    const whole = deferred()
    stub.handlers.get_rankings = () => ({ data: { info: [{ rankid: 1, rankname: '甲' }, { rankid: 2, rankname: '乙' }] } })
    stub.handlers.get_ranking_songs = (a) =>
      a.pagesize === 100 ? whole.promise : { data: { songlist: [rawSong(Number(a.rankId))] } }
    const view = mount(RankingsView)
    await flush()
    await nextTick()
    const playAll = [...view.el.querySelectorAll('button')].find((b) => b.textContent?.trim() === '播放全部')!
    playAll.click()
    await nextTick()
    expect(playAll.textContent?.trim()).toBe('正在加载...')
    ;(view.el.querySelector('.rank-item[data-rank="2"]') as HTMLElement).click()
    whole.resolve({ data: { songlist: [rawSong(7)] } })
    await flush()
    await nextTick()
    expect(stub.callsOf('set_queue')).toEqual([])
    expect(usePlayerStore().toastMessage).toBe('')
    expect(playAll.textContent?.trim()).toBe('播放全部')
    expect(view.el.querySelector('.song-name')!.textContent).toBe('歌 2')
  })
})
