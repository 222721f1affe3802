import { describe, expect, it } from 'vitest'
import { coverUrl, extractSongList, normalizeDuration, normalizeTrack, stripEmTags } from '../../src/lib/track'

describe('normalizeDuration', () => {
  it.each([
    ['245', 245],
    [245, 245],
    [245_000, 245],
    [1500, 1500], // still seconds
    [1501, 2], // milliseconds from here on
    [244.6, 245],
    [0, 200],
    [-3, 200],
    ['abc', 200],
    [null, 200],
    [undefined, 200],
    [Infinity, 200],
  ])('%j gives %j', (input, expected) => {
    expect(normalizeDuration(input)).toBe(expected)
  })
})

describe('coverUrl', () => {
  it.each([
    ['http://img.test/{size}/x_{size}.jpg', 240, 'https://img.test/240/x_240.jpg'],
    ['HTTP://img.test/a.jpg', 100, 'https://img.test/a.jpg'],
    ['https://img.test/{size}.jpg', 100, 'https://img.test/100.jpg'],
    ['//img.test/a.jpg', 100, '//img.test/a.jpg'],
    ['', 100, ''],
    [null, 100, ''],
    [42, 100, ''],
  ])('%j at %j', (template, size, expected) => {
    expect(coverUrl(template, size)).toBe(expected)
  })

  it('defaults to size 100', () => {
    expect(coverUrl('http://x.test/{size}')).toBe('https://x.test/100')
  })
})

describe('stripEmTags', () => {
  it('removes em tags in any case and trims', () => {
    expect(stripEmTags('  <em>晴</em>天 <EM>x</Em> ')).toBe('晴天 x')
  })
})

describe('normalizeTrack', () => {
  it.each([
    {
      what: 'search reply: hash under FileHash in capitals, name in em tags',
      raw: { FileHash: 'ABCDEF', SongName: '<em>晴天</em>', SingerName: '周' },
      want: { hash: 'abcdef', name: '晴天', singer: '周' },
    },
    {
      what: 'no singer: filename split at " - "',
      raw: { hash: 'h1', filename: '歌手 - 歌名 - 现场版' },
      want: { hash: 'h1', name: '歌名 - 现场版', singer: '歌手' },
    },
    {
      what: 'empty hash skipped for the next candidate; album_id 0 is set',
      raw: { hash: '', SQFileHash: 'SQ1', album_id: 0, name: 'n', author_name: 's' },
      want: { hash: 'sq1', album_id: '0' },
    },
    {
      what: 'nested fields of the newer replies',
      raw: {
        audio_info: { hash_320: 'H320', duration: 215000 },
        base: { audio_name: '名', author_name: '人', album_audio_id: '778899' },
        album_info: { album_id: 'A9' },
        trans_param: { union_cover: 'http://c.test/{size}/u.jpg' },
        file_id: 5,
      },
      want: {
        hash: 'h320', name: '名', singer: '人', album_id: 'A9', album_audio_id: 778899,
        duration: 215, cover_url: 'https://c.test/100/u.jpg', fileid: 5,
      },
    },
    {
      what: 'Singers list joined, empty names dropped',
      raw: { hash: 'h', name: 'n', Singers: [{ name: '甲' }, { name: '' }, { name: '乙' }] },
      want: { singer: '甲 / 乙' },
    },
    {
      what: 'nothing named: placeholders and duration 200',
      raw: { hash: 'h' },
      want: { name: '未知曲目', singer: '未知歌手', duration: 200 },
    },
    {
      what: 'ids beyond 2^53, fractions and non-numbers are absent',
      raw: { hash: 'h', MixSongID: '9007199254740993', fileid: 1.5, album_audio_id: 9007199254740992 },
      want: { album_audio_id: undefined, fileid: undefined },
    },
    {
      what: 'blank and non-numeric id texts are absent',
      raw: { hash: 'h', album_audio_id: '', fileid: 'abc' },
      want: { album_audio_id: undefined, fileid: undefined },
    },
  ])('$what', ({ raw, want }) => {
    const track = normalizeTrack(raw) as Record<string, unknown> | null
    expect(track).not.toBeNull()
    for (const [key, value] of Object.entries(want)) {
      if (value === undefined) expect(track).not.toHaveProperty(key)
      else expect(track![key]).toEqual(value)
    }
  })

  it('keeps the record key order and leaves absent keys out', () => {
    const t = normalizeTrack({ fileid: 3, imgurl: 'https://i.test/x.jpg', hash: 'H', album_audio_id: 7, AlbumID: 'a', duration: 10, name: 'n', singer: 's' })
    expect(Object.keys(t!)).toEqual(['hash', 'name', 'singer', 'album_id', 'album_audio_id', 'duration', 'cover_url', 'fileid'])
    expect(Object.keys(normalizeTrack({ hash: 'h' })!)).toEqual(['hash', 'name', 'singer', 'duration'])
  })

  it.each([
    ['not an object', 'abc'],
    ['null', null],
    ['no hash candidate', { name: 'x' }],
    ['hash not a text', { hash: 12345 }],
  ])('drops %s', (_what, raw) => {
    expect(normalizeTrack(raw)).toBeNull()
  })
})

describe('extractSongList', () => {
  const song = (h: string) => ({ hash: h, name: h })
  it.each([
    ['data is the array', { data: [song('a'), song('b')] }],
    ['data.song_list', { data: { song_list: [song('a'), song('b')] } }],
    ['data.songlist', { data: { songlist: [song('a'), song('b')] } }],
    ['data.lists', { data: { lists: [song('a'), song('b')] } }],
    ['data.songs', { data: { songs: [song('a'), song('b')] } }],
    ['data.info', { data: { info: [song('a'), song('b')] } }],
    ['data.list', { data: { list: [song('a'), song('b')] } }],
    ['reply without data', { info: [song('a'), song('b')] }],
    ['songs.data.info', { songs: { data: { info: [song('a'), song('b')] } } }],
    ['songs.data.songs', { songs: { data: { songs: [song('a'), song('b')] } } }],
    ['the reply is the array', [song('a'), song('b')]],
  ])('%s', (_where, reply) => {
    expect(extractSongList(reply).map((t) => t.hash)).toEqual(['a', 'b'])
  })

  it('takes the first array in order and skips non-arrays', () => {
    const reply = { data: { song_list: 'x', songlist: [song('first')], info: [song('later')] } }
    expect(extractSongList(reply).map((t) => t.hash)).toEqual(['first'])
  })

  it('drops songs without a hash and keeps the order', () => {
    const reply = { data: [song('a'), { name: 'no hash' }, null, song('c')] }
    expect(extractSongList(reply).map((t) => t.hash)).toEqual(['a', 'c'])
  })

  it.each([[null], [undefined], [''], [{}], [{ data: { info: 'x' } }]])('%j gives nothing', (reply) => {
    expect(extractSongList(reply)).toEqual([])
  })
})
