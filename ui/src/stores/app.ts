// Navigation, theme, account and the user's cloud playlists. Nothing is kept between runs: every
// value starts from the host's answers when the page loads.

import { defineStore } from 'pinia'
import { commands, windowControls, type AuthProfile, type Track, type ThemePreference } from '../host'
import { safeId } from '../lib/track'

export type Tab = 'discover' | 'daily' | 'rankings' | 'library' | 'search' | 'history' | 'settings'
export type ResolvedTheme = 'light' | 'dark'

export interface UserPlaylist {
  listid: number
  name: string
  pic: string
  count: number
  listCreateUserid?: number
  listCreateGid?: string
  isDefaultLike: boolean
}

export interface ActivePlaylist {
  kind: 'playlist' | 'artist' | 'album'
  id: string
  name: string
  cover: string
  intro: string
  isUserList: boolean
  listid?: number
  createUserId?: number
}

export type PlaylistEntry = Omit<ActivePlaylist, 'kind'> & { kind?: ActivePlaylist['kind'] }

const DARK_SCHEME_QUERY = '(prefers-color-scheme: dark)'
const LOGIN_FIRST = '请先登录账号后再收藏歌曲'
const NO_PLAYLIST = '暂无可用云歌单，请先在歌单页新建一个歌单'

// One system-scheme listener per page, however often initApp runs.
let schemeListenerInstalled = false

function darkSchemeQuery(): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia(DARK_SCHEME_QUERY) : null
}

const loggedOutProfile = (): AuthProfile => ({
  is_logged_in: false,
  userid: '',
  nickname: '未登录',
  pic: '',
})

function isPresent(v: unknown): boolean {
  return v !== null && v !== undefined
}

function toUserPlaylist(raw: Record<string, unknown>): UserPlaylist | null {
  const listid = safeId(raw.listid)
  if (listid === undefined) return null
  const rawName = isPresent(raw.name) ? String(raw.name) : ''
  const list: UserPlaylist = {
    listid,
    name: rawName || '我的歌单',
    pic: String(raw.pic || raw.cover || ''),
    count: Number(raw.count) || 0,
    isDefaultLike: rawName.includes('我喜欢') || Number(raw.sort) === 1,
  }
  if (isPresent(raw.list_create_userid)) {
    const userid = safeId(raw.list_create_userid)
    if (userid !== undefined) list.listCreateUserid = userid
  }
  if (isPresent(raw.list_create_gid)) list.listCreateGid = String(raw.list_create_gid)
  return list
}

