// The settings view against a stub host: what it reads once, what each control sends, and what
// the user sees when the host refuses.
import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import App from '../../src/App.vue'
import SettingsView from '../../src/views/SettingsView.vue'
import { usePlayerStore } from '../../src/stores/player'
import { componentTests } from '../support/component-tests'
import { $, typeInto } from '../support/mount'
import { deferred, flush, snapshotWith, stubColorScheme } from '../support/stub-host'

const DEFAULT_KEYS = [
  'Ctrl+Alt+Space', 'Ctrl+Alt+Right', 'Ctrl+Alt+Left', 'Ctrl+Alt+Up', 'Ctrl+Alt+Down', 'Ctrl+Alt+M',
]
const DEVICES = [
  { id: 'alsa_output.usb', name: 'USB 耳机', is_default: false },
  { id: 'alsa_output.pci', name: '内置音频', is_default: true },
]

const { stub, mount } = componentTests(() => ({
  list_audio_devices: () => DEVICES,
  get_app_settings: () => ({
    theme: 'light',
    close_behavior: 'exit',
    selected_device_id: 'alsa_output.usb',
    storage_dir: '/home/u/.local/share/Melvo',
  }),
}))

async function settle() {
  await flush()
  await nextTick()
}

async function open() {
  const { el } = mount(SettingsView)
  await settle()
  return { el, player: usePlayerStore() }
}

async function click(el: ParentNode, selector: string) {
  $(el, selector).click()
  await settle()
}

/** Opens a page-drawn selector and picks the option with that value. */
async function choose(el: ParentNode, setting: string, value: string) {
  await click(el, `[data-setting="${setting}"]`)
  await click(document.body, `.fluent-select-menu [data-value="${value}"]`)
}

async function optionsOf(el: ParentNode, setting: string) {
  await click(el, `[data-setting="${setting}"]`)
  const labels = [...document.querySelectorAll('.fluent-select-menu .fluent-select-option')].map(
    (o) => o.textContent!.trim(),
  )
  await click(el, `[data-setting="${setting}"]`) // closes it again
  return labels
}

const hotkeyValues = (el: ParentNode) =>
  [...el.querySelectorAll<HTMLInputElement>('.hotkey-field input')].map((i) => i.value)

describe('SettingsView reading', () => {
  it('reads devices and settings once, at once and side by side', async () => {
    const settings = deferred()
    stub.handlers.get_app_settings = () => settings.promise
    const { el } = mount(SettingsView)
    // Both asked before either answered.
    expect(stub.calls.map((c) => c.cmd).sort()).toEqual(['get_app_settings', 'list_audio_devices'])
    settings.resolve({ close_behavior: 'exit', selected_device_id: 'alsa_output.usb', storage_dir: '/data' })
    await settle()
    expect($(el, '[data-setting="close-behavior"]').textContent!.trim()).toBe('直接退出澄籁程序')
    expect($(el, '[data-setting="device"]').textContent!.trim()).toBe('USB 耳机')
    const path = $(el, '.storage-path') as HTMLInputElement
    expect([path.value, path.title]).toEqual(['/data', '/data'])
    expect(await optionsOf(el, 'device')).toEqual(['跟随系统默认设备', 'USB 耳机', '内置音频 (默认)'])
    expect(stub.calls).toHaveLength(2)
  })

  it('a reply without shortcuts keeps the six defaults; a partial one overwrites only its own', async () => {
    const { el } = await open()
    expect(hotkeyValues(el)).toEqual(DEFAULT_KEYS)

    stub.handlers.get_app_settings = () => ({ shortcuts: { next: 'Ctrl+Shift+N', vol_up: 7 } })
    const again = mount(SettingsView)
    await settle()
    expect(hotkeyValues(again.el)).toEqual([
      'Ctrl+Alt+Space', 'Ctrl+Shift+N', 'Ctrl+Alt+Left', 'Ctrl+Alt+Up', 'Ctrl+Alt+Down', 'Ctrl+Alt+M',
    ])
  })

  it('failed reads are only logged and leave the first values', async () => {
    stub.handlers.list_audio_devices = () => Promise.reject('查询设备列表失败: 无设备')
    stub.handlers.get_app_settings = () => Promise.reject('未实现的命令: get_app_settings')
    const { el } = await open()
    expect(vi.mocked(console.warn).mock.calls.map((c) => c[0]).sort()).toEqual([
      '获取音频设备失败:', '读取设置项失败:',
    ])
    expect($(el, '[data-setting="close-behavior"]').textContent!.trim()).toContain('隐藏到系统托盘')
    expect($(el, '[data-setting="device"]').textContent!.trim()).toBe('跟随系统默认设备')
    expect(hotkeyValues(el)).toEqual(DEFAULT_KEYS)
    expect(el.querySelector('.fluent-toast')).toBeNull()
  })
})

