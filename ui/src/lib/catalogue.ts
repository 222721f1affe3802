// Readers of the catalogue replies the discover and rankings views show, and the rules of the
// playlist grid and of playing a whole ranking. Pure, apart from the page fetcher handed in.

import type { Track } from '../host'
import { coverUrl, extractSongList } from './track'

type Raw = Record<string, unknown>

const isObject = (v: unknown): v is Raw => v !== null && typeof v === 'object' && !Array.isArray(v)

/** The first value that is neither missing, null nor the empty text. */
export function firstGiven(...values: unknown[]): unknown {
  return values.find((v) => v !== undefined && v !== null && v !== '')
}

const text = (v: unknown) => (v === undefined || v === null ? '' : String(v))

/** An entity card of a grid: a playlist, a singer or an album. */
export interface Card {
  id: string
  name: string
  sub: string
  cover: string
  kind: 'playlist' | 'artist' | 'album'
}

// --- The recommended playlists grid -------------------------------------------------------------

export const GRID_GAP = 14
export const GRID_ROWS = 3
const CARD_WIDTH = 140
const ZERO_WIDTH_AS = 700

export function gridColumns(width: number): number {
  const w = width === 0 ? ZERO_WIDTH_AS : width
  return Math.max(3, Math.floor((w + GRID_GAP) / (CARD_WIDTH + GRID_GAP)))
}

/** One more than the grid shows, so that a full reply tells whether another page exists. */
export function playlistRequestSize(cardsShown: number): number {
  return Math.min(30, cardsShown + 1)
}

export function mapTopPlaylists(reply: unknown, cardsShown: number): { cards: Card[]; more: boolean } {
  const data = isObject(reply) && isObject(reply.data) ? reply.data : {}
  const raw = Array.isArray(data.special_list) ? data.special_list : Array.isArray(data.list) ? data.list : []
  const cards: Card[] = raw.filter(isObject).map((e) => ({
    id: text(firstGiven(e.global_collection_id, e.specialid)),
    name: text(firstGiven(e.specialname, e.name, '精选歌单')),
    sub: text(firstGiven(e.nickname, e.intro)),
    cover: coverUrl(firstGiven(e.flexible_cover, e.imgurl, e.cover), 240),
    kind: 'playlist' as const,
  }))
  const kept = cards.filter((c) => c.id !== '')
  return { cards: kept.slice(0, cardsShown), more: kept.length > cardsShown || raw.length > cardsShown }
}

// --- Rankings -----------------------------------------------------------------------------------

export interface Ranking {
  id: string
  name: string
}

/** The rankings of a reply, or null when the reply holds no list of them. */
export function mapRankings(reply: unknown): Ranking[] | null {
  const data = isObject(reply) ? reply.data : undefined
  const raw = isObject(data) && Array.isArray(data.info) ? data.info : Array.isArray(data) ? data : null
  if (!raw) return null
  return raw
    .filter(isObject)
    .map((e) => ({ id: text(firstGiven(e.rankid, e.id)), name: text(firstGiven(e.rankname, e.name, '排行榜')) }))
    .filter((r) => r.id !== '')
}

export const WHOLE_RANKING_PAGES = 3
export const WHOLE_RANKING_PAGE_SIZE = 100

/**
 * Every song of a ranking, up to three pages of 100, each hash once, stopping after a page that
 * gave fewer than 100. Null when `stillWanted` turns false between pages (the user chose another
 * ranking): the rest is not fetched.
 */
export async function collectRanking(
  fetchPage: (page: number) => Promise<unknown>,
  stillWanted: () => boolean = () => true,
): Promise<Track[] | null> {
  const seen = new Set<string>()
  const songs: Track[] = []
  for (let page = 1; page <= WHOLE_RANKING_PAGES; page++) {
    const got = extractSongList(await fetchPage(page))
    if (!stillWanted()) return null
    for (const song of got) {
      if (seen.has(song.hash)) continue
      seen.add(song.hash)
      songs.push(song)
    }
    if (got.length < WHOLE_RANKING_PAGE_SIZE) break
  }
  return songs
}
