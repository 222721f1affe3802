// The page against the host's command table, which the host's build writes as JSON: every call the
// page makes must use a registered name and only that command's camelCase argument keys.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative, resolve } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import App from '../src/App.vue'
import { commands, type Commands, type Track } from '../src/host'
import { callProblems, CONTRACT, resultProblems } from './support/host-contract.mjs'
import { $, mount, press, typeInto, type Mounted } from './support/mount'
import {
  flush,
  installStubHost,
  removeStubHost,
  sampleTrack,
  setVisibility,
  snapshotWith,
  type HostCall,
  type StubHost,
} from './support/stub-host'

const UI_DIR = resolve(__dirname, '..')
const NEVER_CALLED = 'get_storage_dir'

let table: Map<string, string[]> | null = null

function commandTable(): Map<string, string[]> {
  if (table) return table
  const path = process.env.MELVO_COMMAND_TABLE || resolve(UI_DIR, '../build/command_table.json')
  if (!existsSync(path)) {
    throw new Error(
      `command table not found at ${path}: build the host (its build writes ` +
        `build/command_table.json) or set MELVO_COMMAND_TABLE to the file`,
    )
  }
  const parsed = JSON.parse(readFileSync(path, 'utf8')) as { commands?: unknown }
  if (!Array.isArray(parsed.commands)) throw new Error(`${path}: no "commands" list`)
  const map = new Map<string, string[]>()
  for (const entry of parsed.commands as Array<{ name?: unknown; args?: unknown }>) {
    if (typeof entry?.name !== 'string' || !Array.isArray(entry.args)) {
      throw new Error(`${path}: malformed entry ${JSON.stringify(entry)}`)
    }
    map.set(entry.name, entry.args.map(String))
  }
  table = map
  return map
}

/** Problems with one call: outside the host's table, or outside the page's contract. */
function contractProblems(call: HostCall, exactKeys: boolean): string[] {
  if (call.cmd !== NEVER_CALLED && !commandTable().has(call.cmd)) return [`unknown command ${JSON.stringify(call.cmd)}`]
  return callProblems(call, { exactKeys })
}

let stub: StubHost

/** Lets the page start, then offers a step (timers, replies, render) and a click followed by one. */
async function driver(el: HTMLElement) {
  await vi.advanceTimersByTimeAsync(1200)
  const step = async () => {
    await vi.advanceTimersByTimeAsync(10)
    await flush()
    await nextTick()
  }
  const click = async (selector: string) => {
    $(el, selector).click()
    await step()
  }
  return { el, step, click }
}