describe('SettingsView actions', () => {
  it('a cancelled folder pick makes no further call and shows no toast', async () => {
    const { el, player } = await open()
    stub.calls.length = 0
    stub.handlers.pick_storage_folder = () => null
    await click(el, '[data-action="change-dir"]')
    expect(stub.calls.map((c) => c.cmd)).toEqual(['pick_storage_folder'])
    expect(player.toastMessage).toBe('')
    expect(($(el, '.storage-path') as HTMLInputElement).value).toBe('/home/u/.local/share/Melvo')
  })

  it('a chosen folder is set and the returned path shown; either failure is toasted', async () => {
    const { el, player } = await open()
    stub.handlers.pick_storage_folder = () => '/mnt/music '
    stub.handlers.set_storage_dir = () => '/mnt/music'
    await click(el, '[data-action="change-dir"]')
    expect(stub.callsOf('set_storage_dir').map((c) => c.args)).toEqual([{ newDir: '/mnt/music ' }])
    expect(($(el, '.storage-path') as HTMLInputElement).value).toBe('/mnt/music')
    expect(player.toastMessage).toBe('缓存目录已更新并迁移数据，重启澄籁后完全生效')

    for (const [cmd, text] of [
      ['set_storage_dir', '创建目标缓存目录失败: 权限不够'],
      ['pick_storage_folder', '打开文件夹选择器失败: 已中止'],
    ]) {
      stub.handlers[cmd] = () => Promise.reject(text)
      await click(el, '[data-action="change-dir"]')
      expect(player.toastMessage).toBe('更改缓存目录失败：' + text)
      expect(($(el, '.storage-path') as HTMLInputElement).value).toBe('/mnt/music')
    }
  })

  it('backup toasts its outcome; the folder buttons show nothing', async () => {
    const { el, player } = await open()
    stub.handlers.backup_database_now = () => '/data/melvo.db.bak'
    await click(el, '[data-action="backup"]')
    expect(player.toastMessage).toBe('配置与歌单数据库已成功备份 (.bak)')
    stub.handlers.backup_database_now = () => Promise.reject('数据库文件尚未生成')
    await click(el, '[data-action="backup"]')
    expect(player.toastMessage).toBe('备份失败：数据库文件尚未生成')

    player.toastMessage = ''
    stub.handlers.open_storage_folder = () => Promise.reject('x')
    stub.handlers.open_log_folder = () => Promise.reject('y')
    await click(el, '[data-action="open-storage"]')
    await click(el, '[data-action="open-log"]')
    expect(stub.callsOf('open_storage_folder')).toHaveLength(1)
    expect(stub.callsOf('open_log_folder')).toHaveLength(1)
    expect(player.toastMessage).toBe('')
  })

  it('close behaviour: each choice is sent and toasted; a refusal shows nothing', async () => {
    const { el, player } = await open()
    await choose(el, 'close-behavior', 'tray')
    expect(stub.callsOf('set_close_behavior').map((c) => c.args)).toEqual([{ behavior: 'tray' }])
    expect(player.toastMessage).toBe('已设为关闭按钮隐藏到系统托盘')
    await choose(el, 'close-behavior', 'exit')
    expect(player.toastMessage).toBe('已设为关闭按钮直接退出程序')

    player.toastMessage = ''
    stub.handlers.set_close_behavior = () => Promise.reject('写入配置失败: disk I/O error')
    await choose(el, 'close-behavior', 'tray')
    expect(player.toastMessage).toBe('')
    // The selector keeps what the user chose.
    expect($(el, '[data-setting="close-behavior"]').textContent!.trim()).toContain('隐藏到系统托盘')
  })

  it('the system default sends deviceId null; a device its id; a refusal is only logged', async () => {
    const { el, player } = await open()
    await choose(el, 'device', '')
    await choose(el, 'device', 'alsa_output.pci')
    expect(stub.callsOf('set_audio_device').map((c) => c.args)).toEqual([
      { deviceId: null },
      { deviceId: 'alsa_output.pci' },
    ])
    expect(player.toastMessage).toBe('音频输出设备已切换')

    player.toastMessage = ''
    stub.handlers.set_audio_device = () => Promise.reject('绑定音频设备失败: busy')
    await choose(el, 'device', 'alsa_output.usb')
    expect(player.toastMessage).toBe('')
    expect(vi.mocked(console.warn)).toHaveBeenCalledWith('切换音频设备失败:', '绑定音频设备失败: busy')
    expect($(el, '[data-setting="device"]').textContent!.trim()).toBe('USB 耳机')
  })

  it('refresh reads the devices again', async () => {
    const { el } = await open()
    stub.handlers.list_audio_devices = () => [{ id: 'hdmi', name: 'HDMI', is_default: true }]
    await click(el, '[data-action="refresh-devices"]')
    expect(stub.callsOf('list_audio_devices')).toHaveLength(2)
    expect(await optionsOf(el, 'device')).toEqual(['跟随系统默认设备', 'HDMI (默认)'])
  })

  it('quality and fading go through the player and show its values', async () => {
    const { el, player } = await open()
    player.snapshot = snapshotWith(null, { quality: '128', fade_enabled: false })
    await nextTick()
    expect($(el, '[data-setting="quality"]').textContent!.trim()).toBe('标准音质 (128K · 省流)')
    expect(($(el, '[data-setting="fade"]') as HTMLInputElement).checked).toBe(false)

    await choose(el, 'quality', 'flac')
    expect(stub.callsOf('set_quality').map((c) => c.args)).toEqual([{ quality: 'flac' }])
    expect(player.toastMessage).toBe('首选音质已切换为 无损 FLAC')

    const fade = $(el, '[data-setting="fade"]') as HTMLInputElement
    fade.click()
    await settle()
    expect(stub.callsOf('set_fade_enabled').map((c) => c.args)).toEqual([{ enabled: true }])

    stub.handlers.set_quality = () => Promise.reject('音质参数无效')
    await choose(el, 'quality', '320')
    expect(player.toastMessage).toBe('音质参数无效')
  })
})

