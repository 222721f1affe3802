import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  deferred,
  flush,
  installStubHost,
  removeStubHost,
  sampleTrack,
  setVisibility,
  snapshotWith,
  stubColorScheme,
  type StubHost,
} from '../support/stub-host'

// The stores keep page-wide handles at module level, so each test loads them afresh.
async function loadStores() {
  vi.resetModules()
  const pinia = await import('pinia')
  pinia.setActivePinia(pinia.createPinia())
  const { useAppStore } = await import('../../src/stores/app')
  const { usePlayerStore } = await import('../../src/stores/player')
  return { app: useAppStore(), player: usePlayerStore() }
}

type Stores = Awaited<ReturnType<typeof loadStores>>

let stub: StubHost
let stores: Stores | null = null

async function setup(): Promise<Stores> {
  stores = await loadStores()
  return stores
}

beforeEach(() => {
  vi.useFakeTimers()
  setVisibility('visible')
  stub = installStubHost()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  stores?.player.stopPolling()
  stores = null
  vi.useRealTimers()
  removeStubHost()
})

describe('theme', () => {
  it.each([
    { stored: 'dark', systemDark: false, shown: 'dark', sent: { theme: 'dark', resolvedDark: true } },
    { stored: 'system', systemDark: true, shown: 'dark', sent: { theme: 'system', resolvedDark: true } },
    { stored: 'system', systemDark: false, shown: 'light', sent: { theme: 'system', resolvedDark: false } },
    { stored: 'light', systemDark: true, shown: 'light', sent: { theme: 'light', resolvedDark: false } },
    { stored: 'purple', systemDark: true, shown: 'light', sent: { theme: 'light', resolvedDark: false } },
  ])('stored $stored on a dark=$systemDark system shows $shown', async ({ stored, systemDark, shown, sent }) => {
    stubColorScheme(systemDark)
    stub.handlers.get_app_settings = () => ({ theme: stored })
    const { app } = await setup()
    await app.initApp()
    await flush()
    expect(app.resolvedTheme).toBe(shown)
    expect(document.documentElement.getAttribute('data-theme')).toBe(shown)
    expect(stub.callsOf('set_theme').map((c) => c.args)).toEqual([sent])
  })

  it('falls back to light without telling the host when the settings cannot be read', async () => {
    stubColorScheme(true)
    stub.handlers.get_app_settings = () => Promise.reject('数据库锁获取失败')
    const { app } = await setup()
    await app.initApp()
    await flush()
    expect(app.theme).toBe('light')
    expect(app.resolvedTheme).toBe('light')
    expect(stub.callsOf('set_theme')).toEqual([])
    expect(console.warn).toHaveBeenCalledWith('初始化应用设置失败:', '数据库锁获取失败')
  })

  it.each([
    { settings: () => ({ theme: 'dark' }), shownIn: 'dark' },
    { settings: () => Promise.reject('数据库锁获取失败'), shownIn: 'light' },
  ])('asks the host once to show the window, in the $shownIn theme', async ({ settings, shownIn }) => {
    stubColorScheme(false)
    stub.handlers.get_app_settings = settings
    const { app } = await setup()
    const themesAtShow: (string | null)[] = []
    stub.bridge.show = async () => {
      themesAtShow.push(document.documentElement.getAttribute('data-theme'))
    }
    await app.initApp()
    await flush()
    expect(themesAtShow).toEqual([shownIn])
  })

  it('follows the system scheme only while the preference is system', async () => {
    const scheme = stubColorScheme(true)
    stub.handlers.get_app_settings = () => ({ theme: 'system' })
    const { app } = await setup()
    await app.initApp()
    await flush()
    scheme.set(false)
    await flush()
    expect(app.resolvedTheme).toBe('light')
    expect(stub.callsOf('set_theme').map((c) => c.args)).toEqual([
      { theme: 'system', resolvedDark: true },
      { theme: 'system', resolvedDark: false },
    ])

    await app.applyThemePreference('dark')
    scheme.set(true)
    await flush()
    expect(stub.callsOf('set_theme')).toHaveLength(3) // only the explicit dark, no system change
  })

  it('toggles from system on a dark system to an explicit light', async () => {
    stubColorScheme(true)
    stub.handlers.get_app_settings = () => ({ theme: 'system' })
    const { app } = await setup()
    await app.initApp()
    await app.toggleTheme()
    expect(app.theme).toBe('light')
    expect(stub.callsOf('set_theme').at(-1)!.args).toEqual({ theme: 'light', resolvedDark: false })
    await app.toggleTheme()
    expect(app.theme).toBe('dark')
  })
})

