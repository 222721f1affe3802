// Turns the service's song objects, whose field names differ from one reply to the next, into
// the one Track form the host reads. Everything here is pure.

import type { Track } from '../host'

type Raw = Record<string, unknown>

const EM_TAG = /<\/?em>/gi

export function stripEmTags(text: string): string {
  return String(text ?? '').replace(EM_TAG, '').trim()
}

/** Whole seconds; values above 1,500 are taken as milliseconds; anything unusable gives 200. */
export function normalizeDuration(value: unknown): number {
  const n = Number(value)
  if (!Number.isFinite(n) || n <= 0) return 200
  if (n > 1500) return Math.round(n / 1000)
  return Math.round(n)
}

export function coverUrl(template: unknown, size = 100): string {
  if (typeof template !== 'string' || template === '') return ''
  return template.split('{size}').join(String(size)).replace(/^http:\/\//i, 'https://')
}

/**
 * An id the host can use, or undefined. A JSON number above 2^53 has already lost digits when the
 * page parses it, and a digit string of that size would too; sending such a value would name
 * another song or list, so it counts as absent.
 */
export function safeId(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isSafeInteger(value) ? value : undefined
  if (typeof value === 'string' && /^\s*[-+]?\d+\s*$/.test(value)) {
    const n = Number(value)
    return Number.isSafeInteger(n) ? n : undefined
  }
  return undefined
}

function lookup(raw: Raw, path: string): unknown {
  let value: unknown = raw
  for (const key of path.split('.')) {
    if (value === null || typeof value !== 'object') return undefined
    value = (value as Raw)[key]
  }
  return value
}

const isSet = (v: unknown) => v !== null && v !== undefined
const isNonEmpty = (v: unknown) => isSet(v) && v !== 0 && v !== false && v !== ''

function firstSet(raw: Raw, paths: readonly string[]): unknown {
  for (const p of paths) {
    const v = lookup(raw, p)
    if (isSet(v)) return v
  }
  return undefined
}

function firstNonEmpty(raw: Raw, paths: readonly string[]): unknown {
  for (const p of paths) {
    const v = lookup(raw, p)
    if (isNonEmpty(v)) return v
  }
  return undefined
}

const HASH_KEYS = [
  'hash', 'FileHash', 'SQFileHash', 'HQFileHash', 'deprecated.hash',
  'audio_info.hash', 'audio_info.hash_320', 'audio_info.hash_128',
] as const
const NAME_KEYS = [
  'ori_audio_name', 'SongName', 'OriSongName', 'songname', 'audio_name', 'base.audio_name',
  'name', 'filename', 'FileName',
] as const
const SINGER_KEYS = ['author_name', 'SingerName', 'singername', 'base.author_name', 'singer'] as const
const ALBUM_ID_KEYS = ['album_id', 'AlbumID', 'album_info.album_id', 'albuminfo.id'] as const
const ALBUM_AUDIO_ID_KEYS = [
  'album_audio_id', 'AlbumAudioID', 'MixSongID', 'mixsongid', 'base.album_audio_id',
] as const
const DURATION_KEYS = [
  'duration', 'Duration', 'time_length', 'timelen', 'deprecated.duration', 'audio_info.duration',
] as const
const COVER_KEYS = [
  'sizable_cover', 'Image', 'trans_param.union_cover', 'imgurl', 'album_img', 'cover',
  'albuminfo.cover',
] as const
const FILEID_KEYS = ['fileid', 'FileId', 'file_id'] as const

function singersText(raw: Raw): string {
  const list = raw.Singers
  if (!Array.isArray(list)) return ''
  return list
    .map((s) => (s !== null && typeof s === 'object' ? (s as Raw).name : undefined))
    .filter(isNonEmpty)
    .map(String)
    .join(' / ')
}

export function normalizeTrack(raw: unknown): Track | null {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return null
  const song = raw as Raw

  const hash = firstNonEmpty(song, HASH_KEYS)
  if (typeof hash !== 'string') return null

  let name = stripEmTags(String(firstNonEmpty(song, NAME_KEYS) ?? ''))
  const singerValue = firstNonEmpty(song, SINGER_KEYS)
  let singer = stripEmTags(isSet(singerValue) ? String(singerValue) : singersText(song))

  if (singer === '' && name.includes(' - ')) {
    const [first, ...rest] = name.split(' - ')
    singer = first.trim()
    name = rest.join(' - ').trim()
  }

  // Built field by field so the keys keep the record's order.
  const track = { hash: hash.toLowerCase(), name: name || '未知曲目', singer: singer || '未知歌手' } as Track
  const albumId = firstSet(song, ALBUM_ID_KEYS)
  if (isSet(albumId)) track.album_id = String(albumId)
  const albumAudioId = safeId(firstSet(song, ALBUM_AUDIO_ID_KEYS))
  if (albumAudioId !== undefined) track.album_audio_id = albumAudioId
  track.duration = normalizeDuration(firstSet(song, DURATION_KEYS) ?? 200)
  const cover = coverUrl(firstNonEmpty(song, COVER_KEYS), 100)
  if (cover) track.cover_url = cover
  const fileid = safeId(firstSet(song, FILEID_KEYS))
  if (fileid !== undefined) track.fileid = fileid
  return track
}

function songArray(reply: unknown): unknown[] | null {
  if (!reply || typeof reply !== 'object') return null
  if (Array.isArray(reply)) return reply
  const r = reply as Raw
  const d = isSet(r.data) ? r.data : r
  if (Array.isArray(d)) return d
  const candidates: unknown[] = []
  if (d !== null && typeof d === 'object') {
    const o = d as Raw
    candidates.push(o.song_list, o.songlist, o.lists, o.songs, o.info, o.list)
  }
  candidates.push(lookup(r, 'songs.data.info'), lookup(r, 'songs.data.songs'))
  for (const c of candidates) if (Array.isArray(c)) return c
  return null
}

/** Whether a reply holds a song array at all (an empty one counts), as extractSongList looks. */
export function hasSongList(reply: unknown): boolean {
  return songArray(reply) !== null
}

export function extractSongList(reply: unknown): Track[] {
  const list = songArray(reply) ?? []
  const tracks: Track[] = []
  for (const item of list) {
    const t = normalizeTrack(item)
    if (t) tracks.push(t)
  }
  return tracks
}