export const useAppStore = defineStore('app', {
  state: () => ({
    currentTab: 'discover' as Tab,
    previousTab: 'discover' as Tab,
    theme: 'light' as ThemePreference,
    resolvedTheme: 'light' as ResolvedTheme,
    searchKeyword: '',
    showLoginModal: false,
    vipActive: false,
    authProfile: loggedOutProfile(),
    userPlaylists: [] as UserPlaylist[],
    activePlaylist: null as ActivePlaylist | null,
  }),

  actions: {
    computeResolvedTheme(theme: ThemePreference): ResolvedTheme {
      if (theme === 'dark') return 'dark'
      if (theme === 'system' && darkSchemeQuery()?.matches) return 'dark'
      return 'light'
    },

    /** Resolves once the host has been told (or the telling failed, which is only logged). */
    async applyThemePreference(theme: ThemePreference, sync = true): Promise<void> {
      this.theme = theme
      this.resolvedTheme = this.computeResolvedTheme(theme)
      document.documentElement.setAttribute('data-theme', this.resolvedTheme)
      if (!sync) return
      try {
        await commands.setTheme(theme, this.resolvedTheme === 'dark')
      } catch (e) {
        console.warn('同步主题失败:', e)
      }
    },

    async initApp(): Promise<void> {
      try {
        const settings = await commands.getAppSettings()
        const stored = settings?.theme
        const preference: ThemePreference = stored === 'dark' || stored === 'system' ? stored : 'light'
        void this.applyThemePreference(preference, true)
      } catch (e) {
        void this.applyThemePreference('light', false)
        console.warn('初始化应用设置失败:', e)
      }
      // The theme is in place: the window can be shown with the page already in its colours.
      windowControls.show().catch((e) => console.warn('显示窗口失败:', e))
      if (!schemeListenerInstalled) {
        const query = darkSchemeQuery()
        if (query) {
          schemeListenerInstalled = true
          query.addEventListener('change', () => {
            if (this.theme === 'system') void this.applyThemePreference('system', true)
          })
        }
      }
      await this.refreshAuthProfile()
    },

    async refreshAuthProfile(): Promise<void> {
      try {
        const reply = await commands.getAuthProfile()
        if (!reply || typeof reply !== 'object') throw '账号信息格式错误'
        this.authProfile = { ...loggedOutProfile(), ...reply }
      } catch (e) {
        console.warn('读取账号信息失败:', e)
        return
      }
      if (this.authProfile.is_logged_in) {
        void this.loadUserPlaylists()
        void this.checkVipStatus()
      } else {
        this.userPlaylists = []
        this.vipActive = false
      }
    },

    async checkVipStatus(): Promise<boolean> {
      let active = false
      if (this.authProfile.is_logged_in) {
        try {
          const reply = await commands.getVipDetail()
          const d = (reply?.data ?? {}) as Record<string, unknown>
          const level = isPresent(d.is_vip) ? d.is_vip : isPresent(d.vip_type) ? d.vip_type : 0
          const busi = Array.isArray(d.busi_vip) ? d.busi_vip : []
          active =
            Number(level) > 0 ||
            busi.some((entry) => (entry as { is_vip?: unknown } | null)?.is_vip === 1)
        } catch {
          active = false
        }
      }
      this.vipActive = active
      return active
    },

    async loadUserPlaylists(): Promise<void> {
      if (!this.authProfile.is_logged_in) {
        this.userPlaylists = []
        return
      }
      try {
        const reply = await commands.getUserPlaylists(1, 50)
        const data = (reply?.data ?? {}) as Record<string, unknown>
        const entries = Array.isArray(data.info) ? data.info : Array.isArray(data.lists) ? data.lists : []
        this.userPlaylists = entries
          .filter((e): e is Record<string, unknown> => e !== null && typeof e === 'object')
          .map(toUserPlaylist)
          .filter((e): e is UserPlaylist => e !== null)
      } catch (e) {
        console.warn('加载用户云歌单列表失败:', e)
      }
    },

    /** Resolves to the toast text; rejects with a text. */
    async favoriteTrackToPlaylist(listid: number, track: Track): Promise<string> {
      if (!this.authProfile.is_logged_in) {
        this.showLoginModal = true
        throw LOGIN_FIRST
      }
      await commands.favoriteSong(listid, track)
      await this.loadUserPlaylists()
      const list = this.userPlaylists.find((p) => p.listid === listid)
      return `已收藏《${track.name}》至「${list ? list.name : '歌单'}」`
    },

    async favoriteTrackToDefault(track: Track): Promise<string> {
      if (!this.authProfile.is_logged_in) {
        this.showLoginModal = true
        throw LOGIN_FIRST
      }
      if (this.userPlaylists.length === 0) await this.loadUserPlaylists()
      const target = this.userPlaylists.find((p) => p.isDefaultLike) ?? this.userPlaylists[0]
      if (!target) throw NO_PLAYLIST
      return this.favoriteTrackToPlaylist(target.listid, track)
    },

    setTab(tab: Tab): void {
      if (tab !== 'search') this.previousTab = tab
      else if (this.currentTab !== 'search') this.previousTab = this.currentTab
      this.currentTab = tab
    },

    openPlaylistDetail(entry: PlaylistEntry): void {
      this.activePlaylist = { ...entry, kind: entry.kind ?? 'playlist' }
      this.previousTab = 'library'
      this.currentTab = 'library'
    },

    toggleTheme(): Promise<void> {
      return this.applyThemePreference(this.resolvedTheme === 'dark' ? 'light' : 'dark', true)
    },

    triggerSearch(keyword: string): void {
      this.searchKeyword = keyword.trim()
      if (!this.searchKeyword) return
      if (this.currentTab !== 'search') this.previousTab = this.currentTab
      this.currentTab = 'search'
    },

    exitSearchToPrevious(): void {
      this.searchKeyword = ''
      if (this.currentTab === 'search') {
        this.currentTab = this.previousTab === 'search' ? 'discover' : this.previousTab
      }
    },
  },
})