describe('SettingsView hot-keys', () => {
  it('sends the six texts as typed; refusals show the conflict text and no toast', async () => {
    const { el, player } = await open()
    await typeInto($(el, 'input[name="next"]') as HTMLInputElement, 'Ctrl+Alt+Space')
    await typeInto($(el, 'input[name="toggle_window"]') as HTMLInputElement, '  Ctrl+Foo ')
    stub.handlers.update_shortcuts = () => ({ conflicts: ['Ctrl+Alt+Space', 'Ctrl+Foo (格式无效)'] })
    await click(el, '[data-action="save-hotkeys"]')
    expect(stub.callsOf('update_shortcuts').map((c) => c.args)).toEqual([
      {
        config: {
          play_pause: 'Ctrl+Alt+Space', next: 'Ctrl+Alt+Space', prev: 'Ctrl+Alt+Left',
          vol_up: 'Ctrl+Alt+Up', vol_down: 'Ctrl+Alt+Down', toggle_window: '  Ctrl+Foo ',
        },
      },
    ])
    expect($(el, '.hotkey-conflict').textContent).toBe('冲突或无效热键：Ctrl+Alt+Space, Ctrl+Foo (格式无效)')
    expect(player.toastMessage).toBe('')
    // The fields keep what the user typed.
    expect(hotkeyValues(el)[5]).toBe('  Ctrl+Foo ')
  })

  it('a failed call puts its text in the conflict place; a clean save clears it and toasts', async () => {
    const { el, player } = await open()
    stub.handlers.update_shortcuts = () => Promise.reject('未实现的命令: update_shortcuts')
    await click(el, '[data-action="save-hotkeys"]')
    expect($(el, '.hotkey-conflict').textContent).toBe('未实现的命令: update_shortcuts')
    expect(player.toastMessage).toBe('')

    stub.handlers.update_shortcuts = () => ({ conflicts: [] })
    await click(el, '[data-action="save-hotkeys"]')
    expect(el.querySelector('.hotkey-conflict')).toBeNull()
    expect(player.toastMessage).toBe('全局快捷键已更新生效')
  })
})

describe('SettingsView theme', () => {
  it('follows the title bar button and offers "follow the system" only while it is stored', async () => {
    stubColorScheme(true)
    stub.handlers.get_app_settings = () => ({ theme: 'system' })
    const { el } = mount(App)
    await vi.advanceTimersByTimeAsync(50)
    await settle()
    await click(el, 'button[title="应用设置"]')
    const shown = () => $(el, '[data-setting="theme"]').textContent!.trim()
    expect(shown()).toBe('跟随系统深浅色')
    expect(await optionsOf(el, 'theme')).toEqual([
      '浅色模式（默认 · 半透明窗口）', '深色模式（半透明窗口）', '跟随系统深浅色',
    ])

    // The system is dark, so the title bar's button goes to light, explicitly.
    await click(el, 'button[title="切换浅色模式"]')
    expect(shown()).toBe('浅色模式（默认 · 半透明窗口）')
    expect(await optionsOf(el, 'theme')).toEqual(['浅色模式（默认 · 半透明窗口）', '深色模式（半透明窗口）'])
    await click(el, 'button[title="切换深色模式"]')
    expect(shown()).toBe('深色模式（半透明窗口）')

    // A choice here is the same preference change, told to the host.
    await choose(el, 'theme', 'light')
    expect($(el, '.app-layout').dataset.theme).toBe('light')
    expect(stub.callsOf('set_theme').map((c) => c.args).at(-1)).toEqual({ theme: 'light', resolvedDark: false })
  })
})
