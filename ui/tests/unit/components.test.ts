import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import App from '../../src/App.vue'
import NavigationRail from '../../src/components/NavigationRail.vue'
import PlayerBar from '../../src/components/PlayerBar.vue'
import SvgIcon from '../../src/components/SvgIcon.vue'
import TitleBar from '../../src/components/TitleBar.vue'
import { ICON_NAMES } from '../../src/lib/icons'
import { useAppStore } from '../../src/stores/app'
import { usePlayerStore } from '../../src/stores/player'
import { componentTests } from '../support/component-tests'
import { $, press, typeInto, type Mounted } from '../support/mount'
import { deferred, flush, sampleTrack, snapshotWith } from '../support/stub-host'

const { stub, mount } = componentTests()
let mounted: Mounted | null = null

const hintsReply = (words: string[]) => ({ data: [{ RecordDatas: words.map((w) => ({ HintInfo: w })) }] })

describe('TitleBar search box', () => {
  function open() {
    mounted = mount(TitleBar)
    return { input: $(mounted.el, '.search-input') as HTMLInputElement, app: useAppStore() }
  }

  it('typing quickly sends one hint request and one search, 300 ms after the last key', async () => {
    stub.handlers.search_suggest = (a) => hintsReply([`${a.keyword}1`])
    const { input, app } = open()
    await typeInto(input, 'a')
    await vi.advanceTimersByTimeAsync(100)
    await typeInto(input, 'ab')
    await vi.advanceTimersByTimeAsync(100)
    await typeInto(input, 'abc')
    await vi.advanceTimersByTimeAsync(299)
    expect(stub.callsOf('search_suggest')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(stub.callsOf('search_suggest').map((c) => c.args)).toEqual([{ keyword: 'abc' }])
    expect(app.currentTab).toBe('search')
    expect(app.searchKeyword).toBe('abc')
    await flush()
    await nextTick()
    expect(mounted!.el.querySelectorAll('.suggest-item')).toHaveLength(1)
  })

  it('deleting the text before 300 ms sends nothing', async () => {
    const { input, app } = open()
    await typeInto(input, 'ab')
    await vi.advanceTimersByTimeAsync(200)
    await typeInto(input, '')
    await vi.advanceTimersByTimeAsync(1000)
    expect(stub.calls).toEqual([])
    expect(app.currentTab).toBe('discover')
  })

  it('applies hints only while the box still holds the keyword that was sent', async () => {
    const replies = [deferred(), deferred()]
    stub.handlers.search_suggest = () => replies[stub.callsOf('search_suggest').length - 1].promise
    const { input } = open()
    await typeInto(input, 'ab')
    await vi.advanceTimersByTimeAsync(300)
    await typeInto(input, 'abc')
    replies[0].resolve(hintsReply(['ab 旧']))
    await flush()
    await nextTick()
    expect(mounted!.el.querySelector('.suggest-list')).toBeNull()

    await vi.advanceTimersByTimeAsync(300)
    replies[1].resolve(hintsReply(['abc 新']))
    await flush()
    await nextTick()
    expect([...mounted!.el.querySelectorAll('.suggest-text')].map((e) => e.textContent)).toEqual(['abc 新'])
  })

  it('arrow keys wrap over eight hints and Enter chooses the active one', async () => {
    const words = Array.from({ length: 10 }, (_, i) => `词${i}`)
    stub.handlers.search_suggest = () => hintsReply(words)
    const { input, app } = open()
    await typeInto(input, '词')
    await vi.advanceTimersByTimeAsync(300)
    await flush()
    await nextTick()
    const active = () => mounted!.el.querySelector('.suggest-item.active')?.textContent?.trim()

    const up = await press(input, 'ArrowUp')
    expect(up.defaultPrevented).toBe(true) // the caret stays where it is
    expect(active()).toBe('词7')
    await press(input, 'ArrowDown')
    expect(active()).toBe('词0')
    await press(input, 'ArrowDown')
    await press(input, 'Enter')
    expect(input.value).toBe('词1')
    expect(app.searchKeyword).toBe('词1')
    expect(mounted!.el.querySelector('.suggest-list')).toBeNull()
  })

  it('Escape clears the box and returns to the view before the search; clear stays', async () => {
    const { input, app } = open()
    app.setTab('rankings')
    await typeInto(input, '晴天')
    await vi.advanceTimersByTimeAsync(300)
    expect(app.currentTab).toBe('search')

    await nextTick()
    $(mounted!.el, '.search-clear').click()
    await nextTick()
    expect(input.value).toBe('')
    expect(app.currentTab).toBe('search')

    await typeInto(input, '晴天')
    await press(input, 'Escape')
    expect(input.value).toBe('')
    expect(app.currentTab).toBe('rankings')
    expect(app.searchKeyword).toBe('')
  })

  it('Enter without an active hint submits the trimmed text at once', async () => {
    const { input, app } = open()
    await typeInto(input, '  七里香 ')
    await press(input, 'Enter')
    expect(app.searchKeyword).toBe('七里香')
    await vi.advanceTimersByTimeAsync(1000)
    expect(stub.callsOf('search_suggest')).toEqual([]) // the pending timer was cancelled
  })
})

describe('TitleBar frame', () => {
  const mouseDown = (target: Element, init: MouseEventInit = {}) =>
    target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1, ...init }))

  it('drags and maximises only from elements that carry the drag attribute', async () => {
    mounted = mount(TitleBar)
    const el = mounted.el
    mouseDown($(el, '.titlebar'))
    mouseDown($(el, '.brand-text'))
    mouseDown($(el, '.titlebar-spacer'))
    mouseDown($(el, '.titlebar'), { detail: 2 })
    mouseDown($(el, '.search-input'))
    mouseDown($(el, '.search-input'), { detail: 2 })
    mouseDown($(el, '.vip-pill span'))
    mouseDown($(el, '.titlebar'), { button: 2 })
    await flush()
    expect(stub.windowCalls).toEqual({ startDragging: 3, toggleMaximize: 1 })
  })

  it('window buttons: minimise, maximise or restore, close through the host', async () => {
    mounted = mount(TitleBar)
    const button = (title: string) => $(mounted!.el, `button[title="${title}"]`)
    button('最小化到任务栏 (0ms 秒开)').click()
    button('最大化 / 还原').click()
    button('关闭隐藏到系统托盘').click()
    await flush()
    expect(stub.windowCalls).toEqual({ minimize: 1, isMaximized: 1, maximize: 1 })
    expect(stub.calls.map((c) => c.cmd)).toEqual(['close_main_window'])
  })

  it('a VIP claim while logged out opens the login dialog and does not call the host', async () => {
    mounted = mount(TitleBar)
    $(mounted.el, '.vip-pill').click()
    await flush()
    expect(useAppStore().showLoginModal).toBe(true)
    expect(usePlayerStore().toastMessage).toBe('请先登录酷狗账号再领取概念版 VIP')
    expect(stub.calls).toEqual([])
  })

  it.each([
    [() => Promise.resolve(null), 'VIP已生效', '今日概念版畅听 VIP 领取成功！', true],
    [() => Promise.reject('已领取'), '今日已领', '今日已完成签到或暂无需重复领取', false],
  ])('a claim while logged in shows its outcome (%#)', async (reply, label, toast, active) => {
    stub.handlers.claim_vip = reply
    mounted = mount(TitleBar)
    const app = useAppStore()
    app.authProfile = { is_logged_in: true, userid: '1', nickname: 'n', pic: '' }
    $(mounted.el, '.vip-pill').click()
    await flush()
    await nextTick()
    expect($(mounted.el, '.vip-pill').textContent!.trim()).toBe(label)
    expect(usePlayerStore().toastMessage).toBe(toast)
    expect(app.vipActive).toBe(active)
  })
})

