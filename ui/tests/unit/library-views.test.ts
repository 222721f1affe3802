import { describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { historyTracks, mapOwnLists, mapSearchCards } from '../../src/lib/library'
import { useAppStore, type ActivePlaylist } from '../../src/stores/app'
import { usePlayerStore } from '../../src/stores/player'
import HistoryView from '../../src/views/HistoryView.vue'
import LibraryView from '../../src/views/LibraryView.vue'
import SearchView from '../../src/views/SearchView.vue'
import { componentTests } from '../support/component-tests'
import { $, typeInto } from '../support/mount'
import { deferred, flush } from '../support/stub-host'

const reply = (entries: unknown[], key = 'lists') => ({ data: { [key]: entries } })
const card = (kind: 'author' | 'album' | 'special', entry: Record<string, unknown>) =>
  mapSearchCards(kind, reply([entry]))!.cards[0]

describe('search cards', () => {
  it.each([
    // "else" skips missing and empty values; names lose their em tags.
    [{ AuthorId: 7, AuthorName: '<em>Ada</em> Vale', AudioCount: 3, Avatar: 'http://a/{size}.jpg' },
      { id: '7', name: 'Ada Vale', sub: '单曲 3', cover: 'https://a/240.jpg', kind: 'artist' }],
    [{ AuthorId: '', singerid: 8, AuthorName: '', singername: '林间', songcount: 5, Avatar: '', imgurl: 'https://i' },
      { id: '8', name: '林间', sub: '单曲 5', cover: 'https://i', kind: 'artist' }],
    [{ author_id: 9 }, { id: '9', name: '歌手', sub: '单曲 0', cover: '', kind: 'artist' }],
    // A count of 0 or "" is a value; only a missing count falls through.
    [{ AuthorId: 10, AudioCount: 0, songcount: 4 }, { id: '10', name: '歌手', sub: '单曲 0', cover: '', kind: 'artist' }],
    [{ AuthorId: 11, AudioCount: '', songcount: 4 }, { id: '11', name: '歌手', sub: '单曲 ', cover: '', kind: 'artist' }],
  ])('singer %j', (entry, expected) => {
    expect(card('author', entry)).toEqual(expected)
  })

  it.each([
    [{ albumid: 900001, albumname: '<em>晴天</em> 专辑', singer: '<EM>林间</EM>乐队', img: 'http://c/{size}' },
      { id: '900001', name: '晴天 专辑', sub: '林间乐队', cover: 'https://c/240', kind: 'album' }],
    [{ albumid: '', album_id: 'a2', albumname: '', album_name: '潮汐', singer: '', singername: '阿木', img: '', imgurl: '', sizable_cover: 'https://s/{size}' },
      { id: 'a2', name: '潮汐', sub: '阿木', cover: 'https://s/240', kind: 'album' }],
    [{ album_id: 3 }, { id: '3', name: '专辑', sub: '', cover: '', kind: 'album' }],
  ])('album %j', (entry, expected) => {
    expect(card('album', entry)).toEqual(expected)
  })

  it.each([
    [{ gid: 'g1', specialname: '<em>通勤</em>', song_count: 20, suid: 7, img: 'https://p' },
      { id: 'g1', name: '通勤', sub: '20 首', cover: 'https://p', kind: 'playlist' }],
    [{ gid: '', global_collection_id: '', specialid: 55, specialname: '', name: '深夜', suid: 7, imgurl: 'https://q' },
      { id: '55', name: '深夜', sub: '7 首', cover: 'https://q', kind: 'playlist' }],
    [{ global_collection_id: 'g3' }, { id: 'g3', name: '歌单', sub: ' 首', cover: '', kind: 'playlist' }],
  ])('playlist %j', (entry, expected) => {
    expect(card('special', entry)).toEqual(expected)
  })

  it('reads lists, else info, else list; keeps 20 and drops entries without an id', () => {
    const many = Array.from({ length: 25 }, (_, i) => ({ gid: i === 3 ? '' : `g${i}` }))
    const lists = mapSearchCards('special', reply(many))!
    expect(lists.cards).toHaveLength(19)
    expect(lists.more).toBe(true)
    expect(mapSearchCards('special', reply([{ gid: 'x' }], 'info'))!.cards).toHaveLength(1)
    expect(mapSearchCards('special', reply([{ gid: 'x' }], 'list'))!.more).toBe(false)
    expect(mapSearchCards('album', { data: { lists: 'x' } })).toBeNull()
    expect(mapSearchCards('album', 'x')).toBeNull()
  })
})

describe('own lists and history', () => {
  it('maps the own lists and keeps those with a listid above 0', () => {
    const lists = mapOwnLists({
      data: {
        info: [
          { listid: 1, name: '我喜欢', count: 24, sort: 1, pic: 'http://p/{size}', global_collection_id: 'c1' },
          { listid: '2', name: '', sort: 2, union_cover: 'https://u', list_create_gid: 'g2', global_collection_id: 'c2' },
          { listid: 3, name: '收藏', sort: 1 },
          { listid: 0, name: '零' },
          { name: '无编号' },
        ],
      },
    })
    expect(lists).toEqual([
      { listid: 1, globalId: 'c1', name: '我喜欢', count: 24, pic: 'https://p/240', isDefaultLike: true },
      { listid: 2, globalId: 'g2', name: '我的歌单', count: 0, pic: 'https://u', isDefaultLike: false },
      { listid: 3, globalId: '', name: '收藏', count: 0, pic: '', isDefaultLike: true },
    ])
    expect(mapOwnLists({ data: { lists: [] } })).toBeNull()
  })

  it('maps the history rows to tracks', () => {
    expect(
      historyTracks([
        { hash: 'ab', name: '晴天', singer: '周', album_id: '96', album_audio_id: 32, duration: 245, cover_url: 'http://c/{size}.jpg', played_at: '2026-01-05 08:00:00' },
        { hash: 'cd', name: '雨', singer: '林', album_id: null, album_audio_id: null, duration: 0, cover_url: '' },
        { hash: 'ef', name: '风', singer: '木', cover_url: null },
        { hash: '', name: '无' },
        null,
      ]),
    ).toEqual([
      { hash: 'ab', name: '晴天', singer: '周', album_id: '96', album_audio_id: 32, duration: 245, cover_url: 'https://c/100.jpg' },
      { hash: 'cd', name: '雨', singer: '林', duration: 180 },
      { hash: 'ef', name: '风', singer: '木', duration: 180 },
    ])
    expect(historyTracks({ not: 'a list' })).toEqual([])
  })
})

describe('views', () => {
  const { stub, mount } = componentTests()
  const signIn = () => {
    useAppStore().authProfile = { is_logged_in: true, userid: '10086', nickname: 'x', pic: '' }
  }
  const buttons = (root: HTMLElement, text: string) =>
    [...root.querySelectorAll('button')].filter((b) => b.textContent?.trim() === text)
  const songs = (n: number, from = 0) =>
    Array.from({ length: n }, (_, i) => ({ hash: `H${from + i}`, songname: `歌 ${from + i}`, author_name: '手' }))

  it('album detail pages from the service, and a filter text hides the next page', async () => {
    stub.handlers.get_album_songs = (a) => ({ data: { songs: songs(a.page === 1 ? 20 : 6, 100 * (a.page as number)) } })
    const view = mount(LibraryView)
    useAppStore().openPlaylistDetail({ id: '900001', name: '潮汐', cover: '', intro: '阿木', kind: 'album', isUserList: false })
    await flush()
    await nextTick()
    expect(stub.callsOf('get_album_songs').map((c) => c.args)).toEqual([{ albumId: '900001', page: 1, pagesize: 20 }])
    buttons(view.el, '下一页')[0].click()
    await flush()
    await nextTick()
    expect(stub.callsOf('get_album_songs').at(-1)!.args).toEqual({ albumId: '900001', page: 2, pagesize: 20 })
    expect(view.el.querySelectorAll('.song-row')).toHaveLength(6)
    expect(view.el.querySelector('.song-index')!.textContent).toBe('21')

    buttons(view.el, '上一页')[0].click()
    await flush()
    await nextTick()
    expect(buttons(view.el, '下一页')[0].disabled).toBe(false)
    await typeInto($(view.el, '.detail-filter') as HTMLInputElement, '歌 10')
    // Page 1 of 20 songs with nothing more to ask for: no pager at all.
    expect(buttons(view.el, '下一页')).toHaveLength(0)
    expect(view.el.querySelectorAll('.song-row')).toHaveLength(10) // 歌 100 to 歌 109
    expect(view.el.querySelector('.detail-intro')!.textContent).toBe('阿木')
  })

  it('a slow detail of a list the user has left does not replace the one opened last', async () => {
    const held = deferred()
    stub.handlers.get_artist_songs = () => held.promise
    stub.handlers.get_playlist_detail = () => ({ info: null, songs: { data: { info: songs(3, 50) } } })
    const view = mount(LibraryView)
    const app = useAppStore()
    app.openPlaylistDetail({ id: '7', name: '歌手甲', cover: '', intro: '', kind: 'artist', isUserList: false })
    await flush()
    app.openPlaylistDetail({ id: 'g1', name: '歌单乙', cover: '', intro: '', isUserList: false })
    await flush()
    held.resolve({ data: songs(20) })
    await flush()
    await nextTick()
    expect([...view.el.querySelectorAll('.song-name')].map((e) => e.textContent)).toEqual(['歌 50', '歌 51', '歌 52'])
  })

  it.each<[string, Partial<ActivePlaylist>, boolean]>([
    ['a public playlist', { kind: 'playlist', id: 'g1' }, true],
    ['an entry without a kind', { id: 'g1' }, true],
    ['a playlist without an id', { kind: 'playlist', id: '' }, false],
    ['a singer', { kind: 'artist', id: '7' }, false],
    ['an album', { kind: 'album', id: '9' }, false],
    ['an own list', { kind: 'playlist', id: 'c1', isUserList: true, listid: 1 }, false],
  ])('collect is offered for %s: %s', async (_, entry, offered) => {
    const view = mount(LibraryView)
    useAppStore().activePlaylist = { name: '甲', cover: '', intro: '', isUserList: false, ...entry } as ActivePlaylist
    await flush()
    await nextTick()
    expect(buttons(view.el, '收藏此歌单')).toHaveLength(offered ? 1 : 0)
  })

  it('the liked list has no delete button', async () => {
    stub.handlers.get_user_playlists = () => ({
      data: { info: [
        { listid: 1, name: '我喜欢的音乐', sort: 5 },
        { listid: 2, name: '默认收藏', sort: 1 },
        { listid: 3, name: '通勤路上', sort: 3 },
      ] },
    })
    const view = mount(LibraryView)
    signIn()
    await flush()
    await nextTick()
    const deletable = [...view.el.querySelectorAll<HTMLElement>('.list-card')].map(
      (c) => [c.dataset.listid, !!c.querySelector('.list-delete')],
    )
    expect(deletable).toEqual([['1', false], ['2', false], ['3', true]])
  })

  it('a new keyword on page 3 of albums searches page 1 of albums', async () => {
    stub.handlers.search = (a) => ({ data: { lists: Array.from({ length: 20 }, (_, i) => ({ albumid: `${a.keyword}${i}` })) } })
    const view = mount(SearchView)
    const app = useAppStore()
    app.triggerSearch('晴天')
    await flush()
    ;(view.el.querySelector('.kind-btn[data-kind="album"]') as HTMLElement).click()
    await flush()
    await nextTick()
    for (let i = 0; i < 2; i++) {
      buttons(view.el, '下一页')[0].click()
      await flush()
      await nextTick()
    }
    expect(view.el.querySelector('.view-subtitle')!.textContent!.trim()).toBe('关键词：“晴天” · 第 3 页')
    app.triggerSearch('雨天')
    await flush()
    expect(stub.callsOf('search').map((c) => c.args)).toEqual([
      { keyword: '晴天', page: 1, pagesize: 20, searchType: 'song' },
      { keyword: '晴天', page: 1, pagesize: 20, searchType: 'album' },
      { keyword: '晴天', page: 2, pagesize: 20, searchType: 'album' },
      { keyword: '晴天', page: 3, pagesize: 20, searchType: 'album' },
      { keyword: '雨天', page: 1, pagesize: 20, searchType: 'album' },
    ])
    // Choosing the shown kind again does nothing.
    ;(view.el.querySelector('.kind-btn[data-kind="album"]') as HTMLElement).click()
    await flush()
    expect(stub.callsOf('search')).toHaveLength(5)
  })

  it('history reloads on each visit and clearing it toasts', async () => {
    let rows: unknown[] = [{ hash: 'ab', name: '晴天', singer: '周', album_id: null, album_audio_id: null, duration: 0, cover_url: null }]
    stub.handlers.get_history = () => rows
    stub.handlers.clear_history = () => {
      rows = []
      return null
    }
    const view = mount(HistoryView)
    const app = useAppStore()
    await flush()
    await nextTick()
    expect(stub.callsOf('get_history').map((c) => c.args)).toEqual([{ limit: 200 }])
    expect(view.el.querySelector('.song-duration')!.textContent).toBe('3:00')
    for (const tab of ['history', 'discover', 'history'] as const) {
      app.setTab(tab)
      await flush()
    }
    expect(stub.callsOf('get_history')).toHaveLength(3)
    buttons(view.el, '清空历史')[0].click()
    await flush()
    await nextTick()
    expect(usePlayerStore().toastMessage).toBe('本地播放历史已清空')
    expect(view.el.querySelector('.view-state')!.textContent).toBe('暂无播放历史，去「发现」或「推荐」听听好歌吧')
  })
})
