// The lyric overlay and the queue drawer against a stub host.
import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import LyricOverlay from '../../src/components/LyricOverlay.vue'
import QueueDrawer from '../../src/components/QueueDrawer.vue'
import { lyricOffset } from '../../src/lib/lyric-scroll'
import { usePlayerStore } from '../../src/stores/player'
import { componentTests } from '../support/component-tests'
import { $, type Mounted } from '../support/mount'
import { deferred, flush, sampleTrack, snapshotWith } from '../support/stub-host'

const { stub, mount } = componentTests()
let mounted: Mounted | null = null

async function settle() {
  await flush()
  await nextTick()
}

describe('lyric offset', () => {
  it.each([
    // height, index, offset: the active row's centre at the viewport's centre
    [420, 0, 188],
    [420, -1, 188], // no active row counts as the first
    [420, 3, 56],
    [0, 3, 56], // a measured 0 counts as 420
    [600, 10, -162],
  ])('H %d, i %d gives %d', (height, index, offset) => {
    expect(lyricOffset(height, index)).toBe(offset)
  })
})

describe('LyricOverlay', () => {
  const track = sampleTrack('aa11', { name: '晴天', singer: '<i>周</i>' })
  const lrc = '[00:10.00]第一行\n[00:20.00]第二行\n[00:30.00]第三行'

  function open(snapshot = snapshotWith(track, { position_ms: 0 })) {
    stub.handlers.get_snapshot = () => snapshot
    stub.handlers.get_lyric = () => lrc
    mounted = mount(LyricOverlay)
    const player = usePlayerStore()
    player.snapshot = snapshot
    return { player, el: mounted.el }
  }
  const transform = (el: HTMLElement) => $(el, '.lyric-column').style.transform

  it('loads the lyric on opening, centres the first line before its time and follows the position', async () => {
    const { player, el } = open()
    expect(el.querySelector('.lyric-overlay')).toBeNull()
    player.toggleLyrics()
    await settle()
    expect(stub.callsOf('get_lyric')).toHaveLength(1)
    expect($(el, '.lyric-track-name').textContent).toBe('晴天')
    expect($(el, '.lyric-track-singer').textContent!.trim()).toBe('<i>周</i>')
    const rows = [...el.querySelectorAll<HTMLElement>('.lyric-line')]
    expect(rows.map((r) => r.textContent!.trim())).toEqual(['第一行', '第二行', '第三行'])
    expect(rows[0].classList.contains('is-active')).toBe(true)
    // Not measured (the test document has no layout): H counts as 420.
    expect(transform(el)).toBe('translateY(188px)')

    player.snapshot = { ...player.snapshot, position_ms: 30_000 }
    await nextTick()
    expect($(el, '.lyric-line.is-active').textContent!.trim()).toBe('第三行')
    expect(transform(el)).toBe('translateY(100px)')
  })

  it('measures the viewport on opening and on resize', async () => {
    const { player, el } = open()
    let height = 600
    // The test document has no layout: every element reports this height.
    let owner = Object.getPrototypeOf(document.createElement('div'))
    while (owner && !Object.getOwnPropertyDescriptor(owner, 'clientHeight')) owner = Object.getPrototypeOf(owner)
    vi.spyOn(owner, 'clientHeight', 'get').mockImplementation(() => height)
    player.toggleLyrics()
    await settle()
    expect(transform(el)).toBe('translateY(278px)')
    height = 300
    window.dispatchEvent(new Event('resize'))
    await nextTick()
    expect(transform(el)).toBe('translateY(128px)')
    height = 0
    window.dispatchEvent(new Event('resize'))
    await nextTick()
    expect(transform(el)).toBe('translateY(188px)')
  })

  it('shows the loading tip, then the no-lyric tip', async () => {
    const reply = deferred<string>()
    const { player, el } = open()
    stub.handlers.get_lyric = () => reply.promise
    player.toggleLyrics()
    await settle()
    expect($(el, '.lyric-tip').textContent!.trim()).toBe('正在加载解密歌词...')
    reply.resolve('[ti:纯音乐]')
    await settle()
    expect($(el, '.lyric-tip').textContent!.trim()).toBe('纯音乐或暂无匹配歌词')
  })

  it('without a track shows the placeholders and asks for nothing', async () => {
    const { player, el } = open(snapshotWith(null))
    player.toggleLyrics()
    await settle()
    expect($(el, '.lyric-track-name').textContent).toBe('暂未播放曲目')
    expect($(el, '.lyric-track-singer').textContent!.trim()).toBe('点击任意歌曲开始播放')
    expect(stub.callsOf('get_lyric')).toEqual([])
  })

  it('a new track while open is loaded once, forced', async () => {
    const { player } = open()
    player.toggleLyrics()
    await settle()
    const next = sampleTrack('bb22')
    stub.handlers.get_snapshot = () => snapshotWith(next)
    await player.fetchSnapshot()
    await settle()
    expect(stub.callsOf('get_lyric').map((c) => c.args.hash)).toEqual(['aa11', 'bb22'])
    // Closed, a track change is the store's own unforced load, once.
    player.toggleLyrics()
    stub.handlers.get_snapshot = () => snapshotWith(sampleTrack('cc33'))
    await player.fetchSnapshot()
    await settle()
    expect(stub.callsOf('get_lyric').map((c) => c.args.hash)).toEqual(['aa11', 'bb22', 'cc33'])
  })

  it('a click on a line seeks to its time; a refused seek stays quiet', async () => {
    const { player, el } = open()
    player.toggleLyrics()
    await settle()
    ;[...el.querySelectorAll<HTMLElement>('.lyric-line')][1].click()
    await settle()
    expect(stub.callsOf('seek').map((c) => c.args)).toEqual([{ positionMs: 20_000 }])
    stub.handlers.seek = () => Promise.reject('未在播放')
    $(el, '.lyric-line').click()
    await settle()
    $(el, 'button[title="收起歌词"]').click()
    await nextTick()
    expect(player.showLyrics).toBe(false)
    expect(el.querySelector('.lyric-overlay')).toBeNull()
  })
})

