// Serves the built page the way the host does: the three embedded files only, the page with a
// content security policy, everything else 404. Every request path is recorded.
import { readFileSync, existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'

const FILES = [
  ['/index.html', 'index.html', 'text/html; charset=utf-8'],
  ['/assets/index.js', 'assets/index.js', 'text/javascript; charset=utf-8'],
  ['/assets/index.css', 'assets/index.css', 'text/css; charset=utf-8'],
]

// The host's policy, with 'unsafe-inline' left out of script-src and style-src to show that the
// page needs neither.
export const PAGE_CSP = [
  "default-src 'self'",
  "connect-src 'self'",
  "img-src 'self' https: http: data: blob:",
  "media-src 'self' https: http: data: blob:",
  "style-src 'self'",
  "script-src 'self'",
].join('; ')

export async function serveDist(distDir) {
  const files = new Map()
  for (const [path, file, type] of FILES) {
    const full = join(distDir, file)
    if (!existsSync(full)) throw new Error(`${full} is missing: run "npm run build" first`)
    files.set(path, { body: readFileSync(full), type })
  }
  const requests = []
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname
    requests.push(path)
    const file = files.get(path)
    if (!file) {
      res.writeHead(404, { 'content-type': 'text/plain' })
      res.end('not found')
      return
    }
    const headers = { 'content-type': file.type, 'cache-control': 'no-store' }
    if (path === '/index.html') headers['content-security-policy'] = PAGE_CSP
    res.writeHead(200, headers)
    res.end(file.body)
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', resolve)
  })
  const { port } = server.address()
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.()
        server.close(() => resolve())
      }),
  }
}
