// The page's only door to the host. The shell installs window.__MELVO_HOST__ before any of our
// scripts run; every command name and argument key the page uses is written here and nowhere
// else, so the contract test can check them against the host's command table.
//
// A failed call rejects with the host's message text as a plain string. The page shows it as it
// is, so nothing here may wrap it in an Error (that would put "Error: " in front of a toast).

export interface Track {
  hash: string
  name: string
  singer: string
  album_id?: string | null
  album_audio_id?: number | null
  duration: number
  cover_url?: string | null
  fileid?: number | null
}

export type PlayMode = 'sequence' | 'loop' | 'single' | 'shuffle'
export type Quality = '128' | '320' | 'flac'
export type ThemePreference = 'light' | 'dark' | 'system'
export type CloseBehavior = 'tray' | 'exit'
export type SearchType = 'song' | 'author' | 'album' | 'special'

export interface PlayerSnapshot {
  current_track: Track | null
  is_playing: boolean
  is_buffering: boolean
  position_ms: number
  duration_ms: number
  volume: number
  mode: PlayMode
  quality: string
  fade_enabled: boolean
  queue_count: number
  current_index: number | null
}

export interface AuthProfile {
  is_logged_in: boolean
  userid: string
  nickname: string
  pic: string
}

export interface ShortcutConfig {
  play_pause: string
  next: string
  prev: string
  vol_up: string
  vol_down: string
  toggle_window: string
}

export interface AppSettings {
  theme?: string
  close_behavior?: string
  selected_device_id?: string | null
  storage_dir?: string
  shortcuts?: ShortcutConfig
}

export interface AudioDevice {
  id: string
  name: string
  is_default: boolean
}

export interface HistoryEntry {
  hash: string
  name: string
  singer: string
  album_id: string | null
  album_audio_id: number | null
  duration: number
  cover_url: string | null
}

/** Service replies pass through unchanged; the page reads them defensively. */
export type ServiceReply = Record<string, unknown>

export interface MelvoHostBridge {
  invoke(cmd: string, args?: object): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>
  minimize(): Promise<void>
  maximize(): Promise<void>
  unmaximize(): Promise<void>
  isMaximized(): Promise<boolean>
  startDragging(): Promise<void>
  toggleMaximize(): Promise<void>
  show(): Promise<void>
}

declare global {
  interface Window {
    __MELVO_HOST__?: MelvoHostBridge
  }
}

const BRIDGE_MISSING = '宿主接口不可用'

/** The text of a failure as the user should read it: the host's own message, unwrapped. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message
  }
  return String(reason)
}

// Looked up on every call, not once at load, so a bridge installed late (or by a test) is used.
function bridge(): MelvoHostBridge {
  const host = window.__MELVO_HOST__
  if (!host) throw BRIDGE_MISSING
  return host
}

async function through<T>(work: (host: MelvoHostBridge) => Promise<unknown>): Promise<T> {
  try {
    return (await work(bridge())) as T
  } catch (reason) {
    throw errorText(reason)
  }
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return through<T>((host) => host.invoke(cmd, args))
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return through<() => void>((host) => host.listen(event, handler))
}

export const PLAYER_TOAST_EVENT = 'player-toast'

export function onPlayerToast(handler: (payload: unknown) => void): Promise<() => void> {
  return listen(PLAYER_TOAST_EVENT, handler)
}

export const windowControls = {
  minimize: () => through<void>((h) => h.minimize()),
  maximize: () => through<void>((h) => h.maximize()),
  unmaximize: () => through<void>((h) => h.unmaximize()),
  isMaximized: () => through<boolean>((h) => h.isMaximized()),
  startDragging: () => through<void>((h) => h.startDragging()),
  toggleMaximize: () => through<void>((h) => h.toggleMaximize()),
  /** The first view is ready: the host shows the window it has held back until now. */
  show: () => through<void>((h) => h.show()),
}

export interface LyricRequest {
  hash: string
  durationMs: number
  keyword: string
  albumAudioId: number | null
}

export interface PlaylistCreateRequest {
  name: string
  /** 0 creates a new list, 1 collects someone else's. */
  listType: 0 | 1
  listCreateUserid: number | null
  listCreateListid: number | null
  listCreateGid: string | null
}

