/** m:ss from milliseconds; 61,999 ms is 1:01. */
export function formatTime(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0
  const minutes = Math.floor(total / 60)
  const seconds = total % 60
  return `${minutes}:${seconds < 10 ? '0' : ''}${seconds}`
}

export function clamp01(value: number): number {
  return Math.min(1, Math.max(0, value))
}
