// A small PNG made here, so the login dialog has a code-like picture to show without any file or
// network: 25 x 25 modules of 4 px, finder squares in three corners and a fixed speckle elsewhere.
import { deflateSync } from 'node:zlib'

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(bytes) {
  let c = 0xffffffff
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length)
  out.writeUInt32BE(data.length, 0)
  out.write(type, 4, 'ascii')
  data.copy(out, 8)
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length)
  return out
}

function dark(x, y, n) {
  const finder = (fx, fy) => {
    const dx = x - fx
    const dy = y - fy
    if (dx < 0 || dy < 0 || dx > 6 || dy > 6) return null
    const ring = Math.max(Math.abs(dx - 3), Math.abs(dy - 3))
    return ring !== 2
  }
  const f = finder(0, 0) ?? finder(n - 7, 0) ?? finder(0, n - 7)
  if (f !== null) return f
  return ((x * 7 + y * 13 + x * y) % 5) < 2
}

export function codePictureDataUrl(modules = 25, scale = 4) {
  const size = modules * scale
  const rows = []
  for (let py = 0; py < size; py++) {
    const row = Buffer.alloc(1 + size)
    for (let px = 0; px < size; px++) {
      row[1 + px] = dark(Math.floor(px / scale), Math.floor(py / scale), modules) ? 0 : 255
    }
    rows.push(row)
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(size, 0)
  header.writeUInt32BE(size, 4)
  header[8] = 8 // bit depth
  header[9] = 0 // greyscale
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ])
  return `data:image/png;base64,${png.toString('base64')}`
}
