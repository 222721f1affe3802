#!/usr/bin/env node
// What the open lyric overlay costs the page: the built page in Debian's Chromium against the
// browser tests' stub host, whose position moves on 500 ms every 500 ms through a lyric of a line
// every 2 s. For the same stretch of time with the overlay closed and then open, prints the
// page's script, layout and style-recalculation time per minute from Chromium's performance
// metrics, side by side. Figures only; nothing is asserted.
//
//   node bench/lyric_overlay_cost.mjs        (after "npm run build" in ui/)
//   BENCH_SECONDS=30 BENCH_RUNS=1
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { SNAPSHOT, startHarness, UI_DIR } from '../ui/e2e/harness.mjs'

const SECONDS = Number(process.env.BENCH_SECONDS || 30)
const RUNS = Number(process.env.BENCH_RUNS || 1)
const WARM_UP_MS = 2_000
const METRICS = [
  ['ScriptDuration', 'script'],
  ['LayoutDuration', 'layout'],
  ['RecalcStyleDuration', 'style recalculation'],
]

if (!existsSync(fileURLToPath(new URL('../ui/dist/index.html', import.meta.url)))) {
  console.error(`lyric_overlay_cost: no built page in ${UI_DIR}dist (run "npm run build" in ui/)`)
  process.exit(1)
}

const lyric = Array.from({ length: 240 }, (_, i) => {
  const ms = 1_000 + i * 2_000
  const mm = String(Math.floor(ms / 60_000)).padStart(2, '0')
  const ss = String(Math.floor((ms % 60_000) / 1000)).padStart(2, '0')
  return `[${mm}:${ss}.00]第 ${i + 1} 行 · 故事的小黄花 从出生那年就飘着`
}).join('\n')

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics')
  return Object.fromEntries(list.map((m) => [m.name, m.value]))
}

/** Milliseconds per minute of each metric over `seconds` of the page as it stands. */
async function measure(cdp, seconds) {
  await sleep(WARM_UP_MS)
  const before = await metrics(cdp)
  const started = performance.now()
  await sleep(seconds * 1000)
  const after = await metrics(cdp)
  const minutes = (performance.now() - started) / 60_000
  return Object.fromEntries(METRICS.map(([key]) => [key, ((after[key] - before[key]) * 1000) / minutes]))
}

const harness = await startHarness()
const totals = { closed: {}, open: {} }
try {
  for (let run = 0; run < RUNS; run++) {
    const { page } = await harness.openPage({
      lyric,
      snapshot: { ...SNAPSHOT, is_playing: true, position_ms: 0, duration_ms: 500_000 },
    })
    // The stub host's player plays on: 500 ms more every 500 ms.
    await page.evaluate(() => {
      setInterval(() => {
        const s = window.__melvoTest.state
        s.snapshot = { ...s.snapshot, position_ms: s.snapshot.position_ms + 500 }
      }, 500)
    })
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Performance.enable')
    for (const [state, open] of [['closed', false], ['open', true]]) {
      if (open) await page.locator('.cover-box').click()
      await page.locator('.lyric-line').first().waitFor({ state: open ? 'visible' : 'detached' })
      const figures = await measure(cdp, SECONDS)
      for (const [key, value] of Object.entries(figures)) totals[state][key] = (totals[state][key] ?? 0) + value / RUNS
    }
    await page.close()
  }
} finally {
  await harness.close()
}

const row = (label, a, b, ratio) =>
  console.log(`${label.padEnd(28)}${String(a).padStart(10)}${String(b).padStart(10)}${String(ratio).padStart(12)}`)
console.log(`lyric overlay: position +500 ms every 500 ms, a line every 2 s; ${SECONDS} s each, runs: ${RUNS}`)
row('ms per minute', 'closed', 'open', 'open/closed')
for (const [key, label] of METRICS) {
  const closed = totals.closed[key]
  const open = totals.open[key]
  row(label, closed.toFixed(1), open.toFixed(1), closed > 0 ? (open / closed).toFixed(2) : '-')
}