describe('snapshot polling', () => {
  it('polls every 500 ms, not at all while hidden, and once at once on becoming visible', async () => {
    stub.handlers.get_snapshot = () => snapshotWith(null)
    const { player } = await setup()
    await player.startPolling()
    expect(stub.callsOf('get_snapshot')).toHaveLength(1)

    await vi.advanceTimersByTimeAsync(1500)
    expect(stub.callsOf('get_snapshot')).toHaveLength(4)

    setVisibility('hidden')
    await vi.advanceTimersByTimeAsync(5000)
    expect(stub.callsOf('get_snapshot')).toHaveLength(4)

    setVisibility('visible')
    await flush()
    expect(stub.callsOf('get_snapshot')).toHaveLength(5)
    await vi.advanceTimersByTimeAsync(500)
    expect(stub.callsOf('get_snapshot')).toHaveLength(6)
  })

  it('starts once, and stopping ends the interval and both listeners', async () => {
    stub.handlers.get_snapshot = () => snapshotWith(null)
    const { player } = await setup()
    await Promise.all([player.startPolling(), player.startPolling()])
    await player.startPolling()
    await flush()
    expect(stub.callsOf('get_snapshot')).toHaveLength(1)
    expect(stub.listeners.get('player-toast')?.size).toBe(1)

    player.stopPolling()
    await vi.advanceTimersByTimeAsync(2000)
    setVisibility('hidden')
    setVisibility('visible')
    await flush()
    expect(stub.callsOf('get_snapshot')).toHaveLength(1)
    expect(stub.listeners.get('player-toast')?.size).toBe(0)
  })

  it('a stop during the first fetch leaves nothing running', async () => {
    const first = deferred()
    stub.handlers.get_snapshot = () => first.promise
    const { player } = await setup()
    const starting = player.startPolling()
    player.stopPolling()
    first.resolve(snapshotWith(null))
    await starting
    await vi.advanceTimersByTimeAsync(2000)
    expect(player.pollTimer).toBeNull()
    expect(stub.callsOf('get_snapshot')).toHaveLength(1)
  })

  it('shows a non-empty player-toast payload', async () => {
    stub.handlers.get_snapshot = () => snapshotWith(null)
    const { player } = await setup()
    await player.startPolling()
    await flush()
    stub.emit('player-toast', '')
    expect(player.toastMessage).toBe('')
    stub.emit('player-toast', '连续 5 首歌曲播放失败')
    expect(player.toastMessage).toBe('连续 5 首歌曲播放失败')
  })

  it('keeps the last snapshot when a poll fails', async () => {
    let fail = false
    stub.handlers.get_snapshot = () => (fail ? Promise.reject('boom') : snapshotWith(null, { volume: 0.3 }))
    const { player } = await setup()
    await player.fetchSnapshot()
    fail = true
    await player.fetchSnapshot()
    expect(player.volume).toBe(0.3)
    expect(console.warn).toHaveBeenCalledWith('同步播放器快照失败:', 'boom')
  })
})

