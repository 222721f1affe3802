// The settings view in a real browser, in both looks: its four cards laid out as the page draws
// them, a hot-key save the host refuses, and the device list drawn by the page.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { calls, finishTransitions, saveShot, startHarness, waitInPage } from './harness.mjs'

let harness

before(async () => {
  harness = await startHarness()
})

after(async () => {
  await harness?.close()
})

const SETTINGS = {
  close_behavior: 'tray',
  selected_device_id: '',
  storage_dir: '/home/listener/.local/share/Melvo',
  shortcuts: {
    play_pause: 'Ctrl+Alt+Space',
    next: 'Ctrl+Alt+Right',
    prev: 'Ctrl+Alt+Left',
    vol_up: 'Ctrl+Alt+Up',
    vol_down: 'Ctrl+Alt+Down',
    toggle_window: 'Ctrl+Alt+M',
  },
}
const DEVICES = [
  { id: 'alsa_output.pci-0000_00_1f.3.analog-stereo', name: '内置音频 模拟立体声', is_default: true },
  { id: 'alsa_output.usb-headset', name: 'USB 耳机', is_default: false },
]

for (const theme of ['light', 'dark']) {
  test(`the settings view in the ${theme} look`, { timeout: 60_000 }, async () => {
    const { page, problems } = await harness.openPage({
      settings: { ...SETTINGS, theme },
      // Tall enough for all four cards in one picture.
      viewport: { width: 1020, height: 1160 },
      handlers: {
        list_audio_devices: () => DEVICES,
        update_shortcuts: ({ config }) => ({
          conflicts: config.next === config.play_pause ? [config.next] : [],
        }),
      },
    })
    try {
      await page.locator('button[title="应用设置"]').click()
      const view = page.locator('[data-tab="settings"]')
      await view.locator('.storage-path').waitFor()
      await waitInPage(page, () => document.querySelector('.storage-path')?.value !== '')

      await view.locator('input[name="next"]').fill('Ctrl+Alt+Space')
      await view.locator('[data-action="save-hotkeys"]').click()
      await view.locator('.hotkey-conflict', { hasText: '冲突或无效热键：Ctrl+Alt+Space' }).waitFor()
      assert.deepEqual((await calls(page, 'update_shortcuts')).at(-1).args.config.next, 'Ctrl+Alt+Space')

      await finishTransitions(page)
      const look = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect()
        const cards = [...document.querySelectorAll('.settings-card')]
        const card = getComputedStyle(cards[0])
        return {
          theme: document.querySelector('.app-layout').dataset.theme,
          titles: cards.map((c) => c.querySelector('.card-title').textContent.trim()),
          widths: cards.map((c) => box(c).width),
          gaps: cards.slice(1).map((c, i) => Math.round(box(c).top - box(cards[i]).bottom)),
          radius: card.borderTopLeftRadius,
          selectHeights: [...document.querySelectorAll('.settings-card .fluent-select')].map((s) => box(s).height),
          labelWidth: box(document.querySelector('.row-label')).width,
          conflictColour: getComputedStyle(document.querySelector('.hotkey-conflict')).color,
          hotkeyColumns: getComputedStyle(document.querySelector('.hotkey-grid')).gridTemplateColumns.split(' ').length,
        }
      })
      assert.equal(look.theme, theme)
      assert.deepEqual(look.titles, [
        '界面外观与系统托盘策略',
        '自定义缓存与数据文件位置',
        '原生音频输出与音质偏好',
        '全局媒体快捷键',
      ])
      assert.ok(look.widths.every((w) => w > 600 && w <= 700), `card widths ${look.widths}`)
      assert.deepEqual(look.gaps, [14, 14, 14])
      assert.equal(look.radius, '12px')
      assert.deepEqual(look.selectHeights, [32, 32, 32, 32])
      assert.equal(look.labelWidth, 68)
      assert.equal(look.conflictColour, 'rgb(217, 119, 6)')
      assert.equal(look.hotkeyColumns, 2)
      await saveShot(page, `settings-${theme}`)

      // The device list is drawn by the page, over the cards, in the page's own look.
      await view.locator('[data-setting="device"]').click()
      const options = page.locator('.fluent-select-menu .fluent-select-option')
      assert.deepEqual((await options.allTextContents()).map((t) => t.trim()), [
        '跟随系统默认设备',
        '内置音频 模拟立体声 (默认)',
        'USB 耳机',
      ])
      await saveShot(page, `settings-devices-${theme}`)
      await options.nth(2).click()
      await waitInPage(page, () => window.__melvoTest.calls.some((c) => c.cmd === 'set_audio_device'))
      assert.deepEqual((await calls(page, 'set_audio_device')).map((c) => c.args), [
        { deviceId: 'alsa_output.usb-headset' },
      ])
      await page.locator('.fluent-toast', { hasText: '音频输出设备已切换' }).waitFor()
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })
}

