// Readers of the replies the library, search and history views show: the user's own lists, the
// search cards of singers, albums and playlists, and the local play history. Pure.

import type { HistoryEntry, SearchType, Track } from '../host'
import { firstGiven, type Card } from './catalogue'
import { coverUrl, safeId, stripEmTags } from './track'

type Raw = Record<string, unknown>

const isObject = (v: unknown): v is Raw => v !== null && typeof v === 'object' && !Array.isArray(v)
const text = (v: unknown) => (v === undefined || v === null ? '' : String(v))
const given = (v: unknown) => v !== undefined && v !== null

// --- Own lists ---------------------------------------------------------------------------------

export interface OwnList {
  listid: number
  globalId: string
  name: string
  count: number
  /** The cover at 240, or empty. */
  pic: string
  isDefaultLike: boolean
}

export const LIKED_NAME = '我喜欢'

/** The own lists of a get_user_playlists reply, or null when it holds no list of them. */
export function mapOwnLists(reply: unknown): OwnList[] | null {
  const data = isObject(reply) ? reply.data : undefined
  if (!isObject(data) || !Array.isArray(data.info)) return null
  return data.info
    .filter(isObject)
    .map((e) => {
      const name = text(firstGiven(e.name, '我的歌单'))
      return {
        listid: safeId(e.listid) ?? 0,
        globalId: text(firstGiven(e.list_create_gid, e.global_collection_id)),
        name,
        count: Number(e.count) || 0,
        pic: coverUrl(firstGiven(e.pic, e.union_cover), 240),
        isDefaultLike: name.includes(LIKED_NAME) || Number(e.sort) === 1,
      }
    })
    .filter((list) => list.listid > 0)
}

// --- Search cards ------------------------------------------------------------------------------

export const SEARCH_PAGE_SIZE = 20

export const SEARCH_KINDS: ReadonlyArray<{ kind: SearchType; label: string; icon: string }> = [
  { kind: 'song', label: '单曲', icon: 'music' },
  { kind: 'author', label: '歌手', icon: 'user' },
  { kind: 'album', label: '专辑', icon: 'disc' },
  { kind: 'special', label: '歌单', icon: 'vinyl' },
]

/** A name as the service marks it up, as plain text: em tags gone, and the fallback when empty. */
const nameOf = (value: unknown, fallback: string) => stripEmTags(text(value)) || fallback

// "else" in these rules skips missing and empty values; the counts skip only missing ones.
const CARD_READERS: Record<Exclude<SearchType, 'song'>, (e: Raw) => Card> = {
  author: (e) => ({
    id: text(firstGiven(e.AuthorId, e.singerid, e.author_id)),
    name: nameOf(firstGiven(e.AuthorName, e.singername), '歌手'),
    sub: '单曲 ' + text([e.AudioCount, e.songcount, 0].find(given)),
    cover: coverUrl(firstGiven(e.Avatar, e.imgurl), 240),
    kind: 'artist',
  }),
  album: (e) => ({
    id: text(firstGiven(e.albumid, e.album_id)),
    name: nameOf(firstGiven(e.albumname, e.album_name), '专辑'),
    sub: nameOf(firstGiven(e.singer, e.singername), ''),
    cover: coverUrl(firstGiven(e.img, e.imgurl, e.sizable_cover), 240),
    kind: 'album',
  }),
  special: (e) => ({
    id: text(firstGiven(e.gid, e.global_collection_id, e.specialid)),
    name: nameOf(firstGiven(e.specialname, e.name), '歌单'),
    sub: text([e.song_count, e.suid, ''].find(given)) + ' 首',
    cover: coverUrl(firstGiven(e.img, e.imgurl), 240),
    kind: 'playlist',
  }),
}

/**
 * The cards of a singer, album or playlist search reply: the first 20 entries, those without an
 * id dropped; more when the reply's list held 20 or more. Null when the reply holds no list.
 */
export function mapSearchCards(kind: Exclude<SearchType, 'song'>, reply: unknown): { cards: Card[]; more: boolean } | null {
  const data = isObject(reply) && isObject(reply.data) ? reply.data : null
  const raw = !data
    ? null
    : Array.isArray(data.lists)
      ? data.lists
      : Array.isArray(data.info)
        ? data.info
        : Array.isArray(data.list)
          ? data.list
          : null
  if (!raw) return null
  const cards = raw
    .slice(0, SEARCH_PAGE_SIZE)
    .filter(isObject)
    .map(CARD_READERS[kind])
    .filter((c) => c.id !== '')
  return { cards, more: raw.length >= SEARCH_PAGE_SIZE }
}

// --- History -----------------------------------------------------------------------------------

export const HISTORY_LIMIT = 200
const UNKNOWN_DURATION_S = 180

/** The history rows as tracks to show and play; rows without a hash are dropped. */
export function historyTracks(entries: unknown): Track[] {
  if (!Array.isArray(entries)) return []
  const tracks: Track[] = []
  for (const raw of entries as Array<Partial<HistoryEntry> | null>) {
    if (!isObject(raw) || typeof raw.hash !== 'string' || raw.hash === '') continue
    const track = { hash: raw.hash, name: text(raw.name), singer: text(raw.singer) } as Track
    if (given(raw.album_id)) track.album_id = text(raw.album_id)
    const albumAudioId = safeId(raw.album_audio_id)
    if (albumAudioId !== undefined) track.album_audio_id = albumAudioId
    track.duration = Number(raw.duration) || UNKNOWN_DURATION_S
    const cover = coverUrl(raw.cover_url, 100)
    if (cover) track.cover_url = cover
    tracks.push(track)
  }
  return tracks
}
