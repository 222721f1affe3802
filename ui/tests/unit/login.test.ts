// The login dialog against a stub host, on fake timers: the QR poll, the SMS countdown, the three
// logins and their error texts, and what the dialog keeps or drops across openings.
import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import LoginModal from '../../src/components/LoginModal.vue'
import { isMobileNumber, qrCodeOf, qrStatusOf, replyMessage } from '../../src/lib/login'
import { useAppStore } from '../../src/stores/app'
import { usePlayerStore } from '../../src/stores/player'
import { componentTests } from '../support/component-tests'
import { $, type Mounted } from '../support/mount'
import { deferred, flush, type Deferred } from '../support/stub-host'

const LOGGED_OUT = { is_logged_in: false, userid: '', nickname: '未登录', pic: '' }
const LOGGED_IN = { is_logged_in: true, userid: '10086', nickname: '澄籁听众', pic: '' }
const QR_IMAGE = 'data:image/png;base64,iVBORw0KGgo='

let signedIn = false
const { stub, mount } = componentTests(() => {
  signedIn = false
  return {
    get_auth_profile: () => (signedIn ? LOGGED_IN : LOGGED_OUT),
    get_qr_key: () => ({ data: { qrcode: `key-${stub.callsOf('get_qr_key').length}`, qrcode_img: QR_IMAGE } }),
  }
})
let mounted: Mounted | null = null

/** Holds every reply of `cmd` back; the test settles each one. */
function holdReplies(cmd: string): Deferred[] {
  const replies: Deferred[] = []
  stub.handlers[cmd] = () => {
    const reply = deferred()
    replies.push(reply)
    return reply.promise
  }
  return replies
}

async function settle() {
  await flush()
  await nextTick()
}

/** Mounts the dialog and opens it; the QR tab loads its first code. */
async function openDialog() {
  mounted = mount(LoginModal)
  const app = useAppStore()
  const player = usePlayerStore()
  app.showLoginModal = true
  await settle()
  const el = mounted.el
  const text = (selector: string) => el.querySelector(selector)?.textContent?.trim() ?? null
  const click = async (selector: string) => {
    $(el, selector).click()
    await settle()
  }
  const type = async (name: string, value: string) => {
    const input = $(el, `input[name="${name}"]`) as HTMLInputElement
    input.value = value
    input.dispatchEvent(new Event('input'))
    await settle()
  }
  const tab = (id: string) => click(`[data-login-tab="${id}"]`)
  const setOpen = async (open: boolean) => {
    app.showLoginModal = open
    await settle()
  }
  return { el, app, player, text, click, type, tab, setOpen }
}

describe('reply readers', () => {
  // The dialog's own test refuses the Part's cases; these are the ones an input cannot show.
  it.each([
    [' 13800138000 ', true],
    ['138001380001', false],
    ['1３800138000', false],
  ])('mobile %j passes: %s', (number, ok) => {
    expect(isMobileNumber(number)).toBe(ok)
  })

  it.each([
    [{ data: { qrcode: 'abc', qrcode_img: QR_IMAGE } }, { key: 'abc', image: QR_IMAGE }],
    [{ data: { qrcode: 'abc', qrcode_img: 7 } }, { key: 'abc', image: '' }],
    [{ data: { qrcode: 12345 } }, { key: '12345', image: '' }],
    [{ data: { qrcode: '' } }, null],
    [{ data: { qrcode: { x: 1 } } }, null],
    [{ data: 'x' }, null],
    [{}, null],
    [null, null],
  ])('qr code of %j', (reply, want) => {
    expect(qrCodeOf(reply)).toEqual(want)
  })

  it.each([
    [{ data: { status: 2, nickname: '小明' } }, { status: 2, nickname: '小明' }],
    [{ data: { status: '4' } }, { status: null, nickname: '' }],
    [{ data: { status: 4, nickname: { a: 1 } } }, { status: 4, nickname: '' }],
    [{ status: 4 }, { status: null, nickname: '' }],
    ['x', { status: null, nickname: '' }],
  ])('qr status of %j', (reply, want) => {
    expect(qrStatusOf(reply)).toEqual(want)
  })

  it('takes the first field that holds a text, else the fallback', () => {
    expect(replyMessage({ error: '', msg: '频繁' }, ['error', 'msg'], 'F')).toBe('频繁')
    expect(replyMessage({ error: { code: 1 }, msg: 20018 }, ['error', 'msg'], 'F')).toBe('20018')
    expect(replyMessage([], ['error'], 'F')).toBe('F')
  })
})

