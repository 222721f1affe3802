// The host embeds dist/ by fixed names; anything more or less would be served wrong or not at all.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'

const dist = fileURLToPath(new URL('../dist/', import.meta.url))
const expected = ['assets/index.css', 'assets/index.js', 'index.html']

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name)
    return statSync(full).isDirectory() ? walk(full) : [relative(dist, full).split('\\').join('/')]
  })
}

const problems = []
const found = walk(dist).sort()
if (JSON.stringify(found) !== JSON.stringify(expected)) {
  problems.push(`dist holds ${JSON.stringify(found)}, expected ${JSON.stringify(expected)}`)
}
const html = readFileSync(join(dist, 'index.html'), 'utf8')
const scripts = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)]
if (scripts.length !== 1) problems.push(`index.html has ${scripts.length} script elements, expected 1`)
for (const s of scripts) {
  if (s[1].trim() !== '') problems.push('index.html has an inline script')
  if (!/\bsrc="\/assets\/index\.js"/.test(s[0])) problems.push(`unexpected script element: ${s[0]}`)
}
if (!html.includes('href="/assets/index.css"')) problems.push('index.html does not link /assets/index.css')

if (problems.length) {
  for (const p of problems) console.error(`check-dist: ${p}`)
  process.exit(1)
}
console.log('check-dist: index.html, assets/index.js and assets/index.css')
