// Reading the service's sign-in replies. The host hands them over unchanged, so any field may be
// missing or of another type; what the user reads of them is always plain text.

type Raw = Record<string, unknown>

function record(value: unknown): Raw | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Raw) : null
}

/** "1" and exactly ten more digits, after trimming; a blank inside is refused. */
export function isMobileNumber(text: string): boolean {
  return /^1[0-9]{10}$/.test(text.trim())
}

/** A reply field as text for the user: texts and finite numbers; anything else counts as absent. */
export function fieldText(value: unknown): string {
  if (typeof value === 'string') return value
  if (typeof value === 'number' && Number.isFinite(value)) return String(value)
  return ''
}

/** The reply's top-level status when it is a number, else null. */
export function replyStatus(reply: unknown): number | null {
  const status = record(reply)?.status
  return typeof status === 'number' ? status : null
}

/** The first of the reply's fields that holds a text, else the fallback. */
export function replyMessage(reply: unknown, keys: readonly string[], fallback: string): string {
  const r = record(reply)
  for (const key of keys) {
    const text = r ? fieldText(r[key]) : ''
    if (text) return text
  }
  return fallback
}

export interface QrCode {
  key: string
  /** An image address (usually a data address), or empty. */
  image: string
}

/** The key and picture of a get_qr_key reply; null without a usable data.qrcode. */
export function qrCodeOf(reply: unknown): QrCode | null {
  const data = record(record(reply)?.data)
  if (!data) return null
  const key = fieldText(data.qrcode)
  if (!key) return null
  const image = typeof data.qrcode_img === 'string' ? data.qrcode_img : ''
  return { key, image }
}

/** data.status of a check_qr_status reply when it is a number, and data.nickname as text. */
export function qrStatusOf(reply: unknown): { status: number | null; nickname: string } {
  const data = record(record(reply)?.data)
  const status = data?.status
  return { status: typeof status === 'number' ? status : null, nickname: fieldText(data?.nickname) }
}

/** The first n characters (not UTF-16 units) of a text. */
export function leadingChars(text: string, n: number): string {
  return Array.from(text).slice(0, n).join('')
}
