import { describe, expect, it } from 'vitest'
import { errorText, redactName, redactPath } from './log'
import { DBError } from './types'

describe('redaction', () => {
  it.each([
    ['/Room/A/', 'path#ab96d4e29b3562ea(depth=2)'],
    ['\\Room\\A', 'path#ab96d4e29b3562ea(depth=2)'],
    ['Room/A', 'path#ab96d4e29b3562ea(depth=2)'],
    ['//', '<empty>'],
    ['', '<empty>'],
  ])('redactPath(%j) → %s', (path, expected) => {
    expect(redactPath(path)).toBe(expected)
  })

  it('hashes a name over its UTF-8 bytes', () => {
    expect(redactName('Ünï')).toBe('name#03ce6396e4a7dc36')
    expect(redactName('')).toBe('<empty>')
  })
})

describe('errorText', () => {
  it.each([
    [DBError.notFound('gone'), 'DBError: gone'],
    [new Error('boom'), 'Error: boom'],
    ['error returned from database: (code: 10) disk I/O error', 'error returned from database: (code: 10) disk I/O error'],
  ])('%s', (err, text) => {
    expect(errorText(err)).toBe(text)
  })
})
