// Runs the browser tests against dist/ (it builds nothing) and writes {"passed":N,"failed":M} to
// $MELVO_RESULTS_DIR/ui-e2e.json. A run with no test, or one that fails to load a file, fails.
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { run } from 'node:test'
import { spec } from 'node:test/reporters'
import { HOST_CALLS_FILE } from './harness.mjs'

const e2eDir = fileURLToPath(new URL('.', import.meta.url))

// The record of this run's host calls starts empty.
mkdirSync(dirname(HOST_CALLS_FILE), { recursive: true })
writeFileSync(HOST_CALLS_FILE, '')
const files = readdirSync(e2eDir)
  .filter((f) => f.endsWith('.test.mjs'))
  .map((f) => join(e2eDir, f))

let passed = 0
let failed = 0
const stream = run({ files, concurrency: 1, timeout: 5 * 60_000 })
stream.on('test:pass', (data) => {
  if (data.details?.type !== 'suite') passed += 1
})
stream.on('test:fail', (data) => {
  if (data.details?.type !== 'suite') failed += 1
})
await new Promise((resolve, reject) => {
  const out = stream.compose(new spec())
  out.pipe(process.stdout)
  out.on('end', resolve)
  out.on('error', reject)
})

if (passed + failed === 0) {
  console.error('ui-e2e: no test ran')
  failed = 1
}
if (process.env.MELVO_RESULTS_DIR) {
  mkdirSync(process.env.MELVO_RESULTS_DIR, { recursive: true })
  writeFileSync(join(process.env.MELVO_RESULTS_DIR, 'ui-e2e.json'), JSON.stringify({ passed, failed }) + '\n')
}
console.log(`ui-e2e: ${passed} passed, ${failed} failed`)
process.exit(failed > 0 ? 1 : 0)