describe('QueueDrawer', () => {
  const queueOf = (n: number) => Array.from({ length: n }, (_, i) => sampleTrack(`h${i}`, { name: `歌 ${i}` }))

  function open(entries: number, currentIndex: number | null) {
    let queue = queueOf(entries)
    stub.handlers.get_queue = () => queue
    stub.handlers.get_snapshot = () =>
      snapshotWith(queue[0] ?? null, { queue_count: queue.length, current_index: currentIndex })
    stub.handlers.remove_from_queue = (a) => {
      queue = queue.filter((_, i) => i !== a.index)
      return null
    }
    mounted = mount(QueueDrawer)
    const player = usePlayerStore()
    player.snapshot = snapshotWith(queue[0] ?? null, { queue_count: entries, current_index: currentIndex })
    const el = mounted.el
    const indexes = () => [...el.querySelectorAll<HTMLElement>('.queue-row')].map((r) => Number(r.dataset.index))
    const button = (index: number, title: string) =>
      $(el, `.queue-row[data-index="${index}"] button[title="${title}"]`) as HTMLButtonElement
    const pager = () => el.querySelector('.fluent-page-info')?.textContent ?? null
    return { player, el, indexes, button, pager }
  }

  it('opens on the playing entry: index 45 shows page 3, indexes 40 to 59, that row active', async () => {
    const d = open(70, 45)
    d.player.toggleQueue()
    await settle()
    expect(d.indexes()).toEqual(Array.from({ length: 20 }, (_, i) => 40 + i))
    expect($(d.el, '.queue-row.active').dataset.index).toBe('45')
    expect(d.pager()).toBe('第 3 / 4 页')
    expect($(d.el, '.queue-count-text').textContent).toBe('共 70 首曲目')
  })

  it('the ends cannot move out; row 1 of page 2 can move up', async () => {
    const d = open(25, 0)
    d.player.toggleQueue()
    await settle()
    expect(d.button(0, '上移').disabled).toBe(true)
    expect(d.button(0, '下移').disabled).toBe(false)
    $(d.el, 'button[title="下一页"]').click()
    await nextTick()
    expect(d.button(20, '上移').disabled).toBe(false)
    expect(d.button(24, '下移').disabled).toBe(true)
    d.button(20, '上移').click()
    await settle()
    expect(stub.callsOf('move_queue_item').map((c) => c.args)).toEqual([{ from: 20, to: 19 }])
    expect(stub.callsOf('play_queue_index')).toEqual([])
  })

  it('removing the only entry of the last page moves to the new last page', async () => {
    const d = open(21, 20)
    d.player.toggleQueue()
    await settle()
    expect(d.indexes()).toEqual([20])
    d.button(20, '从队列移除').click()
    await settle()
    expect(stub.callsOf('remove_from_queue').map((c) => c.args)).toEqual([{ index: 20 }])
    expect(d.indexes()).toEqual(Array.from({ length: 20 }, (_, i) => i))
    expect(d.pager()).toBeNull()
  })

  it('a click on the name or a double click on the row plays the entry once', async () => {
    const d = open(3, 0)
    d.player.toggleQueue()
    await settle()
    const row = $(d.el, '.queue-row[data-index="2"]')
    const name = $(row, '.queue-row-text')
    name.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }))
    await settle()
    expect(stub.callsOf('play_queue_index').map((c) => c.args)).toEqual([{ index: 2 }])
    // A double click on the name: two clicks and a dblclick, one more start.
    name.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }))
    name.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 2 }))
    name.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, detail: 2 }))
    // A double click beside the name, and one on a button, which does not reach the row.
    row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    d.button(2, '上移').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    await settle()
    expect(stub.callsOf('play_queue_index').map((c) => c.args.index)).toEqual([2, 2, 2])
  })

  it('clear empties the list at once, before the host answers', async () => {
    const reply = deferred()
    stub.handlers.clear_queue = () => reply.promise
    const d = open(3, 1)
    d.player.toggleQueue()
    await settle()
    $(d.el, '.queue-clear').click()
    await nextTick()
    expect($(d.el, '.queue-empty').textContent).toBe('当前播放队列为空')
    expect($(d.el, '.queue-count-text').textContent).toBe('共 0 首曲目')
    expect(($(d.el, '.queue-clear') as HTMLButtonElement).disabled).toBe(true)
    reply.reject('数据库锁获取失败')
    await settle()
    // Refused: the host's queue is shown again.
    expect(d.indexes()).toEqual([0, 1, 2])
  })

  it('the veil closes the drawer; a click inside the drawer does not', async () => {
    const d = open(3, 1)
    d.player.toggleQueue()
    await settle()
    $(d.el, '.queue-drawer').click()
    expect(d.player.showQueue).toBe(true)
    $(d.el, '.queue-veil').click()
    await nextTick()
    expect(d.player.showQueue).toBe(false)
    expect(d.el.querySelector('.queue-drawer')).toBeNull()
  })
})
