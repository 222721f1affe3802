// The frame's controls that the other browser tests leave alone, pressed once each, so that the
// record of the page's host calls (replayed through the real host) holds their calls too: play
// and pause, the previous track, the volume slider, the password sign-in and the close button.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { calls, SNAPSHOT, startHarness, waitInPage } from './harness.mjs'

let harness

before(async () => {
  harness = await startHarness()
})

after(async () => {
  await harness?.close()
})

test('play, pause, previous, volume, password sign-in and close reach the host', { timeout: 60_000 }, async () => {
  const { page, problems } = await harness.openPage({
    snapshot: { ...SNAPSHOT, is_playing: false },
    profile: { is_logged_in: false, userid: '', nickname: '未登录', pic: '' },
    handlers: { login_password: () => ({ status: 0, error: '账号或密码错误' }) },
  })
  const made = async (cmd) => waitInPage(page, (c) => window.__melvoTest.calls.some((x) => x.cmd === c), cmd)
  try {
    await page.locator('button[title="播放"]').click()
    await made('play')
    await page.evaluate(() => {
      const t = window.__melvoTest.state
      t.snapshot = { ...t.snapshot, is_playing: true }
    })
    await page.locator('button[title="暂停"]').click()
    await made('pause')
    await page.locator('button[title="上一首"]').click()
    await made('previous_track')
    await page.locator('.volume-slider').fill('0.3')
    await made('set_volume')

    await page.locator('.account-pill').click()
    await page.locator('[data-login-tab="pwd"]').click()
    await page.locator('input[name="account"]').fill('listener')
    await page.locator('input[name="password"]').fill('secret-words')
    await page.locator('.submit-btn').click()
    await page.locator('.login-error', { hasText: '账号或密码错误' }).waitFor()
    await page.locator('.login-close').click()
    await page.locator('.login-backdrop').waitFor({ state: 'detached' })

    await page.locator('button[title="关闭隐藏到系统托盘"]').click()
    await made('close_main_window')

    const sent = await calls(page)
    const argsOf = (cmd) => sent.filter((c) => c.cmd === cmd).map((c) => c.args)
    assert.deepEqual(argsOf('set_volume'), [{ volume: 0.3 }])
    assert.deepEqual(argsOf('login_password'), [{ username: 'listener', password: 'secret-words' }])
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})
