// A stand-in for the shell's bridge: records every call, answers from per-command handlers, and
// lets a test hold a reply back to settle it later (replies can arrive in any order).
import { vi } from 'vitest'
import type { MelvoHostBridge, PlayerSnapshot, Track } from '../../src/host'

export interface HostCall {
  cmd: string
  args: Record<string, unknown>
}

export type Handler = (args: Record<string, unknown>) => unknown

export interface Deferred<T = unknown> {
  promise: Promise<T>
  resolve(value: T): void
  reject(reason: unknown): void
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export interface StubHost {
  bridge: MelvoHostBridge
  calls: HostCall[]
  handlers: Record<string, Handler>
  listeners: Map<string, Set<(payload: unknown) => void>>
  /** The calls of one command, in order. */
  callsOf(cmd: string): HostCall[]
  emit(event: string, payload: unknown): void
  windowCalls: Record<string, number>
}

/** Installs a fresh stub as window.__MELVO_HOST__. Unknown commands resolve with null. */
export function installStubHost(handlers: Record<string, Handler> = {}): StubHost {
  const calls: HostCall[] = []
  const listeners = new Map<string, Set<(payload: unknown) => void>>()
  const windowCalls: Record<string, number> = {}
  const windowCall =
    <T>(name: string, value: T) =>
    async () => {
      windowCalls[name] = (windowCalls[name] ?? 0) + 1
      return value
    }

  const stub: StubHost = {
    calls,
    handlers,
    listeners,
    windowCalls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload)
    },
    bridge: {
      invoke: vi.fn(async (cmd: string, args?: object) => {
        const a = { ...(args ?? {}) } as Record<string, unknown>
        calls.push({ cmd, args: a })
        const handler = stub.handlers[cmd]
        return handler ? handler(a) : null
      }),
      listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
        if (!listeners.has(event)) listeners.set(event, new Set())
        listeners.get(event)!.add(handler)
        return () => listeners.get(event)?.delete(handler)
      }),
      minimize: windowCall('minimize', undefined),
      maximize: windowCall('maximize', undefined),
      unmaximize: windowCall('unmaximize', undefined),
      isMaximized: windowCall('isMaximized', false),
      startDragging: windowCall('startDragging', undefined),
      toggleMaximize: windowCall('toggleMaximize', undefined),
      show: windowCall('show', undefined),
    },
  }
  window.__MELVO_HOST__ = stub.bridge
  return stub
}

export function removeStubHost(): void {
  delete window.__MELVO_HOST__
}

/** Lets pending promise callbacks run (several rounds, for chained awaits). */
export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

let visibility: DocumentVisibilityState = 'visible'

/** Makes document.visibilityState report the given state and fires visibilitychange. */
export function setVisibility(state: DocumentVisibilityState): void {
  visibility = state
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility })
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => visibility === 'hidden' })
  document.dispatchEvent(new Event('visibilitychange'))
}

/** A controllable "(prefers-color-scheme: dark)" query. */
export function stubColorScheme(dark: boolean) {
  const changeHandlers = new Set<(e: { matches: boolean }) => void>()
  const query = {
    matches: dark,
    media: '(prefers-color-scheme: dark)',
    addEventListener: (_: string, h: (e: { matches: boolean }) => void) => changeHandlers.add(h),
    removeEventListener: (_: string, h: (e: { matches: boolean }) => void) => changeHandlers.delete(h),
  }
  vi.stubGlobal('matchMedia', () => query)
  return {
    set(next: boolean) {
      query.matches = next
      for (const h of changeHandlers) h({ matches: next })
    },
  }
}

export const sampleTrack = (hash: string, extra: Partial<Track> = {}): Track => ({
  hash,
  name: `歌曲 ${hash}`,
  singer: '歌手',
  album_id: null,
  album_audio_id: 42,
  duration: 180,
  cover_url: 'http://img.example.test/{size}/a.jpg',
  fileid: null,
  ...extra,
})

export const snapshotWith = (track: Track | null, extra: Partial<PlayerSnapshot> = {}): PlayerSnapshot => ({
  current_track: track,
  is_playing: !!track,
  is_buffering: false,
  position_ms: 0,
  duration_ms: track ? 180_000 : 0,
  volume: 0.6,
  mode: 'sequence',
  quality: '320',
  fade_enabled: true,
  queue_count: track ? 1 : 0,
  current_index: track ? 0 : null,
  ...extra,
})