describe('lyrics', () => {
  it('drops the reply for a track that is no longer current', async () => {
    const replies: Record<string, ReturnType<typeof deferred<string>>> = {
      aaa: deferred<string>(),
      bbb: deferred<string>(),
    }
    let current = sampleTrack('AAA')
    stub.handlers.get_snapshot = () => snapshotWith(current)
    stub.handlers.get_lyric = (args) => replies[String(args.hash).toLowerCase()].promise
    const { player } = await setup()

    await player.fetchSnapshot()
    current = sampleTrack('bbb', { singer: '', album_audio_id: null })
    await player.fetchSnapshot()
    expect(stub.callsOf('get_lyric').map((c) => c.args)).toEqual([
      { hash: 'AAA', durationMs: 180_000, keyword: '歌手 - 歌曲 AAA', albumAudioId: 42 },
      { hash: 'bbb', durationMs: 180_000, keyword: '歌曲 bbb', albumAudioId: null },
    ])

    replies.bbb.resolve('[00:01.00]新的一句')
    await flush()
    expect(player.lyricLines.map((l) => l.text)).toEqual(['新的一句'])
    expect(player.lyricLoading).toBe(false)

    replies.aaa.resolve('[00:01.00]旧的一句')
    await flush()
    expect(player.lyricLines.map((l) => l.text)).toEqual(['新的一句'])
    expect(player.loadedLyricHash).toBe('bbb')
  })

  it('asks once per track, not on every poll', async () => {
    stub.handlers.get_snapshot = () => snapshotWith(sampleTrack('h1'))
    stub.handlers.get_lyric = () => '[00:00.50]x'
    const { player } = await setup()
    await player.startPolling()
    await vi.advanceTimersByTimeAsync(2000)
    expect(stub.callsOf('get_lyric')).toHaveLength(1)
  })

  it.each([
    { what: 'the snapshot duration', snapshotMs: 201_000, trackS: 180, want: 201_000 },
    { what: 'the track duration', snapshotMs: 0, trackS: 180, want: 180_000 },
    { what: 'the fallback', snapshotMs: 0, trackS: 0, want: 200_000 },
  ])('sends $what as durationMs', async ({ snapshotMs, trackS, want }) => {
    const track = sampleTrack('h', { duration: trackS })
    stub.handlers.get_snapshot = () => snapshotWith(track, { duration_ms: snapshotMs })
    stub.handlers.get_lyric = () => ''
    const { player } = await setup()
    await player.fetchSnapshot()
    expect(stub.callsOf('get_lyric')[0].args.durationMs).toBe(want)
  })

  it('a failed lyric gives no lines; no current track clears lines and the loading mark', async () => {
    const pending = deferred<string>()
    let current: ReturnType<typeof sampleTrack> | null = sampleTrack('h1')
    stub.handlers.get_snapshot = () => snapshotWith(current)
    stub.handlers.get_lyric = () => Promise.reject('歌词获取失败')
    const { player } = await setup()
    player.lyricLines = [{ timeMs: 0, text: 'old' }]
    await player.fetchSnapshot()
    await flush()
    expect(player.lyricLines).toEqual([])
    expect(player.lyricLoading).toBe(false)

    stub.handlers.get_lyric = () => pending.promise
    current = sampleTrack('h2')
    await player.fetchSnapshot()
    expect(player.lyricLoading).toBe(true)
    current = null
    await player.fetchSnapshot()
    pending.resolve('[00:01.00]x')
    await flush()
    expect(player.lyricLoading).toBe(false)
    expect(player.lyricLines).toEqual([])
    expect(player.loadedLyricHash).toBe('')
  })

  it('opening the lyrics without lines reloads them', async () => {
    stub.handlers.get_snapshot = () => snapshotWith(sampleTrack('h1'))
    stub.handlers.get_lyric = () => ''
    const { player } = await setup()
    await player.fetchSnapshot()
    await flush()
    player.toggleLyrics()
    await flush()
    expect(stub.callsOf('get_lyric')).toHaveLength(2)
    player.toggleLyrics() // closing does not ask
    expect(stub.callsOf('get_lyric')).toHaveLength(2)
  })

  it.each([
    { position: 0, lines: '', index: -1, text: '' },
    { position: 500, lines: '[00:02.00]a\n[00:04.00]b', index: 0, text: 'a' },
    { position: 4000, lines: '[00:02.00]a\n[00:04.00]b', index: 1, text: 'b' },
    { position: 3999, lines: '[00:02.00]a\n[00:04.00]b', index: 0, text: 'a' },
  ])('currentLyricIndex at $position is $index', async ({ position, lines, index, text }) => {
    const { player } = await setup()
    const { parseLrc } = await import('../../src/lib/lyrics')
    player.lyricLines = parseLrc(lines)
    player.snapshot = { ...player.snapshot, position_ms: position }
    expect(player.currentLyricIndex).toBe(index)
    expect(player.currentLyricText).toBe(text)
  })
})