test('every control of the settings view reaches the host', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage({
    settings: { ...SETTINGS, theme: 'light', selected_device_id: DEVICES[1].id },
    handlers: {
      list_audio_devices: () => DEVICES,
      pick_storage_folder: () => '/home/listener/Music/Melvo',
      set_storage_dir: ({ newDir }) => newDir,
      backup_database_now: () => '/home/listener/.local/share/Melvo/melvo.db.bak',
      update_shortcuts: () => ({ conflicts: [] }),
    },
  })
  const toast = (text) => page.locator('.fluent-toast', { hasText: text }).waitFor()
  const choose = async (setting, value) => {
    await page.locator(`[data-setting="${setting}"]`).click()
    await page.locator(`.fluent-select-menu [data-value="${value}"]`).click()
  }
  try {
    await page.locator('button[title="应用设置"]').click()
    const view = page.locator('[data-tab="settings"]')
    await waitInPage(page, () => document.querySelector('.storage-path')?.value !== '')

    await choose('theme', 'dark')
    await page.locator('.app-layout[data-theme="dark"]').waitFor()
    await choose('close-behavior', 'exit')
    await toast('已设为关闭按钮直接退出程序')
    await view.locator('[data-action="change-dir"]').click()
    await toast('缓存目录已更新并迁移数据，重启澄籁后完全生效')
    assert.equal(await view.locator('.storage-path').inputValue(), '/home/listener/Music/Melvo')
    await view.locator('[data-action="backup"]').click()
    await toast('配置与歌单数据库已成功备份 (.bak)')
    await view.locator('[data-action="open-storage"]').click()
    await view.locator('[data-action="open-log"]').click()
    await choose('device', '')
    await toast('音频输出设备已切换')
    await view.locator('[data-action="refresh-devices"]').click()
    await choose('quality', '320')
    await toast('首选音质已切换为 320K')
    await view.locator('[data-setting="fade"]').uncheck()
    await view.locator('input[name="toggle_window"]').fill('Ctrl+Alt+H')
    await view.locator('[data-action="save-hotkeys"]').click()
    await toast('全局快捷键已更新生效')

    const sent = await calls(page)
    const argsOf = (cmd) => sent.filter((c) => c.cmd === cmd).map((c) => c.args)
    assert.deepEqual(argsOf('set_theme').at(-1), { theme: 'dark', resolvedDark: true })
    assert.deepEqual(argsOf('set_close_behavior'), [{ behavior: 'exit' }])
    assert.deepEqual(argsOf('set_storage_dir'), [{ newDir: '/home/listener/Music/Melvo' }])
    assert.deepEqual(argsOf('set_audio_device'), [{ deviceId: null }])
    assert.deepEqual(argsOf('set_quality'), [{ quality: '320' }])
    assert.deepEqual(argsOf('set_fade_enabled'), [{ enabled: false }])
    assert.equal(argsOf('update_shortcuts')[0].config.toggle_window, 'Ctrl+Alt+H')
    for (const cmd of ['open_storage_folder', 'open_log_folder', 'backup_database_now', 'pick_storage_folder']) {
      assert.equal(argsOf(cmd).length, 1, cmd)
    }
    assert.equal(argsOf('list_audio_devices').length, 2)
    assert.equal(sent.filter((c) => c.cmd === 'get_storage_dir').length, 0)
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})
