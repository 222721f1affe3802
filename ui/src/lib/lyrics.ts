// LRC text to timed lines. A line may carry several time tags ("[01:02.5][01:10.25]text"); it
// then appears once per tag. Lines without a time tag (title, artist, offset) are not lyrics.

export interface LyricLine {
  timeMs: number
  text: string
}

const TIME_TAG = /\[(\d{1,3}):(\d{1,2})(?:[.:](\d{1,3}))?\]/g

function fractionMs(digits: string | undefined): number {
  if (!digits) return 0
  // One digit counts tenths, two hundredths, three thousandths of a second.
  return Number(digits) * 10 ** (3 - digits.length)
}

export function parseLrc(text: string): LyricLine[] {
  if (!text) return []
  const lines: LyricLine[] = []
  for (const rawLine of String(text).split('\n')) {
    const line = rawLine.replace(/\r$/, '').trim()
    if (!line) continue
    const tags = [...line.matchAll(TIME_TAG)]
    if (tags.length === 0) continue
    const body = line.replace(TIME_TAG, '').trim()
    if (!body) continue
    for (const tag of tags) {
      const timeMs = Number(tag[1]) * 60_000 + Number(tag[2]) * 1_000 + fractionMs(tag[3])
      lines.push({ timeMs, text: body })
    }
  }
  // Array.prototype.sort is stable, so lines with equal times keep their order.
  return lines.sort((a, b) => a.timeMs - b.timeMs)
}

/** The line to highlight: the last one already reached, and the first one before it starts. */
export function lyricIndexAt(lines: readonly LyricLine[], positionMs: number): number {
  if (lines.length === 0) return -1
  let lo = 0
  let hi = lines.length - 1
  let found = 0
  while (lo <= hi) {
    const mid = (lo + hi) >> 1
    if (lines[mid].timeMs <= positionMs) {
      found = mid
      lo = mid + 1
    } else {
      hi = mid - 1
    }
  }
  return found
}
