// The catalogue as the fake service gives it: the stub host answers the page's catalogue commands
// from the fake service's own fixture files, paged the way tests/support/fixtures/README.md says,
// so a page test and a host test see one catalogue. Each page gets a fresh catalogue (the radio's
// turn and the cloud lists' edits are its own).
import { readFileSync } from 'node:fs'

const DIR = new URL('../../tests/support/fixtures/', import.meta.url)
const cache = new Map()
const OK = { status: 1, error_code: 0 }

/** A fixture file, parsed once; callers get their own copy. */
export function fixture(name) {
  if (!cache.has(name)) cache.set(name, readFileSync(new URL(`${name}.json`, DIR), 'utf8'))
  return JSON.parse(cache.get(name))
}

// The host's paging arguments: 0 counts as 1, and each command caps the page size.
const count = (n, max = Infinity) => Math.min(max, Math.max(1, Number(n) || 0))

/** `reply` with the array at JSON pointer `pointer` cut down to one page. */
function paged(reply, pointer, page, pagesize) {
  const keys = pointer.split('/').slice(1)
  const last = keys.pop()
  const parent = keys.reduce((value, key) => value[key], reply)
  const begin = (page - 1) * pagesize
  parent[last] = parent[last].slice(begin, begin + pagesize)
  return reply
}

export function catalogue() {
  let radioTurn = 0
  const cloud = fixture('cloud_lists')
  const rankingSongs = fixture('ranking_songs')
  const lists = () => cloud.lists.data.info
  const listOf = (listid) => lists().find((l) => l.listid === listid)
  const tracksOf = (listid) => cloud.tracks[String(listid)]?.data.info ?? []
  let nextFileid = 990001
  const recount = (listid) => {
    const reply = cloud.tracks[String(listid)]
    if (reply) reply.data.count = reply.data.info.length
    if (listOf(listid)) listOf(listid).count = reply?.data.info.length ?? 0
  }

  return {
    get_daily_recommend: () => fixture('daily'),
    get_personal_fm: () => {
      const batches = fixture('radio')
      return batches[radioTurn++ % batches.length]
    },
    get_top_playlists: ({ page, pagesize }) =>
      paged(fixture('top_playlists'), '/data/special_list', count(page), count(pagesize, 30)),
    get_rankings: () => fixture('rankings'),
    get_ranking_songs: ({ rankId, page, pagesize }) => {
      const id = /^\+?\d+$/.test(rankId) ? String(Number(rankId.replace('+', ''))) : '8888'
      const known = rankingSongs[id]
      const reply = structuredClone(known ?? rankingSongs['31323'])
      if (!known) reply.data.rank_id = Number(id)
      return paged(reply, '/data/songlist', count(page), count(pagesize, 100))
    },
    get_artist_songs: ({ page, pagesize }) =>
      paged(fixture('artist_songs'), '/data', count(page), count(pagesize, 100)),
    get_album_songs: ({ page, pagesize }) =>
      paged(fixture('album_songs'), '/data/songs', count(page), count(pagesize, 50)),
    get_playlist_detail: ({ id, page, pagesize }) => {
      const reply = fixture('playlist_detail')
      reply.info.data[0].global_collection_id = id
      paged(reply.songs, '/data/info', count(page), count(pagesize, 100))
      return reply
    },
    get_user_playlists: ({ page, pagesize }) =>
      paged(structuredClone(cloud.lists), '/data/info', count(page), count(pagesize, 50)),
    get_user_playlist_tracks: ({ listid, page, pagesize }) => {
      const reply = structuredClone(cloud.tracks[String(listid)] ?? { status: 1, error_code: 0, data: { info: [] } })
      return paged(reply, '/data/info', count(page), count(pagesize, 300))
    },
    // The cloud lists keep what the page changes, as the fake service does.
    favorite_song: ({ listid, track }) => {
      const songs = tracksOf(listid)
      songs.push({ fileid: nextFileid++, hash: track.hash.toUpperCase(), name: `${track.singer} - ${track.name}` })
      recount(listid)
      return OK
    },
    remove_playlist_song: ({ listid, fileid }) => {
      const songs = tracksOf(listid)
      const at = songs.findIndex((s) => s.fileid === fileid)
      if (at >= 0) songs.splice(at, 1)
      recount(listid)
      return OK
    },
    create_or_collect_playlist: ({ name, listType, listCreateUserid, listCreateListid, listCreateGid }) => {
      const listid = Math.max(0, ...lists().map((l) => l.listid)) + 1
      lists().push({
        listid,
        name: name.trim(),
        count: 0,
        sort: listid,
        type: listType,
        pic: '',
        global_collection_id: listCreateGid ?? `collection_3_${cloud.userid}_${listid}_0`,
        list_create_gid: listCreateGid ?? '',
        list_create_userid: listCreateUserid ?? cloud.userid,
        list_create_listid: listCreateListid ?? 0,
        is_def: 0,
      })
      cloud.tracks[String(listid)] = { status: 1, error_code: 0, data: { listid, count: 0, info: [] } }
      return { ...OK, data: { listid } }
    },
    delete_playlist: ({ listid }) => {
      cloud.lists.data.info = lists().filter((l) => l.listid !== listid)
      delete cloud.tracks[String(listid)]
      return OK
    },
    search: ({ keyword, page, pagesize, searchType }) => {
      const kind = ['album', 'author', 'special'].includes(searchType) ? searchType : 'song'
      const reply = fixture(`search_${kind}`)
      if (kind !== 'song') return reply
      paged(reply, '/data/lists', count(page), count(pagesize, 60))
      Object.assign(reply.data, { keyword: keyword.trim(), page: count(page), pagesize: count(pagesize, 60) })
      return reply
    },
  }
}
