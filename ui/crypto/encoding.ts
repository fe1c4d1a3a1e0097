// Byte strings at the edges: base64url text, fixed-width integers and UTF-8.
// Pure functions: they work before libsodium has started.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
const URL_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_'

const SEXTET = new Int8Array(128).fill(-1)
for (let i = 0; i < ALPHABET.length; i++) SEXTET[ALPHABET.charCodeAt(i)] = i

/** Unpadded base64url text of the bytes; one canonical text per byte string. */
export function uint8ArrayToBase64Url(bytes: Uint8Array): string {
  let out = ''
  let i = 0
  for (; i + 3 <= bytes.length; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!
    out += URL_ALPHABET[n >> 18]! + URL_ALPHABET[(n >> 12) & 63]! + URL_ALPHABET[(n >> 6) & 63]! + URL_ALPHABET[n & 63]!
  }
  const rest = bytes.length - i
  if (rest === 1) {
    const n = bytes[i]! << 16
    out += URL_ALPHABET[n >> 18]! + URL_ALPHABET[(n >> 12) & 63]!
  } else if (rest === 2) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8)
    out += URL_ALPHABET[n >> 18]! + URL_ALPHABET[(n >> 12) & 63]! + URL_ALPHABET[(n >> 6) & 63]!
  }
  return out
}

const isAsciiWhiteSpace = (c: string): boolean =>
  c === ' ' || c === '\t' || c === '\n' || c === '\f' || c === '\r'

/**
 * Bytes of a base64url text. Also takes standard base64, with full, partial or no
 * padding, and ignores the leftover bits of the last character, as browsers' atob does.
 */
export function uint8ArrayFromBase64Url(text: string): Uint8Array {
  let data = text.replace(/-/g, '+').replace(/_/g, '/')
  // Padding is counted on the raw length, white space included, as peers have always done.
  const r = data.length % 4
  if (r !== 0) data += '='.repeat(4 - r)

  data = Array.from(data).filter((c) => !isAsciiWhiteSpace(c)).join('')
  if (data.length % 4 === 0) {
    if (data.endsWith('==')) data = data.slice(0, -2)
    else if (data.endsWith('=')) data = data.slice(0, -1)
  }
  if (data.length % 4 === 1) throw new Error('Invalid base64url text: wrong length')

  const out = new Uint8Array(Math.floor((data.length * 3) / 4))
  let buffer = 0
  let bits = 0
  let o = 0
  for (let i = 0; i < data.length; i++) {
    const code = data.charCodeAt(i)
    const value = code < 128 ? SEXTET[code]! : -1
    if (value < 0) throw new Error(`Invalid base64url text: unexpected character at ${i}`)
    buffer = ((buffer << 6) | value) & 0xffffff
    bits += 6
    if (bits >= 8) {
      bits -= 8
      out[o++] = (buffer >> bits) & 0xff
    }
  }
  return out
}

/** Same as `uint8ArrayToBase64Url`, under the name used for public keys. */
export function publicKeyToBase64(bytes: Uint8Array): string {
  return uint8ArrayToBase64Url(bytes)
}

/** Same as `uint8ArrayFromBase64Url`; the length is left to the primitive that uses the key. */
export function publicKeyFromBase64(text: string): Uint8Array {
  return uint8ArrayFromBase64Url(text)
}

/**
 * Big-endian form of a whole number in `width` bytes: higher bytes are dropped and
 * negative numbers come out in two's complement.
 */
export function uint8ArrayFromNumber(value: number, width = 8): Uint8Array {
  if (!Number.isInteger(value)) throw new Error(`Not a whole number: ${value}`)
  if (!Number.isInteger(width) || width < 0) throw new Error(`Bad byte width: ${width}`)
  const out = new Uint8Array(width)
  let rest = value
  for (let i = width - 1; i >= 0; i--) {
    out[i] = ((rest % 256) + 256) % 256
    rest = Math.floor(rest / 256)
  }
  return out
}

const encoder = new TextEncoder()

/** UTF-8 bytes of a text; an unpaired surrogate becomes U+FFFD, no byte-order mark. */
export function utf8Encode(text: string): Uint8Array {
  return encoder.encode(text)
}

/** Text of UTF-8 bytes; malformed sequences become U+FFFD, a leading byte-order mark is dropped. */
export function utf8Decode(bytes: Uint8Array): string {
  return new TextDecoder('utf-8').decode(bytes)
}