describe('toast', () => {
  it('a second toast replaces the first and restarts the 3,200 ms', async () => {
    const { player } = await setup()
    player.showToast('一')
    await vi.advanceTimersByTimeAsync(3000)
    player.showToast('二')
    expect(player.toastMessage).toBe('二')
    await vi.advanceTimersByTimeAsync(3000)
    expect(player.toastMessage).toBe('二')
    await vi.advanceTimersByTimeAsync(199)
    expect(player.toastMessage).toBe('二')
    await vi.advanceTimersByTimeAsync(1)
    expect(player.toastMessage).toBe('')
  })
})

describe('transport and queue actions', () => {
  const track = sampleTrack('t1')
  type PlayerStore = Stores['player']
  const cases: Array<{
    action: string
    run: (p: PlayerStore) => Promise<unknown>
    cmd: string
    args: Record<string, unknown>
    toasts: boolean
  }> = [
    { action: 'togglePlay (paused)', run: (p) => p.togglePlay(), cmd: 'play', args: {}, toasts: true },
    { action: 'next', run: (p) => p.next(), cmd: 'next_track', args: {}, toasts: true },
    { action: 'previous', run: (p) => p.previous(), cmd: 'previous_track', args: {}, toasts: true },
    { action: 'playSong', run: (p) => p.playSong(track), cmd: 'play_song', args: { track }, toasts: true },
    { action: 'playQueueIndex', run: (p) => p.playQueueIndex(3), cmd: 'play_queue_index', args: { index: 3 }, toasts: true },
    { action: 'setQueue', run: (p) => p.setQueue([track]), cmd: 'set_queue', args: { tracks: [track], startIndex: 0 }, toasts: true },
    { action: 'seek', run: (p) => p.seek(1234.9), cmd: 'seek', args: { positionMs: 1234 }, toasts: false },
    { action: 'setVolume', run: (p) => p.setVolume(1.7), cmd: 'set_volume', args: { volume: 1 }, toasts: false },
    { action: 'setMode', run: (p) => p.setMode('loop'), cmd: 'set_mode', args: { mode: 'loop' }, toasts: false },
    { action: 'setQuality', run: (p) => p.setQuality('flac'), cmd: 'set_quality', args: { quality: 'flac' }, toasts: false },
    { action: 'setFadeEnabled', run: (p) => p.setFadeEnabled(false), cmd: 'set_fade_enabled', args: { enabled: false }, toasts: false },
    { action: 'insertNext', run: (p) => p.insertNext(track), cmd: 'insert_next_queue', args: { track }, toasts: false },
    { action: 'removeFromQueue', run: (p) => p.removeFromQueue(2), cmd: 'remove_from_queue', args: { index: 2 }, toasts: false },
    { action: 'moveQueueItem', run: (p) => p.moveQueueItem(1, 4), cmd: 'move_queue_item', args: { from: 1, to: 4 }, toasts: false },
    { action: 'clearQueue', run: (p) => p.clearQueue(), cmd: 'clear_queue', args: {}, toasts: false },
  ]

  it.each(cases)('$action sends $cmd and then refreshes the snapshot', async ({ run, cmd, args }) => {
    stub.handlers.get_snapshot = () => snapshotWith(null)
    const { player } = await setup()
    await run(player)
    expect(stub.calls.map((c) => c.cmd)).toContain(cmd)
    expect(stub.callsOf(cmd)[0].args).toEqual(args)
    expect(stub.calls.at(-1)!.cmd).toBe('get_snapshot')
  })

  it.each(cases)('$action failing: toast=$toasts', async ({ run, cmd, toasts }) => {
    // An Error from the bridge still reaches the user as its bare message.
    stub.handlers[cmd] = () => Promise.reject(new Error('播放地址获取失败'))
    const { player } = await setup()
    const outcome = run(player)
    if (toasts) {
      await expect(outcome).resolves.toBeFalsy()
      expect(player.toastMessage).toBe('播放地址获取失败')
    } else {
      await expect(outcome).rejects.toBe('播放地址获取失败')
      expect(player.toastMessage).toBe('')
    }
    expect(stub.callsOf('get_snapshot')).toEqual([])
  })

  it('pauses while playing', async () => {
    stub.handlers.get_snapshot = () => snapshotWith(track)
    const { player } = await setup()
    await player.fetchSnapshot()
    await player.togglePlay()
    expect(stub.callsOf('pause')).toHaveLength(1)
    expect(stub.callsOf('play')).toHaveLength(0)
  })

  it.each([
    ['flac', '首选音质已切换为 无损 FLAC'],
    ['128', '首选音质已切换为 128K'],
    ['320', '首选音质已切换为 320K'],
  ] as const)('setQuality %s toasts %s', async (q, text) => {
    const { player } = await setup()
    await player.setQuality(q)
    expect(player.toastMessage).toBe(text)
  })

  it('insertNext toasts the name', async () => {
    const { player } = await setup()
    await player.insertNext(track)
    expect(player.toastMessage).toBe('已添加到下一首播放：歌曲 t1')
  })

  it.each([
    [1.7, 1],
    [-0.2, 0],
    [0.5, 0.5],
  ])('setVolume(%d) sends %d', async (v, sent) => {
    const { player } = await setup()
    await player.setVolume(v)
    expect(stub.callsOf('set_volume')[0].args.volume).toBe(sent)
  })

  it('refreshes the queue while the drawer is open, and before the snapshot on edits', async () => {
    stub.handlers.get_queue = () => [track]
    const { player } = await setup()
    await player.next()
    expect(stub.callsOf('get_queue')).toHaveLength(0)
    player.toggleQueue()
    await flush()
    expect(player.queueTracks).toEqual([track])
    stub.calls.length = 0
    await player.next()
    await player.removeFromQueue(0)
    expect(stub.calls.map((c) => c.cmd)).toEqual([
      'next_track', 'get_queue', 'get_snapshot',
      'remove_from_queue', 'get_queue', 'get_snapshot',
    ])
    await player.clearQueue()
    expect(player.queueTracks).toEqual([])
  })
})

