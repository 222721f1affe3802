// Runs the Vitest suite and writes {"passed":N,"failed":M} to $MELVO_RESULTS_DIR/ui-unit.json.
// A run that fails to load a file, errors outside a test or runs no test at all fails.
import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

const uiDir = fileURLToPath(new URL('..', import.meta.url))
const scratch = mkdtempSync(join(tmpdir(), 'melvo-ui-unit-'))
const report = join(scratch, 'vitest.json')

const run = spawnSync(
  process.execPath,
  [
    join(uiDir, 'node_modules/vitest/vitest.mjs'),
    'run',
    '--reporter=default',
    '--reporter=json',
    `--outputFile.json=${report}`,
    ...process.argv.slice(2),
  ],
  { cwd: uiDir, stdio: 'inherit' },
)

let passed = 0
let failed = 0
try {
  const result = JSON.parse(readFileSync(report, 'utf8'))
  passed = result.numPassedTests ?? 0
  failed = result.numFailedTests ?? 0
  // A file that did not load has no failed test of its own; count it once.
  for (const file of result.testResults ?? []) {
    const failedTests = (file.assertionResults ?? []).filter((t) => t.status === 'failed').length
    if (file.status === 'failed' && failedTests === 0) failed += 1
  }
} catch (e) {
  console.error(`ui-unit: no readable Vitest report (${e.message})`)
}
rmSync(scratch, { recursive: true, force: true })

if (run.status !== 0 && failed === 0) failed = 1
if (passed + failed === 0) {
  console.error('ui-unit: no test ran')
  failed = 1
}

if (process.env.MELVO_RESULTS_DIR) {
  mkdirSync(process.env.MELVO_RESULTS_DIR, { recursive: true })
  writeFileSync(join(process.env.MELVO_RESULTS_DIR, 'ui-unit.json'), JSON.stringify({ passed, failed }) + '\n')
}
console.log(`ui-unit: ${passed} passed, ${failed} failed`)
process.exit(failed > 0 || run.status !== 0 ? 1 : 0)
