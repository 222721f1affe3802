// The login dialog in a real browser, in both looks, with the account scripted by per-test
// handlers of the stub host and time moved by the test.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { calls, LOOKS, PROFILE, saveShot, startHarness, tick, waitInPage } from './harness.mjs'
import { codePictureDataUrl } from './picture.mjs'

let harness

before(async () => {
  harness = await startHarness()
})

after(async () => {
  await harness?.close()
})

const LOGGED_OUT = { is_logged_in: false, userid: '', nickname: '未登录', pic: '' }

/** A page whose clock only the test moves, with the account scripted by `signedIn()`. */
async function openScripted(look, signedIn, handlers = {}, options = {}) {
  const opened = await harness.openPage({
    settings: look.settings,
    clock: true,
    profile: LOGGED_OUT,
    ...options,
    handlers: { get_auth_profile: () => (signedIn() ? PROFILE : LOGGED_OUT), ...handlers },
  })
  await opened.page.clock.pauseAt(Date.now() + 60_000)
  return opened
}

for (const look of LOOKS) {
  test(`QR login 1 -> 2 -> 4 ends in the account with one welcome (${look.name})`, { timeout: 60_000 }, async () => {
    let signedIn = false
    const statuses = [1, 2, 4]
    const picture = codePictureDataUrl()
    const { page, problems } = await openScripted(look, () => signedIn, {
      get_qr_key: () => ({ data: { qrcode: 'c0ffee42deadbeef', qrcode_img: picture } }),
      check_qr_status: ({ qrcode }) => {
        assert.equal(qrcode, 'c0ffee42deadbeef')
        const status = statuses.shift() ?? 1
        if (status === 4) signedIn = true
        return { data: status === 2 ? { status, nickname: '<b>小明</b>' } : { status } }
      },
    })
    try {
      await page.locator('.account-pill').click()
      await page.locator('.qr-image').waitFor()
      assert.equal(await page.locator('.qr-tip').textContent(), '请使用酷狗音乐 / 酷狗概念版 App 扫码')
      await saveShot(page, `login-qr-${look.name}`)

      await tick(page, 2000)
      await waitInPage(page, () => window.__melvoTest.calls.filter((c) => c.cmd === 'check_qr_status').length === 1)
      await tick(page, 2000)
      await page.locator('.qr-tip', { hasText: '已扫码 (<b>小明</b>)，请在手机端确认登录' }).waitFor()
      await tick(page, 2000)
      await page.locator('.login-backdrop').waitFor({ state: 'detached' })
      await page.locator('.fluent-toast', { hasText: '欢迎回来，澄籁听众！' }).waitFor()
      await page.locator('.account-name', { hasText: '澄籁听众' }).waitFor()
      const profileReads = (await calls(page, 'get_auth_profile')).length

      // Nothing polls on, and nobody is welcomed again.
      await tick(page, 10_000)
      assert.equal((await calls(page, 'check_qr_status')).length, 3)
      assert.equal((await calls(page, 'get_auth_profile')).length, profileReads)

      await page.locator('.account-pill').click()
      await page.locator('.account-nickname', { hasText: '澄籁听众' }).waitFor()
      assert.equal(await page.locator('.account-uid').textContent(), 'UID: 10086')
      await saveShot(page, `login-account-${look.name}`)
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })

  test(`SMS login, then logout shows the tabs again (${look.name})`, { timeout: 60_000 }, async () => {
    let signedIn = false
    const { page, problems } = await openScripted(look, () => signedIn, {
      get_qr_key: () => ({ data: { qrcode: 'k1', qrcode_img: codePictureDataUrl() } }),
      send_sms_code: () => ({ status: 1 }),
      login_cellphone: ({ code }) => {
        if (code !== '246810') return { status: 0, error: '验证码错误' }
        signedIn = true
        return { status: 1, data: { userid: 10086 } }
      },
      logout: () => {
        signedIn = false
        return null
      },
    })
    try {
      await page.locator('.account-pill').click()
      await page.locator('[data-login-tab="sms"]').click()
      const mobile = page.locator('input[name="mobile"]')
      await mobile.fill('2380013800')
      await page.locator('.send-btn').click()
      await page.locator('.login-error', { hasText: '请输入正确的 11 位手机号码' }).waitFor()
      await mobile.fill('13800138000')
      await page.locator('.send-btn').click()
      await page.locator('.send-btn', { hasText: '60s' }).waitFor()
      await tick(page, 3000)
      await page.locator('.send-btn', { hasText: '57s' }).waitFor()
      assert.equal(await page.locator('.send-btn').isDisabled(), true)
      await page.locator('input[name="code"]').fill('111111')
      await page.locator('.submit-btn').click()
      await page.locator('.login-error', { hasText: '验证码错误' }).waitFor()
      await saveShot(page, `login-sms-${look.name}`)

      await page.locator('input[name="code"]').fill('246810')
      await page.locator('.submit-btn').click()
      await page.locator('.login-backdrop').waitFor({ state: 'detached' })
      await page.locator('.fluent-toast', { hasText: '手机验证码登录成功！' }).waitFor()
      assert.deepEqual((await calls(page, 'login_cellphone')).map((c) => c.args), [
        { mobile: '13800138000', code: '111111' },
        { mobile: '13800138000', code: '246810' },
      ])

      await page.locator('.account-pill').click()
      await page.locator('.logout-btn').click()
      await page.locator('.fluent-toast', { hasText: '已安全退出登录' }).waitFor()
      await page.locator('.login-tabs').waitFor()
      await page.locator('.account-name', { hasText: '登录' }).waitFor()
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
    }
  })
}