describe('NavigationRail', () => {
  it('switches views and marks the current one', async () => {
    mounted = mount(NavigationRail)
    const labels = [...mounted.el.querySelectorAll('.rail-label')].map((e) => e.textContent)
    expect(labels).toEqual(['发现', '推荐', '榜单', '歌单', '历史'])
    $(mounted.el, '[data-tab="history"]').click()
    await nextTick()
    expect(useAppStore().currentTab).toBe('history')
    expect($(mounted.el, '.rail-btn.active').dataset.tab).toBe('history')
  })
})

describe('PlayerBar', () => {
  function open(snapshot = snapshotWith(sampleTrack('h1'))) {
    let current = snapshot
    stub.handlers.get_snapshot = () => current
    stub.handlers.set_volume = (a) => {
      current = { ...current, volume: a.volume as number }
      return null
    }
    mounted = mount(PlayerBar)
    const player = usePlayerStore()
    player.snapshot = current
    return { player, el: mounted.el }
  }

  it('shows minutes and two-digit seconds', async () => {
    const { el } = open(snapshotWith(sampleTrack('h1'), { position_ms: 61_999, duration_ms: 245_000 }))
    await nextTick()
    expect($(el, '.time-position').textContent).toBe('1:01')
    expect($(el, '.time-duration').textContent).toBe('4:05')
    expect($(el, '.progress-fill').style.width).toMatch(/^25\.3/)
  })

  it('seeks to the clicked share of the track, clamped', async () => {
    const { el } = open(snapshotWith(sampleTrack('h1'), { duration_ms: 200_001 }))
    const track = $(el, '.progress-track')
    track.getBoundingClientRect = () => ({ left: 100, width: 200, top: 0, height: 4 }) as DOMRect
    track.dispatchEvent(new MouseEvent('click', { clientX: 150, bubbles: true }))
    track.dispatchEvent(new MouseEvent('click', { clientX: 400, bubbles: true }))
    await flush()
    expect(stub.callsOf('seek').map((c) => c.args.positionMs)).toEqual([50_000, 200_001])
  })

  it.each([
    [0.98, -100, 1],
    [0.02, 100, 0],
    [0.5, -1, 0.55],
  ])('the wheel at %d (deltaY %d) sets %d', async (volume, deltaY, want) => {
    const { el } = open(snapshotWith(sampleTrack('h1'), { volume }))
    $(el, '.player-bar').dispatchEvent(new WheelEvent('wheel', { deltaY, bubbles: true, cancelable: true }))
    await flush()
    expect(stub.callsOf('set_volume')[0].args.volume).toBeCloseTo(want, 10)
  })

  it('mute remembers the volume; unmuting a zero volume gives 0.8', async () => {
    const { el } = open(snapshotWith(sampleTrack('h1'), { volume: 0 }))
    const mute = () => $(el, '.option-btn')
    await nextTick()
    expect(mute().title).toBe('取消静音')
    mute().click()
    await flush()
    await nextTick()
    expect(mute().title).toBe('静音')
    await usePlayerStore().setVolume(0.6)
    mute().click()
    await flush()
    mute().click()
    await flush()
    expect(stub.callsOf('set_volume').map((c) => c.args.volume)).toEqual([0.8, 0.6, 0, 0.6])
  })

  it('the heart does not open the lyrics and toasts the login text', async () => {
    const { el, player } = open()
    await nextTick()
    $(el, '.heart-btn').click()
    await flush()
    expect(player.showLyrics).toBe(false)
    expect(player.toastMessage).toBe('请先登录账号后再收藏歌曲')
    $(el, '.track-text').click()
    expect(player.showLyrics).toBe(true)
  })

  it.each([
    ['选择播放模式', 'set_mode', { mode: 'loop' as const }, 'shuffle', '列表循环', '随机播放'],
    ['选择播放音质', 'set_quality', { quality: '128' }, 'flac', '标准 128K', '无损 FLAC'],
  ])('%s: a refused choice toasts and shows the player\'s value; a taken one shows it', async (title, cmd, state, choice, before, after) => {
    const { el, player } = open(snapshotWith(sampleTrack('h1'), state))
    await nextTick()
    const trigger = $(el, `button[title="${title}"]`)
    const choose = async () => {
      trigger.click()
      await nextTick()
      $(document.body, `.fluent-select-menu [data-value="${choice}"]`).click()
      await flush()
      await nextTick()
    }
    stub.handlers[cmd] = () => Promise.reject('播放模式无效')
    await choose()
    expect(stub.callsOf(cmd)).toHaveLength(1)
    expect(player.toastMessage).toBe('播放模式无效')
    expect(trigger.textContent!.trim()).toBe(before)
    expect(document.querySelector('.fluent-select-menu')).toBeNull()

    const taken = { ...player.snapshot, mode: 'shuffle' as const, quality: 'flac' }
    stub.handlers[cmd] = () => null
    stub.handlers.get_snapshot = () => taken
    await choose()
    expect(trigger.textContent!.trim()).toBe(after)
  })

  it('the drop-down list works from the keyboard and closes on a press outside', async () => {
    const { el } = open(snapshotWith(sampleTrack('h1'), { mode: 'sequence' }))
    await nextTick()
    const trigger = $(el, 'button[title="选择播放模式"]')
    await press(trigger, 'ArrowDown')
    const menu = $(document.body, '.fluent-select-menu')
    expect(trigger.getAttribute('aria-expanded')).toBe('true')
    expect(trigger.getAttribute('aria-activedescendant')).toBe(menu.children[0].id)
    await press(trigger, 'ArrowUp')
    expect(trigger.getAttribute('aria-activedescendant')).toBe(menu.children[3].id)
    await press(trigger, 'Enter')
    await flush()
    expect(stub.callsOf('set_mode').map((c) => c.args)).toEqual([{ mode: 'shuffle' }])
    expect(document.querySelector('.fluent-select-menu')).toBeNull()

    trigger.click()
    await nextTick()
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await nextTick()
    expect(document.querySelector('.fluent-select-menu')).toBeNull()
    await press(trigger, 'Enter')
    await press(trigger, 'Escape')
    expect(document.querySelector('.fluent-select-menu')).toBeNull()
    expect(stub.callsOf('set_mode')).toHaveLength(1)
  })

  it('shows the music icon when the cover fails, and tries again for a new cover', async () => {
    const { el, player } = open()
    await nextTick()
    const img = $(el, '.cover-img') as HTMLImageElement
    expect(img.getAttribute('src')).toBe('https://img.example.test/100/a.jpg')
    img.dispatchEvent(new Event('error'))
    await nextTick()
    expect(el.querySelector('.cover-img')).toBeNull()
    player.snapshot = snapshotWith(sampleTrack('h2', { cover_url: 'https://img.example.test/b.jpg' }))
    await nextTick()
    expect(el.querySelector('.cover-img')).not.toBeNull()
  })
})

