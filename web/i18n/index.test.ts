import { describe, expect, it } from 'vitest'
import { pickLocale } from '.'

describe('pickLocale', () => {
  it.each([
    [['de-DE', 'en-US'], 'de'],
    [['fr_CA'], 'fr'],
    [['FR'], 'fr'],
    [['es-ES', 'ja', 'fr-BE'], 'fr'],
    [['pt-BR', 'ja'], 'en'],
    [['en-GB', 'de'], 'en'],
    [[], 'en'],
  ])('picks from %j: %s', (preferred, locale) => {
    expect(pickLocale(preferred)).toBe(locale)
  })
})
