// Search hints from a search_suggest reply: data[].RecordDatas[].HintInfo.

export const MAX_HINTS = 8
/** Hints and the search follow the typing this long after the last keystroke. */
export const SUGGEST_DELAY_MS = 300

export function extractHints(reply: unknown): string[] {
  const data = (reply as { data?: unknown } | null | undefined)?.data
  if (!Array.isArray(data)) return []
  const hints: string[] = []
  for (const entry of data) {
    const records = (entry as { RecordDatas?: unknown } | null)?.RecordDatas
    if (!Array.isArray(records)) continue
    for (const record of records) {
      const hint = (record as { HintInfo?: unknown } | null)?.HintInfo
      if (hint === null || hint === undefined) continue
      const text = String(hint).trim()
      if (text && !hints.includes(text)) hints.push(text)
      if (hints.length >= MAX_HINTS) return hints
    }
  }
  return hints
}