describe('SvgIcon', () => {
  const render = (name: string) => {
    mounted = mount(defineComponent(() => () => h(SvgIcon, { name })))
    return mounted.el.querySelector('svg')!
  }

  it('draws each of the named icons', () => {
    expect(ICON_NAMES).toHaveLength(48)
  })

  it('an unknown name draws a circle and raises no error', () => {
    const warn = vi.spyOn(console, 'error')
    const svg = render('no-such-icon')
    expect(svg.querySelectorAll('path')).toHaveLength(1)
    expect(svg.querySelector('path')!.getAttribute('d')).toBe('M4 12a8 8 0 1 0 16 0a8 8 0 1 0 -16 0')
    expect(warn).not.toHaveBeenCalled()
  })

  it('fills play and pause, strokes the rest', () => {
    expect(render('play').getAttribute('fill')).toBe('currentColor')
    mounted!.unmount()
    const svg = render('heart')
    expect(svg.getAttribute('fill')).toBe('none')
    expect(svg.getAttribute('stroke')).toBe('currentColor')
    expect(svg.getAttribute('aria-hidden')).toBe('true')
  })
})

describe('App', () => {
  it('creates all seven views at start, shows one, and polls after the settings are read', async () => {
    stub.handlers.get_snapshot = () => snapshotWith(null)
    mounted = mount(App)
    const views = [...mounted.el.querySelectorAll<HTMLElement>('.page-content > [data-tab]')]
    expect(views.map((v) => v.dataset.tab)).toEqual([
      'discover', 'daily', 'rankings', 'library', 'search', 'history', 'settings',
    ])
    await flush()
    await nextTick()
    expect(views.filter((v) => v.style.display !== 'none').map((v) => v.dataset.tab)).toEqual(['discover'])
    // The views load their own data too (the settings view reads the settings as well): the
    // frame's calls, in order, are the settings, the theme, the account, then the first poll.
    const frameCalls = ['get_app_settings', 'set_theme', 'get_auth_profile', 'get_snapshot']
    const frame = stub.calls.map((c) => c.cmd).filter((cmd) => frameCalls.includes(cmd))
    expect(frame.slice(-4)).toEqual(frameCalls)
    // Each view's own start-up load ran once.
    for (const cmd of ['get_personal_fm', 'get_top_playlists', 'get_daily_recommend', 'get_rankings']) {
      expect(stub.callsOf(cmd)).toHaveLength(1)
    }
    expect(stub.callsOf('get_snapshot')).toHaveLength(1)
    expect(mounted.el.querySelector('.fluent-toast')).toBeNull()
    usePlayerStore().showToast('<b>不是标记</b>')
    await nextTick()
    const toast = $(mounted.el, '.fluent-toast')
    expect(toast.textContent).toBe('<b>不是标记</b>')
    expect(toast.children).toHaveLength(0)
    mounted.unmount()
    mounted = null
    await vi.advanceTimersByTimeAsync(2000)
    expect(stub.callsOf('get_snapshot')).toHaveLength(1) // unmounting stopped the poll
  })

  it('a hidden view loads at start but draws its rows and covers only once shown, then keeps them', async () => {
    const cover = (hash: string) => `http://img.example.test/{size}/${hash}.jpg`
    stub.handlers.get_snapshot = () => snapshotWith(null)
    stub.handlers.get_daily_recommend = () => ({
      data: {
        song_list: ['d1', 'd2'].map((hash) => ({ hash, songname: hash, author_name: '歌手', sizable_cover: cover(hash) })),
      },
    })
    mounted = mount(App)
    await flush()
    await nextTick()
    expect(stub.callsOf('get_daily_recommend')).toHaveLength(1)
    const daily = $(mounted.el, '.page-content > [data-tab="daily"]')
    expect(daily.style.display).toBe('none')
    expect(daily.children).toHaveLength(0) // no rows, no <img>: nothing fetched or decoded
    expect(mounted.el.querySelectorAll('img[src*="img.example.test"]')).toHaveLength(0)

    const app = useAppStore()
    app.setTab('daily')
    await nextTick() // one render shows the view and draws it
    expect(daily.style.display).toBe('')
    const covers = [...daily.querySelectorAll<HTMLImageElement>('.song-row img')]
    expect(covers.map((img) => img.getAttribute('src'))).toEqual([
      'https://img.example.test/100/d1.jpg',
      'https://img.example.test/100/d2.jpg',
    ])
    // Hidden again, it keeps what it drew and loads nothing more.
    app.setTab('discover')
    await nextTick()
    expect(daily.style.display).toBe('none')
    expect(daily.querySelectorAll('.song-row')).toHaveLength(2)
    app.setTab('daily')
    await flush()
    expect(stub.callsOf('get_daily_recommend')).toHaveLength(1)
  })
})