describe('navigation', () => {
  it('search remembers the view before the first search and returns there', async () => {
    const { app } = await setup()
    app.setTab('rankings')
    app.setTab('search')
    app.setTab('search')
    expect(app.previousTab).toBe('rankings')
    app.triggerSearch('  晴天 ')
    expect(app.searchKeyword).toBe('晴天')
    expect(app.previousTab).toBe('rankings')
    app.exitSearchToPrevious()
    expect(app.currentTab).toBe('rankings')
    expect(app.searchKeyword).toBe('')
  })

  it('a blank keyword does not open the search view', async () => {
    const { app } = await setup()
    app.setTab('history')
    app.triggerSearch('   ')
    expect(app.currentTab).toBe('history')
  })

  it('leaving search with no other view to return to goes to discover', async () => {
    const { app } = await setup()
    app.currentTab = 'search'
    app.previousTab = 'search'
    app.exitSearchToPrevious()
    expect(app.currentTab).toBe('discover')
  })

  it('exitSearchToPrevious outside the search view only clears the keyword', async () => {
    const { app } = await setup()
    app.setTab('daily')
    app.searchKeyword = 'x'
    app.exitSearchToPrevious()
    expect(app.currentTab).toBe('daily')
    expect(app.searchKeyword).toBe('')
  })

  it('openPlaylistDetail shows the library with the entry', async () => {
    const { app } = await setup()
    app.setTab('discover')
    app.openPlaylistDetail({ id: '7', name: 'n', cover: '', intro: '', isUserList: false })
    expect(app.activePlaylist?.kind).toBe('playlist')
    expect(app.currentTab).toBe('library')
    expect(app.previousTab).toBe('library')
  })
})

