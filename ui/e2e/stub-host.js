// Runs in the page before its scripts (as the shell's own bridge would): a stand-in host that
// answers from fixed data and records every call for the test to read.
export function installStubHost(config) {
  const record = { calls: [], windowCalls: [], violations: [] }
  const state = { snapshot: config.snapshot, settings: config.settings, maximized: false }
  window.__melvoTest = { ...record, state }

  document.addEventListener('securitypolicyviolation', (e) => {
    window.__melvoTest.violations.push(`${e.violatedDirective} ${e.blockedURI}`)
  })

  const replies = {
    get_app_settings: () => state.settings,
    get_auth_profile: () => config.profile,
    get_vip_detail: () => ({ data: { is_vip: 1 } }),
    get_user_playlists: () => ({ data: { info: [{ listid: 1, name: '我喜欢', count: 12 }] } }),
    get_snapshot: () => state.snapshot,
    get_lyric: () => '[00:01.00]故事的小黄花',
    get_queue: () => [],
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
      window.__melvoTest.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) })
      const reply = replies[cmd]
      return reply ? reply(args ?? {}) : null
    },
    listen: async () => () => {},
    minimize: windowCall('minimize', () => undefined),
    maximize: windowCall('maximize', () => undefined),
    unmaximize: windowCall('unmaximize', () => undefined),
    isMaximized: windowCall('isMaximized', () => state.maximized),
    startDragging: windowCall('startDragging', () => undefined),
    toggleMaximize: windowCall('toggleMaximize', () => undefined),
  }
}
