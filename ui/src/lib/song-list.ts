// The song list's paging, filtering and placing rules, apart from the component so that they can
// be checked as tables. A list is in server paging when its parent passes a page number (the
// service pages it), else in client paging (the page pages the list it was given).

import type { Track } from '../host'

export const MAX_ROWS = 20
export const MENU_WIDTH = 196
export const MENU_HEIGHT = 240
export const MENU_MARGIN = 12

/** The page size a list uses: at most 20 rows are ever shown, and at least one. */
export function clampPageSize(pageSize: unknown): number {
  const n = Math.floor(Number(pageSize))
  if (!Number.isFinite(n)) return MAX_ROWS
  return Math.min(MAX_ROWS, Math.max(1, n))
}

/** The songs whose name or singer holds the trimmed, lower-cased filter text. */
export function filterSongs(songs: readonly Track[], filterText: string): Track[] {
  const needle = filterText.trim().toLowerCase()
  if (!needle) return [...songs]
  return songs.filter(
    (s) => String(s.name).toLowerCase().includes(needle) || String(s.singer).toLowerCase().includes(needle),
  )
}

export interface ListState {
  songs: readonly Track[]
  filterText: string
  pageSize: number
  /** A number in server paging; anything else means client paging. */
  serverPage?: number | null
  serverHasMore?: boolean
  clientPage: number
}

export interface ListView {
  server: boolean
  size: number
  filtered: Track[]
  pages: number
  page: number
  shown: Track[]
  offset: number
  pagerShown: boolean
  nextAllowed: boolean
  pageText: string
}

export const isServerPaging = (serverPage: unknown): serverPage is number => typeof serverPage === 'number'

export function listView(state: ListState): ListView {
  const server = isServerPaging(state.serverPage)
  const size = clampPageSize(state.pageSize)
  const filtered = filterSongs(state.songs, state.filterText)
  const pages = Math.max(1, Math.ceil(filtered.length / size))
  const page = server ? (state.serverPage as number) : state.clientPage
  const offset = (page - 1) * size
  const shown = server ? filtered.slice(0, size) : filtered.slice(offset, offset + size)
  const hasMore = !!state.serverHasMore
  const pagerShown = server
    ? (state.serverPage || 1) > 1 || hasMore || state.songs.length > size
    : filtered.length > size
  const nextAllowed = server ? hasMore : state.clientPage < pages
  const pageText = server ? `第 ${page} 页` : `第 ${page} / ${pages} 页（共 ${filtered.length} 首）`
  return { server, size, filtered, pages, page, shown, offset, pagerShown, nextAllowed, pageText }
}

/**
 * What a play at place `place` of the shown page queues: in server paging the shown page only,
 * from that row; in client paging the whole filtered list, from that song. Null when there is no
 * song there.
 */
export function playTarget(view: ListView, clientPage: number, place: number): { list: Track[]; start: number } | null {
  if (view.server) return place >= 0 && place < view.shown.length ? { list: view.shown, start: place } : null
  const start = (clientPage - 1) * view.size + place
  return place >= 0 && start < view.filtered.length ? { list: view.filtered, start } : null
}

/** Where the context menu opens so that a 196 x 240 menu keeps a 12 px margin in the window. */
export function menuPosition(x: number, y: number, innerWidth: number, innerHeight: number) {
  return {
    left: Math.min(x, innerWidth - MENU_WIDTH - MENU_MARGIN),
    top: Math.min(y, innerHeight - MENU_HEIGHT - MENU_MARGIN),
  }
}