/** One function per host command the page calls. The data folder is read from get_app_settings. */
export const commands = {
  // Player
  getSnapshot: () => invoke<PlayerSnapshot>('get_snapshot'),
  play: () => invoke<null>('play'),
  pause: () => invoke<null>('pause'),
  nextTrack: () => invoke<null>('next_track'),
  previousTrack: () => invoke<null>('previous_track'),
  seek: (positionMs: number) => invoke<null>('seek', { positionMs }),
  setVolume: (volume: number) => invoke<null>('set_volume', { volume }),
  setMode: (mode: PlayMode) => invoke<null>('set_mode', { mode }),
  setQuality: (quality: Quality) => invoke<null>('set_quality', { quality }),
  setFadeEnabled: (enabled: boolean) => invoke<null>('set_fade_enabled', { enabled }),
  playSong: (track: Track) => invoke<null>('play_song', { track }),
  playQueueIndex: (index: number) => invoke<null>('play_queue_index', { index }),
  setQueue: (tracks: Track[], startIndex: number) => invoke<null>('set_queue', { tracks, startIndex }),
  insertNextQueue: (track: Track) => invoke<null>('insert_next_queue', { track }),
  removeFromQueue: (index: number) => invoke<null>('remove_from_queue', { index }),
  moveQueueItem: (from: number, to: number) => invoke<null>('move_queue_item', { from, to }),
  clearQueue: () => invoke<null>('clear_queue'),
  getQueue: () => invoke<Track[]>('get_queue'),
  listAudioDevices: () => invoke<AudioDevice[]>('list_audio_devices'),
  setAudioDevice: (deviceId: string | null) => invoke<null>('set_audio_device', { deviceId }),

  // Catalogue and search
  search: (keyword: string, page: number, pagesize: number, searchType: SearchType) =>
    invoke<ServiceReply>('search', { keyword, page, pagesize, searchType }),
  searchSuggest: (keyword: string) => invoke<ServiceReply>('search_suggest', { keyword }),
  getLyric: ({ hash, durationMs, keyword, albumAudioId }: LyricRequest) =>
    invoke<string>('get_lyric', { hash, durationMs, keyword, albumAudioId }),
  getDailyRecommend: () => invoke<ServiceReply>('get_daily_recommend'),
  getTopPlaylists: (page: number, pagesize: number) =>
    invoke<ServiceReply>('get_top_playlists', { page, pagesize }),
  getPlaylistDetail: (id: string, page: number, pagesize: number) =>
    invoke<ServiceReply>('get_playlist_detail', { id, page, pagesize }),
  getPersonalFm: () => invoke<ServiceReply>('get_personal_fm'),
  getArtistSongs: (authorId: string, page: number, pagesize: number) =>
    invoke<ServiceReply>('get_artist_songs', { authorId, page, pagesize }),
  getAlbumSongs: (albumId: string, page: number, pagesize: number) =>
    invoke<ServiceReply>('get_album_songs', { albumId, page, pagesize }),
  getRankings: () => invoke<ServiceReply>('get_rankings'),
  getRankingSongs: (rankId: string, page: number, pagesize: number) =>
    invoke<ServiceReply>('get_ranking_songs', { rankId, page, pagesize }),

  // Account
  getAuthProfile: () => invoke<AuthProfile>('get_auth_profile'),
  getQrKey: () => invoke<ServiceReply>('get_qr_key'),
  checkQrStatus: (qrcode: string) => invoke<ServiceReply>('check_qr_status', { qrcode }),
  sendSmsCode: (mobile: string) => invoke<ServiceReply>('send_sms_code', { mobile }),
  loginCellphone: (mobile: string, code: string) =>
    invoke<ServiceReply>('login_cellphone', { mobile, code }),
  loginPassword: (username: string, password: string) =>
    invoke<ServiceReply>('login_password', { username, password }),
  logout: () => invoke<null>('logout'),
  claimVip: () => invoke<unknown>('claim_vip'),
  getVipDetail: () => invoke<ServiceReply>('get_vip_detail'),

  // Cloud playlists
  getUserPlaylists: (page: number, pagesize: number) =>
    invoke<ServiceReply>('get_user_playlists', { page, pagesize }),
  getUserPlaylistTracks: (listid: number, page: number, pagesize: number) =>
    invoke<ServiceReply>('get_user_playlist_tracks', { listid, page, pagesize }),
  favoriteSong: (listid: number, track: Track) => invoke<unknown>('favorite_song', { listid, track }),
  removePlaylistSong: (listid: number, fileid: number) =>
    invoke<unknown>('remove_playlist_song', { listid, fileid }),
  createOrCollectPlaylist: (req: PlaylistCreateRequest) =>
    invoke<unknown>('create_or_collect_playlist', {
      name: req.name,
      listType: req.listType,
      listCreateUserid: req.listCreateUserid,
      listCreateListid: req.listCreateListid,
      listCreateGid: req.listCreateGid,
    }),
  deletePlaylist: (listid: number) => invoke<unknown>('delete_playlist', { listid }),

  // History and data folder
  getHistory: (limit: number) => invoke<HistoryEntry[]>('get_history', { limit }),
  clearHistory: () => invoke<null>('clear_history'),
  pickStorageFolder: () => invoke<string | null>('pick_storage_folder'),
  setStorageDir: (newDir: string) => invoke<string>('set_storage_dir', { newDir }),
  openStorageFolder: () => invoke<null>('open_storage_folder'),
  backupDatabaseNow: () => invoke<unknown>('backup_database_now'),

  // Application
  setTheme: (theme: ThemePreference, resolvedDark: boolean) =>
    invoke<null>('set_theme', { theme, resolvedDark }),
  getAppSettings: () => invoke<AppSettings>('get_app_settings'),
  setCloseBehavior: (behavior: CloseBehavior) => invoke<null>('set_close_behavior', { behavior }),
  closeMainWindow: () => invoke<null>('close_main_window'),
  openLogFolder: () => invoke<null>('open_log_folder'),
  updateShortcuts: (config: ShortcutConfig) =>
    invoke<{ conflicts: string[] }>('update_shortcuts', { config }),
}

export type Commands = typeof commands