beforeEach(() => {
  setVisibility('visible')
  stub = installStubHost()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => removeStubHost())

describe('command table', () => {
  it('lists the 59 registered commands', () => {
    const names = [...commandTable().keys()]
    expect(names).toHaveLength(59)
    expect(names).toContain(NEVER_CALLED)
  })
})

describe('the contract', () => {
  it('names the commands of the host\'s table, each with the keys the host reads', () => {
    const table = commandTable()
    const page = Object.entries(CONTRACT.commands).map(([name, keys]) => [name, Object.keys(keys).sort()])
    const host = [...table].filter(([name]) => name !== NEVER_CALLED).map(([name, keys]) => [name, [...keys].sort()])
    expect(page).toHaveLength(58)
    expect(Object.fromEntries(page)).toEqual(Object.fromEntries(host))
  })

  it('catches a wrong key, a wrong value type and the data-folder query', () => {
    const track = { hash: 'h', name: 'n', singer: 's', duration: 1 }
    const cases: Array<[HostCall, string[]]> = [
      [{ cmd: 'seek', args: { positionMs: 1000 } }, []],
      [{ cmd: 'seek', args: { positionMs: 1.5 } }, ['seek.positionMs: 1.5 is not a whole number from 0']],
      [{ cmd: 'seek', args: { position_ms: 1 } }, ['seek: key "position_ms" is not one of ["positionMs"]']],
      [{ cmd: 'set_volume', args: { volume: 1.2 } }, ['set_volume.volume: 1.2 is not a number from 0 to 1']],
      [{ cmd: 'set_audio_device', args: { deviceId: null } }, []],
      [{ cmd: 'set_audio_device', args: { deviceId: 7 } }, ['set_audio_device.deviceId: 7 is not a text']],
      [{ cmd: 'set_quality', args: { quality: 320 } }, ['set_quality.quality: 320 is not one of ["128","320","flac"]']],
      [{ cmd: 'get_top_playlists', args: { page: 1, pagesize: 31 } }, ['get_top_playlists.pagesize: 31 is above 30']],
      [{ cmd: 'set_queue', args: { tracks: [track], startIndex: 0 } }, []],
      [
        { cmd: 'set_queue', args: { tracks: [{ ...track, album_audio_id: '12' }], startIndex: 0 } },
        ['set_queue.tracks[0].album_audio_id: "12" is not a whole number'],
      ],
      [{ cmd: 'play_song', args: { track: { hash: 'h', name: 'n', singer: 's' } } }, ['play_song.track: duration is missing']],
      [{ cmd: 'update_shortcuts', args: { config: { next: 'x' } } }, expect.arrayContaining(['update_shortcuts.config: play_pause is missing']) as unknown as string[]],
      [{ cmd: NEVER_CALLED, args: {} }, [`${NEVER_CALLED} must never be called by the page`]],
    ]
    for (const [call, problems] of cases) expect(contractProblems(call, false), call.cmd).toEqual(problems)
  })

  it('catches a host-built result without a field the page reads, or with another type', () => {
    const snapshot = {
      current_track: null, is_playing: false, is_buffering: false, position_ms: 0, duration_ms: 0,
      volume: null, mode: 'loop', quality: '320', fade_enabled: true, queue_count: 0, current_index: null,
    }
    const { is_buffering: _, ...withoutBuffering } = snapshot
    const cases: Array<[string, unknown, string[]]> = [
      ['get_snapshot', snapshot, []],
      ['get_snapshot', withoutBuffering, ['get_snapshot result: is_buffering is missing']],
      ['get_snapshot', { ...snapshot, position_ms: '0' }, ['get_snapshot result.position_ms: "0" is not a whole number from 0']],
      ['update_shortcuts', { conflicts: ['Ctrl+Foo (格式无效)'] }, []],
      ['update_shortcuts', { conflicts: 'Ctrl+Foo' }, ['update_shortcuts result.conflicts: "Ctrl+Foo" is not a list']],
      ['list_audio_devices', [{ id: 'a', name: 'b' }], ['list_audio_devices result[0]: is_default is missing']],
      ['pick_storage_folder', null, []],
      ['set_storage_dir', null, ['set_storage_dir result: null is not a text']],
      ['get_rankings', 'anything', []], // a service reply the host passes through
    ]
    for (const [cmd, value, problems] of cases) expect(resultProblems(cmd, value), cmd).toEqual(problems)
  })
})

describe('host functions', () => {
  const track = sampleTrack('abc') as Track
  const shortcuts = {
    play_pause: 'Ctrl+Alt+Space', next: 'Ctrl+Alt+Right', prev: 'Ctrl+Alt+Left',
    vol_up: 'Ctrl+Alt+Up', vol_down: 'Ctrl+Alt+Down', toggle_window: 'Ctrl+Alt+M',
  }
  // One sample call of every function of the door.
  const samples: { [K in keyof Commands]: () => Promise<unknown> } = {
    getSnapshot: () => commands.getSnapshot(),
    play: () => commands.play(),
    pause: () => commands.pause(),
    nextTrack: () => commands.nextTrack(),
    previousTrack: () => commands.previousTrack(),
    seek: () => commands.seek(1000),
    setVolume: () => commands.setVolume(0.5),
    setMode: () => commands.setMode('shuffle'),
    setQuality: () => commands.setQuality('flac'),
    setFadeEnabled: () => commands.setFadeEnabled(true),
    playSong: () => commands.playSong(track),
    playQueueIndex: () => commands.playQueueIndex(1),
    setQueue: () => commands.setQueue([track], 0),
    insertNextQueue: () => commands.insertNextQueue(track),
    removeFromQueue: () => commands.removeFromQueue(0),
    moveQueueItem: () => commands.moveQueueItem(0, 1),
    clearQueue: () => commands.clearQueue(),
    getQueue: () => commands.getQueue(),
    listAudioDevices: () => commands.listAudioDevices(),
    setAudioDevice: () => commands.setAudioDevice(null),
    search: () => commands.search('k', 1, 20, 'song'),
    searchSuggest: () => commands.searchSuggest('k'),
    getLyric: () => commands.getLyric({ hash: 'h', durationMs: 1, keyword: 'k', albumAudioId: null }),
    getDailyRecommend: () => commands.getDailyRecommend(),
    getTopPlaylists: () => commands.getTopPlaylists(1, 30),
    getPlaylistDetail: () => commands.getPlaylistDetail('1', 1, 20),
    getPersonalFm: () => commands.getPersonalFm(),
    getArtistSongs: () => commands.getArtistSongs('1', 1, 20),
    getAlbumSongs: () => commands.getAlbumSongs('1', 1, 20),
    getRankings: () => commands.getRankings(),
    getRankingSongs: () => commands.getRankingSongs('1', 1, 100),
    getAuthProfile: () => commands.getAuthProfile(),
    getQrKey: () => commands.getQrKey(),
    checkQrStatus: () => commands.checkQrStatus('q'),
    sendSmsCode: () => commands.sendSmsCode('13800000000'),
    loginCellphone: () => commands.loginCellphone('13800000000', '1234'),
    loginPassword: () => commands.loginPassword('u', 'p'),
    logout: () => commands.logout(),
    claimVip: () => commands.claimVip(),
    getVipDetail: () => commands.getVipDetail(),
    getUserPlaylists: () => commands.getUserPlaylists(1, 50),
    getUserPlaylistTracks: () => commands.getUserPlaylistTracks(1, 1, 300),
    favoriteSong: () => commands.favoriteSong(1, track),
    removePlaylistSong: () => commands.removePlaylistSong(1, 2),
    createOrCollectPlaylist: () =>
      commands.createOrCollectPlaylist({
        name: 'n', listType: 0, listCreateUserid: null, listCreateListid: null, listCreateGid: null,
      }),
    deletePlaylist: () => commands.deletePlaylist(1),
    getHistory: () => commands.getHistory(200),
    clearHistory: () => commands.clearHistory(),
    pickStorageFolder: () => commands.pickStorageFolder(),
    setStorageDir: () => commands.setStorageDir('/tmp/x'),
    openStorageFolder: () => commands.openStorageFolder(),
    backupDatabaseNow: () => commands.backupDatabaseNow(),
    setTheme: () => commands.setTheme('system', true),
    getAppSettings: () => commands.getAppSettings(),
    setCloseBehavior: () => commands.setCloseBehavior('tray'),
    closeMainWindow: () => commands.closeMainWindow(),
    openLogFolder: () => commands.openLogFolder(),
    updateShortcuts: () => commands.updateShortcuts(shortcuts),
  }

  it('each sends a registered command with exactly its keys', async () => {
    for (const run of Object.values(samples)) await run()
    expect(stub.calls).toHaveLength(Object.keys(commands).length)
    expect(stub.calls.flatMap((c) => contractProblems(c, true))).toEqual([])
  })

  it('together cover every registered command but the data-folder query', async () => {
    for (const run of Object.values(samples)) await run()
    const sent = new Set(stub.calls.map((c) => c.cmd))
    const expected = [...commandTable().keys()].filter((n) => n !== NEVER_CALLED)
    expect([...sent].sort()).toEqual(expected.sort())
  })

  it('pass the host message through as a plain string', async () => {
    stub.handlers.seek = () => Promise.reject(new Error('invalid args `positionMs`'))
    await expect(commands.seek(1)).rejects.toBe('invalid args `positionMs`')
    stub.handlers.play = () => Promise.reject('Command play not found')
    await expect(commands.play()).rejects.toBe('Command play not found')
    removeStubHost()
    await expect(commands.play()).rejects.toBeTypeOf('string')
  })
})

describe('the running page', () => {
  let mounted: Mounted | null = null
  afterEach(() => {
    mounted?.unmount()
    mounted = null
    vi.useRealTimers()
  })

  it('makes only calls that fit the table while the user goes through the frame', async () => {
    vi.useFakeTimers()
    const track = sampleTrack('cafe')
    stub.handlers.get_app_settings = () => ({ theme: 'system' })
    stub.handlers.get_auth_profile = () => ({ is_logged_in: true, userid: '7', nickname: '听众', pic: '' })
    stub.handlers.get_vip_detail = () => ({ data: { is_vip: 1 } })
    stub.handlers.get_user_playlists = () => ({ data: { info: [{ listid: 3, name: '我喜欢' }] } })
    stub.handlers.get_snapshot = () => snapshotWith(track, { position_ms: 61_999 })
    stub.handlers.get_lyric = () => '[00:01.00]一'
    stub.handlers.search_suggest = () => ({ data: [{ RecordDatas: [{ HintInfo: '晴天' }] }] })
    stub.handlers.get_queue = () => [track]

    mounted = mount(App)
    const el = mounted.el
    await vi.advanceTimersByTimeAsync(1200)
    const click = async (selector: string) => {
      $(el, selector).click()
      await vi.advanceTimersByTimeAsync(10)
    }
    const choose = async (title: string, value: string) => {
      await click(`button[title="${title}"]`)
      $(document.body, `.fluent-select-menu [data-value="${value}"]`).click()
      await vi.advanceTimersByTimeAsync(10)
    }

    await click('[data-tab="daily"]')
    const input = $(el, '.search-input') as HTMLInputElement
    await typeInto(input, '晴')
    await vi.advanceTimersByTimeAsync(400)
    await press(input, 'ArrowDown')
    await press(input, 'Enter')
    await press(input, 'Escape')
    for (const title of ['播放', '暂停', '上一首', '下一首', '静音', '打开/收起播放队列', '收藏这首歌到默认歌单', '应用设置', '切换深色模式', '切换浅色模式', '每日免费签到领取概念版畅听 VIP', '关闭隐藏到系统托盘']) {
      const button = el.querySelector<HTMLElement>(`button[title="${title}"]`)
      button?.click()
      await vi.advanceTimersByTimeAsync(10)
    }
    await click('.cover-box')
    await choose('选择播放模式', 'shuffle')
    await choose('选择播放音质', 'flac')
    const slider = $(el, '.volume-slider') as HTMLInputElement
    slider.value = '0.4'
    slider.dispatchEvent(new Event('input'))
    $(el, '.player-bar').dispatchEvent(new WheelEvent('wheel', { deltaY: -1, cancelable: true }))
    $(el, '.progress-track').click()
    await vi.advanceTimersByTimeAsync(1000)
    await flush()
    await nextTick()

    const seen = new Set(stub.calls.map((c) => c.cmd))
    // What the frame itself reaches; the views add the rest as they are filled in.
    expect([...seen].sort()).toEqual(
      expect.arrayContaining([
        'claim_vip', 'close_main_window', 'favorite_song', 'get_app_settings', 'get_auth_profile',
        'get_lyric', 'get_queue', 'get_snapshot', 'get_user_playlists', 'get_vip_detail',
        'next_track', 'pause', 'previous_track', 'search_suggest', 'seek', 'set_mode',
        'set_quality', 'set_theme', 'set_volume',
      ]),
    )
    expect(stub.calls.flatMap((c) => contractProblems(c, false))).toEqual([])
  })
})

describe('the views', () => {
  let mounted: Mounted | null = null
  afterEach(() => {
    mounted?.unmount()
    mounted = null
    vi.useRealTimers()
  })

  it('each view, shown from the rail and worked through, makes only calls that fit the contract', async () => {
    vi.useFakeTimers()
    stub.handlers.list_audio_devices = () => [{ id: 'hw:0', name: '内置音频', is_default: true }]
    stub.handlers.get_app_settings = () => ({ theme: 'light', storage_dir: '/data', selected_device_id: 'hw:0' })
    stub.handlers.pick_storage_folder = () => '/data/elsewhere'
    stub.handlers.set_storage_dir = (a) => a.newDir
    stub.handlers.update_shortcuts = () => ({ conflicts: [] })
    mounted = mount(App)
    const { el, step, click } = await driver(mounted.el)
    const choose = async (setting: string, value: string) => {
      await click(`[data-setting="${setting}"]`)
      $(document.body, `.fluent-select-menu [data-value="${value}"]`).click()
      await step()
    }

    for (const tab of ['discover', 'daily', 'rankings', 'library', 'history']) await click(`.navigation-rail [data-tab="${tab}"]`)

    await click('button[title="应用设置"]')
    await choose('theme', 'dark')
    await choose('close-behavior', 'exit')
    await click('[data-action="change-dir"]')
    await click('[data-action="open-storage"]')
    await click('[data-action="backup"]')
    await click('[data-action="open-log"]')
    await choose('device', '')
    await choose('device', 'hw:0')
    await click('[data-action="refresh-devices"]')
    await choose('quality', '128')
    await click('[data-setting="fade"]')
    await typeInto($(el, 'input[name="vol_up"]') as HTMLInputElement, 'Ctrl+Shift+Up')
    await click('[data-action="save-hotkeys"]')

    const seen = new Set(stub.calls.map((c) => c.cmd))
    expect([...seen]).toEqual(
      expect.arrayContaining([
        'list_audio_devices', 'set_audio_device', 'get_app_settings', 'set_theme', 'set_close_behavior',
        'pick_storage_folder', 'set_storage_dir', 'open_storage_folder', 'backup_database_now',
        'open_log_folder', 'set_quality', 'set_fade_enabled', 'update_shortcuts',
      ]),
    )
    expect(stub.calls.flatMap((c) => contractProblems(c, true))).toEqual([])
  })
})

describe('the overlays', () => {
  let mounted: Mounted | null = null
  afterEach(() => {
    mounted?.unmount()
    mounted = null
    vi.useRealTimers()
  })

  it('the dialog, the lyric overlay and the queue drawer make only calls that fit the table', async () => {
    vi.useFakeTimers()
    const queue = [sampleTrack('a1'), sampleTrack('b2'), sampleTrack('c3')]
    let signedIn = true
    stub.handlers.get_auth_profile = () =>
      signedIn ? { is_logged_in: true, userid: '7', nickname: '听众', pic: '' } : { is_logged_in: false }
    stub.handlers.get_snapshot = () => snapshotWith(queue[1], { queue_count: 3, current_index: 1 })
    stub.handlers.get_lyric = () => '[00:00.50]一\n[00:01.00]二'
    stub.handlers.get_queue = () => queue
    stub.handlers.get_qr_key = () => ({ data: { qrcode: 'k' } })
    stub.handlers.send_sms_code = () => ({ status: 1 })

    mounted = mount(App)
    const { el, step, click } = await driver(mounted.el)
    const type = async (name: string, value: string) => {
      const input = $(el, `input[name="${name}"]`) as HTMLInputElement
      input.value = value
      input.dispatchEvent(new Event('input'))
      await step()
    }

    await click('.cover-box')
    await click('.lyric-line')
    await click('button[title="收起歌词"]')
    await click('button[title="打开/收起播放队列"]')
    await click('.queue-row[data-index="1"] .queue-row-text')
    await click('.queue-row[data-index="1"] button[title="上移"]')
    await click('.queue-row[data-index="1"] button[title="下移"]')
    await click('.queue-row[data-index="2"] button[title="从队列移除"]')
    await click('.queue-clear')
    await click('.queue-veil')

    await click('.account-pill')
    stub.handlers.logout = () => ((signedIn = false), null)
    await click('.logout-btn')
    await vi.advanceTimersByTimeAsync(2000)
    await click('[data-login-tab="sms"]')
    await type('mobile', '13800138000')
    await click('.send-btn')
    await type('code', '1234')
    await click('.submit-btn')
    await click('[data-login-tab="pwd"]')
    await type('account', 'user')
    await type('password', 'pw')
    await click('.submit-btn')
    await flush()

    const seen = new Set(stub.calls.map((c) => c.cmd))
    expect([...seen]).toEqual(
      expect.arrayContaining([
        'get_lyric', 'seek', 'get_queue', 'play_queue_index', 'move_queue_item', 'remove_from_queue',
        'clear_queue', 'logout', 'get_qr_key', 'check_qr_status', 'send_sms_code', 'login_cellphone',
        'login_password',
      ]),
    )
    expect(stub.calls.flatMap((c) => contractProblems(c, true))).toEqual([])
  })
})

describe('source', () => {
  const srcDir = join(UI_DIR, 'src')
  const files = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const full = join(dir, name)
      return statSync(full).isDirectory() ? files(full) : [full]
    })
  const sources = files(srcDir).map((path) => ({
    path: relative(srcDir, path).split('\\').join('/'),
    text: readFileSync(path, 'utf8'),
  }))

  it('only host.ts reaches the bridge or calls commands by name', () => {
    const leaks = sources
      .filter((f) => f.path !== 'host.ts')
      .filter(
        (f) =>
          f.text.includes('__MELVO_HOST__') ||
          /import\s*\{[^}]*\b(invoke|listen)\b[^}]*\}\s*from\s*['"][./]*host['"]/.test(f.text),
      )
      .map((f) => f.path)
    expect(leaks).toEqual([])
  })

  it('never names the data-folder query and never renders text as HTML', () => {
    const offenders = sources
      .filter((f) => f.text.includes(NEVER_CALLED) || /v-html|innerHTML|outerHTML|insertAdjacentHTML/.test(f.text))
      .map((f) => f.path)
    expect(offenders).toEqual([])
  })
})
