// The host answers concurrent calls in any order. A view that may ask again before an answer
// arrives (another page, another ranking, another keyword) numbers its requests of one kind and
// applies only the answer to the newest.

export interface LatestRequest {
  /** Numbers a new request; earlier ones stop counting. */
  begin(): number
  /** Whether the request numbered `ticket` is still the newest. */
  isLatest(ticket: number): boolean
}

export function latestRequest(): LatestRequest {
  let newest = 0
  return {
    begin: () => ++newest,
    isLatest: (ticket) => ticket === newest,
  }
}
