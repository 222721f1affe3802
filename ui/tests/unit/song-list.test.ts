import { describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, reactive } from 'vue'
import VirtualSongList from '../../src/components/VirtualSongList.vue'
import type { Track } from '../../src/host'
import { clampPageSize, listView, menuPosition, playTarget, type ListState } from '../../src/lib/song-list'
import { useAppStore } from '../../src/stores/app'
import { usePlayerStore } from '../../src/stores/player'
import { componentTests } from '../support/component-tests'
import { $, press, typeInto } from '../support/mount'
import { flush, sampleTrack } from '../support/stub-host'

const songs = (n: number, extra: (i: number) => Partial<Track> = () => ({})): Track[] =>
  Array.from({ length: n }, (_, i) => sampleTrack(`h${i + 1}`, { name: `歌曲 ${i + 1}`, ...extra(i) }))

const state = (over: Partial<ListState>): ListState => ({
  songs: songs(45),
  filterText: '',
  pageSize: 20,
  serverPage: null,
  clientPage: 1,
  ...over,
})

describe('song list paging rules', () => {
  it('45 songs in client paging give pages of 20, 20 and 5', () => {
    const sizes = [1, 2, 3].map((clientPage) => listView(state({ clientPage })).shown.length)
    expect(sizes).toEqual([20, 20, 5])
    const last = listView(state({ clientPage: 3 }))
    expect(last.shown.map((_, place) => last.offset + place + 1)).toEqual([41, 42, 43, 44, 45])
    expect(last.pageText).toBe('第 3 / 3 页（共 45 首）')
    expect(last.nextAllowed).toBe(false)
  })

  it.each([
    [50, 20],
    [20, 20],
    [7, 7],
    [0, 1],
    [-3, 1],
    [Number.NaN, 20],
  ])('pageSize %s is used as %s', (given, used) => {
    expect(clampPageSize(given)).toBe(used)
  })

  it.each([
    // server page, has more, songs: pager shown, next allowed, page text
    { serverPage: 1, serverHasMore: false, n: 20, pager: false, next: false },
    { serverPage: 1, serverHasMore: true, n: 20, pager: true, next: true },
    { serverPage: 2, serverHasMore: false, n: 5, pager: true, next: false },
    { serverPage: 1, serverHasMore: false, n: 21, pager: true, next: false },
  ])('server paging: page $serverPage, more $serverHasMore, $n songs', ({ serverPage, serverHasMore, n, pager, next }) => {
    const view = listView(state({ songs: songs(n), serverPage, serverHasMore }))
    expect(view.pagerShown).toBe(pager)
    expect(view.nextAllowed).toBe(next)
    expect(view.pageText).toBe(`第 ${serverPage} 页`)
    expect(view.shown.length).toBe(Math.min(n, 20))
  })

  it('a play at row 7 of page 2 queues the whole list from the 27th, or only the shown page', () => {
    const client = listView(state({ clientPage: 2 }))
    const fromClient = playTarget(client, 2, 6)!
    expect(fromClient.list).toHaveLength(45)
    expect(fromClient.start).toBe(26)
    expect(fromClient.list[fromClient.start].hash).toBe('h27')

    const server = listView(state({ songs: songs(20), serverPage: 2, serverHasMore: true }))
    const fromServer = playTarget(server, 1, 6)!
    expect(fromServer.list).toHaveLength(20)
    expect(fromServer.start).toBe(6)
    expect(playTarget(server, 1, 20)).toBeNull()
  })

  it('the menu keeps a 12 px margin at the window edges', () => {
    expect(menuPosition(1019, 689, 1020, 690)).toEqual({ left: 812, top: 438 })
    expect(menuPosition(100, 50, 1020, 690)).toEqual({ left: 100, top: 50 })
  })
})

