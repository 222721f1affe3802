// Runs in the page before its scripts (as the shell's own bridge would): a stand-in host that
// records every call and answers it.
//
// Answers come, in this order of precedence, from:
// - a per-test handler: a function in the test (Node) named in config.handled; the page reaches
//   it through the binding the harness exposes (window.__melvoStubHandle). It gets the call's
//   arguments and may return a value, a promise (to answer when the test says), or throw: a
//   thrown text, or an Error's message, rejects the call with that text as the host would;
// - the fixed replies below, from config and state the test can change in the page
//   (window.__melvoTest.state);
// - null.
// config.delays holds a delay in milliseconds per command, waited on the page's own clock (so a
// test that installs a fake clock moves it on), before the answer is sought.
export function installStubHost(config) {
  const record = { calls: [], windowCalls: [], violations: [] }
  const state = {
    snapshot: config.snapshot,
    settings: config.settings,
    profile: config.profile,
    queue: config.queue ?? [],
    lyric: config.lyric ?? '[00:01.00]故事的小黄花',
    maximized: false,
  }
  window.__melvoTest = { ...record, state }
  const handled = new Set(config.handled ?? [])
  const delays = config.delays ?? {}

  document.addEventListener('securitypolicyviolation', (e) => {
    window.__melvoTest.violations.push(`${e.violatedDirective} ${e.blockedURI}`)
  })

  const replies = {
    get_app_settings: () => state.settings,
    get_auth_profile: () => state.profile,
    get_vip_detail: () => ({ data: { is_vip: 1 } }),
    get_user_playlists: () => ({ data: { info: [{ listid: 1, name: '我喜欢', count: 12 }] } }),
    get_snapshot: () => state.snapshot,
    get_lyric: () => state.lyric,
    get_queue: () => state.queue,
    search_suggest: (args) => ({
      data: [{ RecordDatas: [{ HintInfo: `${args.keyword} 现场版` }, { HintInfo: `${args.keyword} 伴奏` }] }],
    }),
    seek: (args) => {
      state.snapshot = { ...state.snapshot, position_ms: args.positionMs }
      return null
    },
  }

  const windowCall = (name, result) => async () => {
    window.__melvoTest.windowCalls.push(name)
    return result()
  }

  window.__MELVO_HOST__ = {
    invoke: async (cmd, args) => {
      const copy = JSON.parse(JSON.stringify(args ?? {}))
      window.__melvoTest.calls.push({ cmd, args: copy })
      const delay = delays[cmd]
      if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay))
      if (handled.has(cmd)) {
        const answer = await window.__melvoStubHandle(cmd, copy)
        if (!answer.ok) throw answer.error
        return answer.value
      }
      const reply = replies[cmd]
      return reply ? reply(copy) : null
    },
    listen: async () => () => {},
    minimize: windowCall('minimize', () => undefined),
    maximize: windowCall('maximize', () => undefined),
    unmaximize: windowCall('unmaximize', () => undefined),
    isMaximized: windowCall('isMaximized', () => state.maximized),
    startDragging: windowCall('startDragging', () => undefined),
    toggleMaximize: windowCall('toggleMaximize', () => undefined),
    // Not a frame action: counted apart so the frame tests see only what the user did.
    show: async () => {
      window.__melvoTest.shown = (window.__melvoTest.shown ?? 0) + 1
    },
  }
}
