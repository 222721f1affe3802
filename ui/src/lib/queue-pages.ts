// The queue drawer shows the queue in pages of 20; a row's queue index is its page's offset plus
// its place on the page.

export const QUEUE_PAGE_SIZE = 20

export function pageCount(entries: number): number {
  return Math.max(1, Math.ceil(entries / QUEUE_PAGE_SIZE))
}

/** The page that holds queue index `index` (counted from 0). */
export function pageOf(index: number): number {
  return Math.floor(index / QUEUE_PAGE_SIZE) + 1
}

export function pageOffset(page: number): number {
  return (page - 1) * QUEUE_PAGE_SIZE
}