describe('account and playlists', () => {
  const loggedIn = { is_logged_in: true, userid: '1001', nickname: '听众', pic: '' }

  it('favouriting while logged out opens the login dialog and fails with the text', async () => {
    const { app } = await setup()
    await expect(app.favoriteTrackToDefault(sampleTrack('h'))).rejects.toBe('请先登录账号后再收藏歌曲')
    expect(app.showLoginModal).toBe(true)
    expect(stub.calls).toEqual([])
  })

  it('maps the cloud lists and favourites into the liked list', async () => {
    stub.handlers.get_auth_profile = () => loggedIn
    stub.handlers.get_vip_detail = () => ({ data: { is_vip: 0 } })
    stub.handlers.get_user_playlists = () => ({
      data: {
        info: [
          { listid: '11', name: '', count: '', pic: '', cover: 'c.jpg', list_create_userid: '1001' },
          { listid: 12, name: '我喜欢', count: 3, list_create_gid: 'g1' },
          { listid: '', name: 'no id' },
          { listid: 9007199254740993, name: 'corrupt id' },
        ],
      },
    })
    const { app } = await setup()
    await app.refreshAuthProfile()
    await flush()
    expect(app.userPlaylists).toEqual([
      { listid: 11, name: '我的歌单', pic: 'c.jpg', count: 0, listCreateUserid: 1001, isDefaultLike: false },
      { listid: 12, name: '我喜欢', pic: '', count: 3, listCreateGid: 'g1', isDefaultLike: true },
    ])
    const text = await app.favoriteTrackToDefault(sampleTrack('h'))
    expect(text).toBe('已收藏《歌曲 h》至「我喜欢」')
    expect(stub.callsOf('favorite_song')[0].args).toEqual({ listid: 12, track: sampleTrack('h') })
  })

  it('fails when the account has no list at all', async () => {
    stub.handlers.get_auth_profile = () => loggedIn
    stub.handlers.get_user_playlists = () => ({ data: { info: [] } })
    const { app } = await setup()
    await app.refreshAuthProfile()
    await expect(app.favoriteTrackToDefault(sampleTrack('h'))).rejects.toBe(
      '暂无可用云歌单，请先在歌单页新建一个歌单',
    )
  })

  it.each([
    [{ data: { is_vip: 1 } }, true],
    [{ data: { is_vip: 0, vip_type: 3 } }, false], // is_vip present wins
    [{ data: { vip_type: '2' } }, true],
    [{ data: { busi_vip: [{ is_vip: 0 }, { is_vip: 1 }] } }, true],
    [{ data: { busi_vip: [{ is_vip: '1' }] } }, false],
    [{}, false],
  ])('VIP from %j is %s', async (reply, active) => {
    stub.handlers.get_auth_profile = () => loggedIn
    stub.handlers.get_vip_detail = () => reply
    const { app } = await setup()
    await app.refreshAuthProfile()
    expect(await app.checkVipStatus()).toBe(active)
    expect(app.vipActive).toBe(active)
  })

  it('logged out: no VIP call and the lists are emptied', async () => {
    stub.handlers.get_auth_profile = () => ({ is_logged_in: false, userid: '', nickname: '未登录', pic: '' })
    const { app } = await setup()
    app.vipActive = true
    await app.refreshAuthProfile()
    expect(app.vipActive).toBe(false)
    expect(await app.checkVipStatus()).toBe(false)
    expect(stub.calls.map((c) => c.cmd)).toEqual(['get_auth_profile'])
  })
})
