import { describe, expect, it } from 'vitest'
import { fromBase64, toBase64 } from './base64'

const sample = (n: number) => new Uint8Array(n).map((_, i) => (i * 7919 + 13) % 256)
const viaBtoa = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes))

describe('Base64', () => {
  it.each([0, 1, 2, 3, 4, 5, 6, 64, 1000, 65537])('encodes %i bytes as btoa does and decodes them back', (n) => {
    const bytes = sample(n)
    expect(toBase64(bytes)).toBe(viaBtoa(bytes))
    expect(fromBase64(viaBtoa(bytes))).toEqual(bytes)
  })

  it.each([
    ['without padding', 'AAEC+v8', [0, 1, 2, 250, 255]],
    ['with padding', 'aGk=', [104, 105]],
    ['empty', '', []],
  ])('decodes a text %s', (_, text, bytes) => {
    expect([...fromBase64(text)]).toEqual(bytes)
  })

  it.each(['AA-A', 'AAA\u00e9', 'A', 'AA AA'])('refuses %j', (text) => {
    expect(() => fromBase64(text)).toThrow(SyntaxError)
  })
})
