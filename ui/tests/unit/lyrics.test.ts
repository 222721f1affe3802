import { describe, expect, it } from 'vitest'
import { formatTime } from '../../src/lib/format'
import { lyricIndexAt, parseLrc } from '../../src/lib/lyrics'
import { extractHints } from '../../src/lib/suggest'

describe('parseLrc', () => {
  it('gives one line per time tag, sorted, with every fraction width', () => {
    const text = [
      '[ti:标题]',
      '[ar:歌手]',
      '[01:02.5][01:10.25]重复的一句\r',
      '[00:03.123] 第一句 ',
      '[00:07:40]冒号分隔',
      '[00:09]',
      '',
      '   ',
      '没有时间标签',
      '[100:00.000]很长',
    ].join('\n')
    expect(parseLrc(text)).toEqual([
      { timeMs: 3123, text: '第一句' },
      { timeMs: 7400, text: '冒号分隔' },
      { timeMs: 62500, text: '重复的一句' },
      { timeMs: 70250, text: '重复的一句' },
      { timeMs: 6_000_000, text: '很长' },
    ])
  })

  it('keeps the order of lines with equal times', () => {
    expect(parseLrc('[00:01.00]甲\n[00:01.00]乙').map((l) => l.text)).toEqual(['甲', '乙'])
  })

  it('gives nothing for an empty text', () => {
    expect(parseLrc('')).toEqual([])
  })
})

describe('lyricIndexAt', () => {
  const lines = parseLrc('[00:10.00]a\n[00:20.00]b\n[00:30.00]c')
  it.each([
    [0, 0], // before the first line: the first line is highlighted
    [9_999, 0],
    [10_000, 0],
    [19_999, 0],
    [20_000, 1],
    [31_000, 2],
    [9_999_999, 2],
  ])('position %d gives %d', (pos, index) => {
    expect(lyricIndexAt(lines, pos)).toBe(index)
  })
  it('is -1 without lines', () => {
    expect(lyricIndexAt([], 5000)).toBe(-1)
  })
})

describe('formatTime', () => {
  it.each([
    [0, '0:00'],
    [999, '0:00'],
    [61_999, '1:01'],
    [600_000, '10:00'],
    [-5, '0:00'],
    [NaN, '0:00'],
  ])('%d ms is %s', (ms, text) => {
    expect(formatTime(ms)).toBe(text)
  })
})

describe('extractHints', () => {
  it('walks data and RecordDatas, trims, drops empties and repeats, stops at 8', () => {
    const reply = {
      data: [
        { RecordDatas: [{ HintInfo: ' 晴天 ' }, { HintInfo: '' }, { HintInfo: '晴天' }, { HintInfo: null }] },
        { RecordDatas: 'not a list' },
        null,
        { RecordDatas: Array.from({ length: 10 }, (_, i) => ({ HintInfo: `h${i}` })) },
      ],
    }
    expect(extractHints(reply)).toEqual(['晴天', 'h0', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6'])
  })
  it.each([[null], [{}], [{ data: 'x' }]])('%j gives none', (reply) => {
    expect(extractHints(reply)).toEqual([])
  })
})
