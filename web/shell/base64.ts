// Base64 for the bytes that cross the bridge (download chunks, request and
// response bodies): typed-array loops over lookup tables, many times faster in
// the page than building binary strings for btoa and atob.

const BASE64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
// Two output characters (as ASCII codes) for each 12 bits of input.
const BASE64_PAIRS = (() => {
  const pairs = new Uint16Array(4096)
  for (let i = 0; i < 4096; i++)
    pairs[i] = BASE64_ALPHABET.charCodeAt(i >> 6) | (BASE64_ALPHABET.charCodeAt(i & 63) << 8)
  return pairs
})()
const ascii = new TextDecoder()

/** Base64 of the bytes. */
export function toBase64(bytes: Uint8Array): string {
  const whole = bytes.length - (bytes.length % 3)
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4)
  const pairs = new Uint16Array(out.buffer, 0, whole / 3 * 2)
  let o = 0
  for (let i = 0; i < whole; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2]
    pairs[o++] = BASE64_PAIRS[n >> 12]
    pairs[o++] = BASE64_PAIRS[n & 4095]
  }
  if (whole < bytes.length) {
    const rest = bytes.length - whole
    const n = (bytes[whole] << 16) | (rest === 2 ? bytes[whole + 1] << 8 : 0)
    const at = (whole / 3) * 4
    out[at] = BASE64_ALPHABET.charCodeAt(n >> 18)
    out[at + 1] = BASE64_ALPHABET.charCodeAt((n >> 12) & 63)
    out[at + 2] = rest === 2 ? BASE64_ALPHABET.charCodeAt((n >> 6) & 63) : 61
    out[at + 3] = 61
  }
  return ascii.decode(out)
}

const BASE64_VALUES = (() => {
  const values = new Uint8Array(256).fill(255)
  for (let i = 0; i < 64; i++) values[BASE64_ALPHABET.charCodeAt(i)] = i
  return values
})()
const encoder = new TextEncoder()

/** The bytes of a Base64 text (padding optional); fails on any other character. */
export function fromBase64(text: string): Uint8Array {
  const codes = encoder.encode(text)
  let n = codes.length
  while (n > 0 && codes[n - 1] === 61) n--
  if (n % 4 === 1) throw new SyntaxError('Base64 text has a dangling character')
  const out = new Uint8Array((n * 3) >> 2)
  let bad = 0
  let o = 0
  let i = 0
  for (; i + 4 <= n; i += 4) {
    const a = BASE64_VALUES[codes[i]]
    const b = BASE64_VALUES[codes[i + 1]]
    const c = BASE64_VALUES[codes[i + 2]]
    const d = BASE64_VALUES[codes[i + 3]]
    bad |= a | b | c | d
    const v = (a << 18) | (b << 12) | (c << 6) | d
    out[o++] = v >> 16
    out[o++] = (v >> 8) & 255
    out[o++] = v & 255
  }
  if (i < n) {
    const a = BASE64_VALUES[codes[i]]
    const b = BASE64_VALUES[codes[i + 1]]
    const c = n - i === 3 ? BASE64_VALUES[codes[i + 2]] : 0
    bad |= a | b | c
    const v = (a << 18) | (b << 12) | (c << 6)
    out[o++] = v >> 16
    if (n - i === 3) out[o++] = (v >> 8) & 255
  }
  // Every valid value is below 64; a non-alphabet character (or one beyond U+007F) sets bit 6 or 7.
  if (bad & 0xc0) throw new SyntaxError('Base64 text holds a character outside its alphabet')
  return out
}