describe('VirtualSongList', () => {
  const { stub, mount } = componentTests()

  function open(props: Record<string, unknown>) {
    const live = reactive({ songs: songs(45), ...props })
    const mounted = mount(defineComponent(() => () => h(VirtualSongList, live)))
    const el = mounted.el
    return {
      el,
      unmount: () => mounted.unmount(),
      live,
      rows: () => [...el.querySelectorAll<HTMLElement>('.song-row')],
      numbers: () => [...el.querySelectorAll('.song-index')].map((e) => Number(e.textContent)),
      pageText: () => el.querySelector('.fluent-page-info')?.textContent,
      button: (text: string) => [...el.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!,
    }
  }

  it('filtering on page 3 returns to page 1, and Esc closes and clears the filter', async () => {
    const list = open({})
    list.button('下一页').click()
    await nextTick()
    list.button('下一页').click()
    await nextTick()
    expect(list.numbers()).toEqual([41, 42, 43, 44, 45])

    await press(document.body, 'f')
    expect(list.el.querySelector('.song-filter')).toBeNull()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true }))
    await nextTick()
    const input = $(list.el, '.song-filter-input') as HTMLInputElement
    await typeInto(input, '歌曲 1')
    // 歌曲 1 and 歌曲 10 to 歌曲 19: eleven songs, one page.
    expect(list.numbers()[0]).toBe(1)
    expect(list.rows()).toHaveLength(11)
    expect(list.el.querySelector('.song-pager')).toBeNull()

    await press(input, 'Escape')
    expect(list.el.querySelector('.song-filter')).toBeNull()
    expect(list.pageText()).toBe('第 1 / 3 页（共 45 首）')
  })

  it('a double click on row 7 of page 2 queues all 45 from the 27th in client paging', async () => {
    const list = open({})
    list.button('下一页').click()
    await nextTick()
    list.rows()[6].dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    await flush()
    const [call] = stub.callsOf('set_queue')
    expect((call.args.tracks as Track[]).length).toBe(45)
    expect(call.args.startIndex).toBe(26)
  })

  it('in server paging a double click on row 7 queues only the shown page, and paging asks the parent', async () => {
    const pages: number[] = []
    const list = open({ songs: songs(20), serverPage: 2, serverHasMore: true, onPageChange: (n: number) => pages.push(n) })
    expect(list.numbers()[0]).toBe(21)
    list.rows()[6].dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    await flush()
    const [call] = stub.callsOf('set_queue')
    expect((call.args.tracks as Track[]).map((t) => t.hash)).toEqual(songs(20).map((t) => t.hash))
    expect(call.args.startIndex).toBe(6)

    list.button('下一页').click()
    list.button('上一页').click()
    expect(pages).toEqual([3, 1])
  })

  it('the hover buttons act on their song and not on the row', async () => {
    const list = open({ songs: songs(3) })
    const row = list.rows()[1]
    ;(row.querySelector('button[title="下一首播放"]') as HTMLElement).click()
    await flush()
    expect(stub.callsOf('insert_next_queue').map((c) => (c.args.track as Track).hash)).toEqual(['h2'])
    ;(row.querySelector('button[title="立即播放"]') as HTMLElement).click()
    await flush()
    expect(stub.callsOf('set_queue').map((c) => c.args.startIndex)).toEqual([1])
  })

  describe('context menu', () => {
    function rightClick(row: HTMLElement, x = 100, y = 100) {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y })
      row.dispatchEvent(event)
      return event
    }
    const menu = () => document.querySelector<HTMLElement>('.song-menu')
    const items = () => [...document.querySelectorAll('.song-menu-item')].map((e) => e.textContent?.trim())

    it('offers removal only in an own list and only for a song with a fileid', async () => {
      const withFileid = songs(2, (i) => ({ fileid: i === 0 ? 501 : null }))
      const cases = [
        { props: { songs: withFileid, removableListId: 7 }, place: 0, removable: true },
        { props: { songs: withFileid, removableListId: 7 }, place: 1, removable: false },
        { props: { songs: withFileid }, place: 0, removable: false },
      ]
      for (const c of cases) {
        const list = open(c.props)
        const event = rightClick(list.rows()[c.place])
        await nextTick()
        expect(event.defaultPrevented).toBe(true)
        expect(items().includes('从当前歌单移除')).toBe(c.removable)
        document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
        await nextTick()
        expect(menu()).toBeNull()
      }
    })

    it('lists the first six own playlists and adds the song to the chosen one', async () => {
      stub.handlers.favorite_song = () => ({ status: 1 })
      const list = open({ songs: songs(2) })
      const app = useAppStore()
      app.authProfile = { is_logged_in: true, userid: '1', nickname: 'x', pic: '' }
      app.userPlaylists = Array.from({ length: 8 }, (_, i) => ({
        listid: i + 1, name: `列表 ${i + 1}`, pic: '', count: 0, isDefaultLike: i === 0,
      }))
      rightClick(list.rows()[1], 2000, 2000)
      await nextTick()
      expect(menu()!.style.left).toBe(`${window.innerWidth - 208}px`)
      expect(menu()!.style.top).toBe(`${window.innerHeight - 252}px`)
      expect([...document.querySelectorAll('.song-menu-list')].map((e) => e.textContent?.trim())).toEqual(
        ['列表 1', '列表 2', '列表 3', '列表 4', '列表 5', '列表 6'],
      )
      // A press inside the menu leaves it open.
      menu()!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
      await nextTick()
      ;(document.querySelectorAll<HTMLElement>('.song-menu-list')[2]).click()
      await flush()
      await nextTick()
      expect(menu()).toBeNull()
      expect(stub.callsOf('favorite_song').map((c) => [c.args.listid, (c.args.track as Track).hash])).toEqual([[3, 'h2']])
    })

    it('removal calls the host, toasts and reports the song; a refusal toasts its text', async () => {
      const removed: string[] = []
      let refuse = false
      stub.handlers.remove_playlist_song = () => (refuse ? Promise.reject('服务繁忙') : { status: 1 })
      const list = open({
        songs: songs(2, () => ({ fileid: 900 })),
        removableListId: 7,
        'onSong-removed': (hash: string) => removed.push(hash),
      })
      const player = usePlayerStore()
      for (const outcome of ['ok', 'refused']) {
        refuse = outcome === 'refused'
        rightClick(list.rows()[0])
        await nextTick()
        ;[...document.querySelectorAll<HTMLElement>('.song-menu-item')].find((e) => e.textContent?.includes('移除'))!.click()
        await flush()
        expect(player.toastMessage).toBe(refuse ? '移除失败：服务繁忙' : '已从歌单移除《歌曲 1》')
      }
      expect(stub.callsOf('remove_playlist_song').map((c) => c.args)).toEqual([
        { listid: 7, fileid: 900 },
        { listid: 7, fileid: 900 },
      ])
      expect(removed).toEqual(['h1'])
    })
  })

  it('a list in a hidden view does not answer Ctrl+F, and its listeners go with it', async () => {
    const hidden = open({ songs: songs(2) })
    hidden.el.style.display = 'none'
    const shown = open({ songs: songs(2) })
    const ctrlF = () => {
      const event = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true, cancelable: true })
      window.dispatchEvent(event)
      return event
    }
    expect(ctrlF().defaultPrevented).toBe(true)
    await nextTick()
    expect(hidden.el.querySelector('.song-filter')).toBeNull()
    expect(shown.el.querySelector('.song-filter')).not.toBeNull()
    shown.unmount()
    expect(ctrlF().defaultPrevented).toBe(false)
  })

  it('shows service text as text', async () => {
    const list = open({ songs: [sampleTrack('x1', { name: '<img src=x onerror=alert(1)>', singer: '<b>歌手</b>' })] })
    expect(list.el.querySelector('.song-name')!.textContent).toBe('<img src=x onerror=alert(1)>')
    expect(list.el.querySelector('.song-text img, .song-text b')).toBeNull()
  })
})
