// A mirror of the host's player. The host owns the truth; the page polls get_snapshot every
// 500 ms while it is visible and after each action, and replaces its copy whole with each reply.

import { defineStore } from 'pinia'
import {
  commands,
  errorText,
  onPlayerToast,
  type PlayerSnapshot,
  type PlayMode,
  type Quality,
  type Track,
} from '../host'
import { clamp01 } from '../lib/format'
import { lyricIndexAt, parseLrc, type LyricLine } from '../lib/lyrics'
import { coverUrl } from '../lib/track'

export const POLL_INTERVAL_MS = 500
export const TOAST_MS = 3200
const FALLBACK_LYRIC_DURATION_MS = 200_000

// Page-wide handles, one each per page, outside the store so that they survive a store reset.
let toastTimer: ReturnType<typeof setTimeout> | null = null
let visibilityHandler: (() => void) | null = null
let toastListenWanted = false
let unlistenToast: (() => void) | null = null
// Bumped by stopPolling so that a start still awaiting its first snapshot does not go on.
let pollGeneration = 0
let pollStarting = false

const emptySnapshot = (): PlayerSnapshot => ({
  current_track: null,
  is_playing: false,
  is_buffering: false,
  position_ms: 0,
  duration_ms: 0,
  volume: 1,
  mode: 'sequence',
  quality: '320',
  fade_enabled: true,
  queue_count: 0,
  current_index: null,
})

const lowerHash = (track: Track | null | undefined) => (track?.hash ?? '').toLowerCase()
const pageHidden = () => document.visibilityState === 'hidden'