describe('QR login', () => {
  it('loads a code on opening and polls it every 2 s while open on the QR tab', async () => {
    const d = await openDialog()
    expect(stub.callsOf('get_qr_key')).toHaveLength(1)
    expect(d.el.querySelector('.qr-image')!.getAttribute('src')).toBe(QR_IMAGE)
    expect(d.text('.qr-tip')).toBe('请使用酷狗音乐 / 酷狗概念版 App 扫码')
    await vi.advanceTimersByTimeAsync(1999)
    expect(stub.callsOf('check_qr_status')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(stub.callsOf('check_qr_status').map((c) => c.args)).toEqual([{ qrcode: 'key-1' }])
    await vi.advanceTimersByTimeAsync(4000)
    expect(stub.callsOf('check_qr_status')).toHaveLength(3)
  })

  it.each([
    [{ status: 2, nickname: '小明' }, '已扫码 (小明)，请在手机端确认登录'],
    [{ status: 2 }, '已扫码 ()，请在手机端确认登录'],
    [{ status: 1 }, '请使用酷狗音乐 / 酷狗概念版 App 扫码'],
    [{ status: '2', nickname: '小明' }, '请使用酷狗音乐 / 酷狗概念版 App 扫码'],
  ])('data %j gives the tip %s and keeps polling', async (data, tip) => {
    stub.handlers.check_qr_status = () => ({ data })
    const d = await openDialog()
    await vi.advanceTimersByTimeAsync(2000)
    await settle()
    expect(d.text('.qr-tip')).toBe(tip)
    await vi.advanceTimersByTimeAsync(2000)
    expect(stub.callsOf('check_qr_status')).toHaveLength(2)
  })

  it('status 0 stops the poll until the code is refreshed', async () => {
    stub.handlers.check_qr_status = () => ({ data: { status: 0 } })
    const d = await openDialog()
    await vi.advanceTimersByTimeAsync(2000)
    await settle()
    expect(d.text('.qr-tip')).toBe('二维码已过期，请点击刷新')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(stub.callsOf('check_qr_status')).toHaveLength(1)
    await d.click('.qr-frame')
    expect(stub.callsOf('get_qr_key')).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(2000)
    expect(stub.callsOf('check_qr_status').map((c) => c.args.qrcode)).toEqual(['key-1', 'key-2'])
  })

  it('status 4 refreshes the profile, welcomes once and closes with both timers stopped', async () => {
    stub.handlers.check_qr_status = () => {
      signedIn = true
      return { data: { status: 4 } }
    }
    const d = await openDialog()
    const toast = vi.spyOn(d.player, 'showToast')
    await vi.advanceTimersByTimeAsync(2000)
    await settle()
    expect(d.app.authProfile.is_logged_in).toBe(true)
    expect(d.app.showLoginModal).toBe(false)
    expect(toast.mock.calls).toEqual([['欢迎回来，澄籁听众！']])
    await vi.advanceTimersByTimeAsync(10_000)
    expect(stub.callsOf('check_qr_status')).toHaveLength(1)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a reply slower than 2 s leaves no second check in flight and welcomes once', async () => {
    const replies = holdReplies('check_qr_status')
    const d = await openDialog()
    const toast = vi.spyOn(d.player, 'showToast')
    const refreshes = () => stub.callsOf('get_auth_profile').length
    await vi.advanceTimersByTimeAsync(7000)
    expect(replies).toHaveLength(1)
    signedIn = true
    replies[0].resolve({ data: { status: 4 } })
    await settle()
    expect(d.app.showLoginModal).toBe(false)
    expect(refreshes()).toBe(1)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(replies).toHaveLength(1)
    expect(refreshes()).toBe(1)
    expect(toast.mock.calls).toEqual([['欢迎回来，澄籁听众！']])
  })

  it('a reply for a replaced code is ignored; a late confirmation only refreshes the account', async () => {
    const replies = holdReplies('check_qr_status')
    const d = await openDialog()
    const toast = vi.spyOn(d.player, 'showToast')
    await vi.advanceTimersByTimeAsync(2000)
    await d.click('button.qr-refresh')
    expect(d.text('.qr-tip')).toBe('请使用酷狗音乐 / 酷狗概念版 App 扫码')
    replies[0].resolve({ data: { status: 2, nickname: '旧码' } })
    await settle()
    expect(d.text('.qr-tip')).toBe('请使用酷狗音乐 / 酷狗概念版 App 扫码')

    // The old check is over, so the new code is polled, one check at a time.
    await vi.advanceTimersByTimeAsync(2000)
    expect(stub.callsOf('check_qr_status').map((c) => c.args.qrcode)).toEqual(['key-1', 'key-2'])
    await d.setOpen(false)
    signedIn = true
    replies[1].resolve({ data: { status: 4 } })
    await settle()
    expect(toast).not.toHaveBeenCalled()
    expect(d.app.showLoginModal).toBe(false)
    expect(d.app.authProfile.is_logged_in).toBe(true)
  })

  it('drops a code that arrives after the dialog closed', async () => {
    const reply = deferred()
    stub.handlers.get_qr_key = () => reply.promise
    const d = await openDialog()
    expect(d.text('.qr-tip')).toBe('正在获取二维码...')
    await d.setOpen(false)
    reply.resolve({ data: { qrcode: 'late', qrcode_img: QR_IMAGE } })
    await settle()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(stub.callsOf('check_qr_status')).toEqual([])
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    ['no data', () => ({ status: 1 }), '二维码生成失败，请点击重试或使用短信登录'],
    ['no qrcode', () => ({ data: { qrcode_img: QR_IMAGE } }), '二维码生成失败，请点击重试或使用短信登录'],
    ['a failed call', () => Promise.reject('未实现的命令: get_qr_key'), '网络请求失败，请重试'],
  ])('%s gives its tip and no poll', async (_, reply, tip) => {
    stub.handlers.get_qr_key = reply
    const d = await openDialog()
    expect(d.text('.qr-tip')).toBe(tip)
    expect(d.el.querySelector('.qr-image')).toBeNull()
    expect(d.text('.qr-frame-tip')).toBe(tip)
    await vi.advanceTimersByTimeAsync(4000)
    expect(stub.callsOf('check_qr_status')).toEqual([])
  })

  it('a code without a picture shows its first 8 characters and is still polled', async () => {
    stub.handlers.get_qr_key = () => ({ data: { qrcode: 'abcdefghijkl' } })
    const d = await openDialog()
    expect(d.text('.qr-tip')).toBe('二维码标识已就绪 (abcdefgh...)，若未显示图片请切换短信登录')
    await vi.advanceTimersByTimeAsync(2000)
    expect(stub.callsOf('check_qr_status').map((c) => c.args)).toEqual([{ qrcode: 'abcdefghijkl' }])
  })

  it('a failed or unreadable tick is ignored and the poll goes on', async () => {
    let n = 0
    stub.handlers.check_qr_status = () => (++n === 1 ? Promise.reject('超时') : 'not json')
    await openDialog()
    await vi.advanceTimersByTimeAsync(6000)
    expect(stub.callsOf('check_qr_status')).toHaveLength(3)
  })

  it('switching to SMS stops the poll; switching back loads a new code', async () => {
    const d = await openDialog()
    await d.tab('sms')
    await vi.advanceTimersByTimeAsync(6000)
    expect(stub.callsOf('check_qr_status')).toEqual([])
    await d.tab('qr')
    expect(stub.callsOf('get_qr_key')).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(2000)
    expect(stub.callsOf('check_qr_status').map((c) => c.args.qrcode)).toEqual(['key-2'])
  })

  it('reopening fetches a fresh code; opening while signed in shows the account', async () => {
    const d = await openDialog()
    await d.setOpen(false)
    await d.setOpen(true)
    expect(stub.callsOf('get_qr_key')).toHaveLength(2)
    await d.setOpen(false)
    d.app.authProfile = { ...LOGGED_IN, nickname: '<b>x</b>' }
    await d.setOpen(true)
    expect(stub.callsOf('get_qr_key')).toHaveLength(2)
    expect(d.text('.account-nickname')).toBe('<b>x</b>')
    expect(d.el.querySelector('.account-nickname')!.children).toHaveLength(0)
    expect(d.text('.account-uid')).toBe('UID: 10086')
    await vi.advanceTimersByTimeAsync(4000)
    expect(stub.callsOf('check_qr_status')).toEqual([])
  })
})

describe('SMS login', () => {
  async function smsTab() {
    const d = await openDialog()
    await d.tab('sms')
    return d
  }
  const sendButton = (el: HTMLElement) => $(el, '.send-btn') as HTMLButtonElement

  it.each(['23800138000', '1380013800', '1380 013800', ''])('refuses %j without sending', async (number) => {
    const d = await smsTab()
    await d.type('mobile', number)
    await d.click('.send-btn')
    expect(d.text('.login-error')).toBe('请输入正确的 11 位手机号码')
    expect(stub.callsOf('send_sms_code')).toEqual([])
  })

  it('sends the number and counts down 60 s; closing ends the countdown', async () => {
    stub.handlers.send_sms_code = () => ({ status: 1 })
    const d = await smsTab()
    await d.type('mobile', '13800138000')
    await d.click('.send-btn')
    expect(stub.callsOf('send_sms_code').map((c) => c.args)).toEqual([{ mobile: '13800138000' }])
    expect(d.player.toastMessage).toBe('短信验证码已发送')
    expect(sendButton(d.el).textContent!.trim()).toBe('60s')
    expect(sendButton(d.el).disabled).toBe(true)
    await vi.advanceTimersByTimeAsync(59_000)
    await settle()
    expect(sendButton(d.el).textContent!.trim()).toBe('1s')

    await d.setOpen(false)
    await d.setOpen(true)
    expect(sendButton(d.el).textContent!.trim()).toBe('获取验证码')
    expect(sendButton(d.el).disabled).toBe(false)
    expect(($(d.el, 'input[name="mobile"]') as HTMLInputElement).value).toBe('13800138000')
  })

  it('the countdown stops at 0 and the button comes back', async () => {
    stub.handlers.send_sms_code = () => ({ status: 1 })
    const d = await smsTab()
    await d.type('mobile', '13800138000')
    await d.click('.send-btn')
    await vi.advanceTimersByTimeAsync(60_000)
    await settle()
    expect(sendButton(d.el).textContent!.trim()).toBe('获取验证码')
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    [{ status: 0, error: '发送太频繁', data: '其他' }, '发送太频繁'],
    [{ status: 0, error: '', data: '手机号未注册' }, '手机号未注册'],
    [{ status: 0, data: { code: 1 } }, '发送失败，请稍后重试或使用扫码登录'],
    [{ status: '1' }, '发送失败，请稍后重试或使用扫码登录'],
    [null, '发送失败，请稍后重试或使用扫码登录'],
  ])('a send reply %j gives the error %s', async (reply, error) => {
    stub.handlers.send_sms_code = () => reply
    const d = await smsTab()
    await d.type('mobile', '13800138000')
    await d.click('.send-btn')
    expect(d.text('.login-error')).toBe(error)
    expect(sendButton(d.el).textContent!.trim()).toBe('获取验证码')
  })

  it('a failed send shows the host text; a tab switch clears the error', async () => {
    stub.handlers.send_sms_code = () => Promise.reject('未实现的命令: send_sms_code')
    const d = await smsTab()
    await d.type('mobile', '13800138000')
    await d.click('.send-btn')
    expect(d.text('.login-error')).toBe('未实现的命令: send_sms_code')
    await d.tab('pwd')
    await d.tab('sms')
    expect(d.text('.login-error')).toBeNull()
  })

  it('logs in with the trimmed code, then refreshes, toasts and closes', async () => {
    stub.handlers.login_cellphone = () => {
      signedIn = true
      return { status: 1, data: { userid: 10086 } }
    }
    const d = await smsTab()
    await d.click('.submit-btn')
    expect(d.text('.login-error')).toBe('请填写手机号与验证码')
    await d.type('mobile', '13800138000')
    await d.type('code', ' 123456 ')
    await d.click('.submit-btn')
    expect(stub.callsOf('login_cellphone').map((c) => c.args)).toEqual([{ mobile: '13800138000', code: '123456' }])
    expect(d.app.authProfile.is_logged_in).toBe(true)
    expect(d.player.toastMessage).toBe('手机验证码登录成功！')
    expect(d.app.showLoginModal).toBe(false)
  })
})

describe('password login', () => {
  async function pwdTab() {
    const d = await openDialog()
    await d.tab('pwd')
    return d
  }

  it('sends the password exactly as typed and the account trimmed, logging neither', async () => {
    const log = vi.spyOn(console, 'log')
    const error = vi.spyOn(console, 'error')
    stub.handlers.login_password = () => {
      signedIn = true
      return { status: 1 }
    }
    const d = await pwdTab()
    await d.type('account', '  user@example.test ')
    await d.type('password', '  s3cret ')
    const input = $(d.el, 'input[name="password"]') as HTMLInputElement
    expect(input.type).toBe('password')
    input.form!.requestSubmit()
    await settle()
    expect(stub.callsOf('login_password').map((c) => c.args)).toEqual([
      { username: 'user@example.test', password: '  s3cret ' },
    ])
    expect(d.player.toastMessage).toBe('登录成功！')
    expect(d.app.showLoginModal).toBe(false)
    const printed = JSON.stringify([log.mock.calls, error.mock.calls, vi.mocked(console.warn).mock.calls])
    expect(printed).not.toContain('s3cret')
  })

  it.each([
    ['', 'x'],
    ['user', '   '],
  ])('account %j with password %j is refused locally', async (account, password) => {
    const d = await pwdTab()
    await d.type('account', account)
    await d.type('password', password)
    await d.click('.submit-btn')
    expect(d.text('.login-error')).toBe('请输入账号与密码')
    expect(stub.callsOf('login_password')).toEqual([])
  })

  // The same order of texts for both logins.
  const fallbacks: Array<[string, () => unknown, string]> = [
    ['error first', () => ({ status: 0, error: '账号已冻结', msg: '其他' }), '账号已冻结'],
    ['then msg', () => ({ status: 0, msg: '需要验证' }), '需要验证'],
    ['then the fallback', () => ({ status: 0, error: null, msg: '' }), ''],
    ['a non-object reply', () => 'oops', ''],
    ['a failed call', () => Promise.reject('网络错误'), '网络错误'],
  ]

  it.each(fallbacks)('password: %s', async (_, reply, want) => {
    stub.handlers.login_password = reply
    const d = await pwdTab()
    await d.type('account', 'user')
    await d.type('password', 'pw')
    await d.click('.submit-btn')
    expect(d.text('.login-error')).toBe(want || '账号密码错误或触发风控，推荐使用扫码登录')
    expect(d.text('.submit-btn')).toBe('登录')
    expect(d.app.showLoginModal).toBe(true)
  })

  it.each(fallbacks)('SMS: %s', async (_, reply, want) => {
    stub.handlers.login_cellphone = reply
    const d = await openDialog()
    await d.tab('sms')
    await d.type('mobile', '13800138000')
    await d.type('code', '1234')
    await d.click('.submit-btn')
    expect(d.text('.login-error')).toBe(want || '验证码错误或需要安全校验，请尝试扫码登录')
    expect(d.text('.submit-btn')).toBe('立即登录')
  })

  it('shows 登录中... and takes no second submit while the first runs', async () => {
    const reply = deferred()
    stub.handlers.login_password = () => reply.promise
    const d = await pwdTab()
    await d.type('account', 'user')
    await d.type('password', 'pw')
    await d.click('.submit-btn')
    expect(d.text('.submit-btn')).toBe('登录中...')
    ;($(d.el, 'input[name="password"]') as HTMLInputElement).form!.requestSubmit()
    await settle()
    expect(stub.callsOf('login_password')).toHaveLength(1)
    reply.resolve({ status: 0 })
    await settle()
    expect(d.text('.submit-btn')).toBe('登录')
  })
})

describe('account view', () => {
  it('logout re-reads the profile, toasts and shows the tabs with a fresh code', async () => {
    signedIn = true
    const d = await openDialog()
    await d.app.refreshAuthProfile()
    await settle()
    expect(d.el.querySelector('.login-tabs')).toBeNull()
    stub.handlers.logout = () => {
      signedIn = false
      return null
    }
    await d.click('.logout-btn')
    expect(d.player.toastMessage).toBe('已安全退出登录')
    expect(d.app.showLoginModal).toBe(true)
    expect(d.el.querySelector('.login-tabs')).not.toBeNull()
    expect(d.el.querySelector('.qr-image')).not.toBeNull()
  })

  it('a failed logout shows nothing', async () => {
    signedIn = true
    stub.handlers.logout = () => Promise.reject('数据库锁获取失败')
    const d = await openDialog()
    await d.app.refreshAuthProfile()
    await settle()
    await d.click('.logout-btn')
    expect(d.player.toastMessage).toBe('')
    expect(d.el.querySelector('.account-view')).not.toBeNull()
  })

  it('the backdrop closes the dialog; a press that starts in the card does not', async () => {
    const d = await openDialog()
    const backdrop = $(d.el, '.login-backdrop')
    const card = $(d.el, '.login-card')
    card.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    backdrop.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await settle()
    expect(d.app.showLoginModal).toBe(true)
    card.click()
    await settle()
    expect(d.app.showLoginModal).toBe(true)
    backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    backdrop.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await settle()
    expect(d.app.showLoginModal).toBe(false)
    expect(d.el.querySelector('.login-backdrop')).toBeNull()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('stops its timers when it goes away with the page', async () => {
    stub.handlers.send_sms_code = () => ({ status: 1 })
    const d = await openDialog()
    await d.tab('sms')
    await d.type('mobile', '13800138000')
    await d.click('.send-btn')
    await d.tab('qr')
    d.player.toastMessage = ''
    mounted!.unmount()
    mounted = null
    await vi.runOnlyPendingTimersAsync()
    expect(vi.getTimerCount()).toBe(0)
  })
})
