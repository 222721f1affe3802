// Where the lyric column sits: the active row's centre at the centre of the viewport.

export const LYRIC_ROW_PX = 44
/** The viewport's height until it has been measured, and in place of a measured 0. */
export const DEFAULT_VIEWPORT_PX = 420

export function viewportHeight(measured: number | null | undefined): number {
  return measured && Number.isFinite(measured) && measured > 0 ? measured : DEFAULT_VIEWPORT_PX
}

/** The column's vertical offset for the active row `index` (-1, no active row, counts as 0). */
export function lyricOffset(height: number, index: number): number {
  const i = index < 0 ? 0 : index
  return viewportHeight(height) / 2 - i * LYRIC_ROW_PX - LYRIC_ROW_PX / 2
}
