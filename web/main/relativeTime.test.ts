import { describe, expect, it } from 'vitest'
import { formatRelativeTime } from './relativeTime'

const NOW = Date.UTC(2026, 0, 1, 12)

describe('formatRelativeTime', () => {
  it.each([
    ['a time in the future reads as now', 5_000, 'en', 'now'],
    ['now', 0, 'en', 'now'],
    ['59 seconds', -59_000, 'en', '59 seconds ago'],
    ['60 seconds are a minute', -60_000, 'en', '1 minute ago'],
    ['29.4 seconds round to 29', -29_400, 'en', '29 seconds ago'],
    ['59.4 minutes', -59.4 * 60_000, 'en', '59 minutes ago'],
    ['59.6 minutes round to 60: hours', -59.6 * 60_000, 'en', '1 hour ago'],
    ['23 hours', -23 * 3_600_000, 'en', '23 hours ago'],
    ['a day', -24 * 3_600_000, 'en', 'yesterday'],
    ['German minutes', -5 * 60_000, 'de', 'vor 5 Minuten'],
  ])('%s', (_, offset, locale, expected) => {
    expect(formatRelativeTime(NOW + offset, NOW, locale)).toBe(expected)
  })
})