export const usePlayerStore = defineStore('player', {
  state: () => ({
    snapshot: emptySnapshot(),
    queueTracks: [] as Track[],
    lyricLines: [] as LyricLine[],
    lyricLoading: false,
    loadedLyricHash: '',
    showLyrics: false,
    showQueue: false,
    toastMessage: '',
    pollTimer: null as ReturnType<typeof setInterval> | null,
  }),

  getters: {
    currentTrack: (s) => s.snapshot.current_track,
    isPlaying: (s) => s.snapshot.is_playing,
    isBuffering: (s) => s.snapshot.is_buffering,
    positionMs: (s) => s.snapshot.position_ms,
    durationMs: (s) => s.snapshot.duration_ms,
    volume: (s) => s.snapshot.volume,
    mode: (s) => s.snapshot.mode,
    quality: (s) => s.snapshot.quality || '320',
    fadeEnabled: (s) => s.snapshot.fade_enabled,
    queueCount: (s) => s.snapshot.queue_count,
    currentIndex: (s) => s.snapshot.current_index,
    safeCoverUrl: (s) => coverUrl(s.snapshot.current_track?.cover_url, 100),
    currentLyricIndex: (s) => lyricIndexAt(s.lyricLines, s.snapshot.position_ms),
    currentLyricText(): string {
      const i = this.currentLyricIndex
      return i < 0 ? '' : this.lyricLines[i].text
    },
  },

  actions: {
    showToast(text: string): void {
      this.toastMessage = text
      if (toastTimer !== null) clearTimeout(toastTimer)
      toastTimer = setTimeout(() => {
        toastTimer = null
        this.toastMessage = ''
      }, TOAST_MS)
    },

    async fetchSnapshot(): Promise<void> {
      // A minimised window's web view is suspended; the host is not asked until it shows again.
      if (pageHidden()) return
      let reply: PlayerSnapshot
      try {
        reply = await commands.getSnapshot()
        if (!reply || typeof reply !== 'object') throw `unexpected snapshot: ${String(reply)}`
      } catch (e) {
        console.warn('同步播放器快照失败:', e)
        return
      }
      const oldHash = lowerHash(this.snapshot.current_track)
      this.snapshot = reply
      const track = reply.current_track
      const newHash = lowerHash(track)
      if (newHash && newHash !== oldHash) void this.loadLyricForTrack(track)
      if (!track) {
        this.lyricLines = []
        this.loadedLyricHash = ''
        // A request still running for the track that went away will be dropped on arrival, so
        // nobody else would clear its loading mark.
        this.lyricLoading = false
      }
    },

    async refreshQueue(): Promise<void> {
      try {
        const tracks = await commands.getQueue()
        this.queueTracks = Array.isArray(tracks) ? tracks : []
      } catch (e) {
        console.warn('获取播放队列失败:', e)
      }
    },

    async startPolling(): Promise<void> {
      if (this.pollTimer !== null || pollStarting) return
      pollStarting = true
      const generation = ++pollGeneration
      try {
        await this.fetchSnapshot()
      } finally {
        pollStarting = false
      }
      if (generation !== pollGeneration) return
      if (this.currentTrack) void this.loadLyricForTrack(this.currentTrack)
      this.pollTimer = setInterval(() => void this.fetchSnapshot(), POLL_INTERVAL_MS)

      if (!visibilityHandler) {
        visibilityHandler = () => {
          if (!pageHidden()) void this.fetchSnapshot()
        }
        document.addEventListener('visibilitychange', visibilityHandler)
      }
      if (!toastListenWanted) {
        toastListenWanted = true
        onPlayerToast((payload) => {
          const text = payload === null || payload === undefined ? '' : String(payload)
          if (text) this.showToast(text)
        }).then(
          (unlisten) => {
            // stopPolling may have run while the listener was being set up.
            if (toastListenWanted) unlistenToast = unlisten
            else unlisten()
          },
          (e) => {
            toastListenWanted = false
            console.warn('player-toast:', e)
          },
        )
      }
    },

    stopPolling(): void {
      pollGeneration++
      if (this.pollTimer !== null) clearInterval(this.pollTimer)
      this.pollTimer = null
      if (visibilityHandler) document.removeEventListener('visibilitychange', visibilityHandler)
      visibilityHandler = null
      toastListenWanted = false
      if (unlistenToast) unlistenToast()
      unlistenToast = null
    },

    async loadLyricForTrack(track: Track | null | undefined, force = false): Promise<void> {
      if (!track || !track.hash) {
        this.lyricLines = []
        this.loadedLyricHash = ''
        this.lyricLoading = false
        return
      }
      const h = track.hash.toLowerCase()
      if (!force && this.loadedLyricHash === h) return
      this.loadedLyricHash = h
      this.lyricLoading = true

      const durationMs = this.snapshot.duration_ms
        ? Math.round(this.snapshot.duration_ms)
        : track.duration
          ? Math.round(track.duration * 1000)
          : FALLBACK_LYRIC_DURATION_MS
      const keyword = track.singer ? `${track.singer} - ${track.name}` : track.name
      const stillCurrent = () => lowerHash(this.snapshot.current_track) === h

      try {
        const text = await commands.getLyric({
          hash: track.hash,
          durationMs,
          keyword,
          albumAudioId: track.album_audio_id ?? null,
        })
        if (stillCurrent()) this.lyricLines = parseLrc(typeof text === 'string' ? text : '')
      } catch {
        if (stillCurrent()) this.lyricLines = []
      }
      if (stillCurrent()) this.lyricLoading = false
    },

    async togglePlay(): Promise<void> {
      try {
        await (this.isPlaying ? commands.pause() : commands.play())
        await this.fetchSnapshot()
      } catch (e) {
        this.showToast(errorText(e))
      }
    },

    async next(): Promise<void> {
      try {
        await commands.nextTrack()
        if (this.showQueue) await this.refreshQueue()
        await this.fetchSnapshot()
      } catch (e) {
        this.showToast(errorText(e))
      }
    },

    async previous(): Promise<void> {
      try {
        await commands.previousTrack()
        if (this.showQueue) await this.refreshQueue()
        await this.fetchSnapshot()
      } catch (e) {
        this.showToast(errorText(e))
      }
    },

    async seek(ms: number): Promise<void> {
      // The host takes whole, non-negative milliseconds only.
      await commands.seek(Math.max(0, Math.floor(ms)))
      await this.fetchSnapshot()
    },

    async setVolume(v: number): Promise<void> {
      await commands.setVolume(clamp01(v))
      await this.fetchSnapshot()
    },

    async setMode(m: PlayMode): Promise<void> {
      await commands.setMode(m)
      await this.fetchSnapshot()
    },

    async setQuality(q: Quality): Promise<void> {
      await commands.setQuality(q)
      this.showToast('首选音质已切换为 ' + (q === 'flac' ? '无损 FLAC' : q + 'K'))
      await this.fetchSnapshot()
    },

    async setFadeEnabled(b: boolean): Promise<void> {
      await commands.setFadeEnabled(b)
      await this.fetchSnapshot()
    },

    async playSong(t: Track): Promise<void> {
      try {
        await commands.playSong(t)
        if (this.showQueue) await this.refreshQueue()
        await this.fetchSnapshot()
      } catch (e) {
        this.showToast(errorText(e))
      }
    },

    async playQueueIndex(i: number): Promise<void> {
      try {
        await commands.playQueueIndex(i)
        await this.fetchSnapshot()
      } catch (e) {
        this.showToast(errorText(e))
      }
    },

    /** Resolves to whether the host took the queue; a refusal has been toasted already. */
    async setQueue(list: Track[], start = 0): Promise<boolean> {
      try {
        await commands.setQueue(list, start)
      } catch (e) {
        this.showToast(errorText(e))
        return false
      }
      if (this.showQueue) await this.refreshQueue()
      await this.fetchSnapshot()
      return true
    },

    async insertNext(t: Track): Promise<void> {
      await commands.insertNextQueue(t)
      if (this.showQueue) await this.refreshQueue()
      this.showToast('已添加到下一首播放：' + t.name)
      await this.fetchSnapshot()
    },

    async removeFromQueue(i: number): Promise<void> {
      await commands.removeFromQueue(i)
      await this.refreshQueue()
      await this.fetchSnapshot()
    },

    async moveQueueItem(from: number, to: number): Promise<void> {
      await commands.moveQueueItem(from, to)
      await this.refreshQueue()
      await this.fetchSnapshot()
    },

    async clearQueue(): Promise<void> {
      // The list empties at once, before the host answers; a refusal shows the real queue again.
      this.queueTracks = []
      try {
        await commands.clearQueue()
      } catch (e) {
        await this.refreshQueue()
        throw e
      }
      await this.fetchSnapshot()
    },

    toggleLyrics(): void {
      this.showLyrics = !this.showLyrics
      const current = this.currentTrack
      if (this.showLyrics && current && this.lyricLines.length === 0) {
        void this.loadLyricForTrack(current, true)
      }
    },

    toggleQueue(): void {
      this.showQueue = !this.showQueue
      if (this.showQueue) void this.refreshQueue()
    },
  },
})
