import { afterEach, describe, expect, it } from 'vitest'
import { needsLightText, useThemeColors, withAlpha } from './useThemeColors'

describe('needsLightText', () => {
  it.each([
    ['#1c9045', true], // 100.766
    ['#ffd700', false], // 202.45
    ['#bababa', true], // exactly 186
    ['#bbbbbb', false], // 187
    ['1c9045', true],
    ['FFD700', false],
    ['#000000', true],
    ['#ffffff', false],
    // Not readable by the rule: light text, as on the default theme.
    ['#fff', true],
    ['white', true],
    ['rgb(255, 255, 255)', true],
    ['', true],
  ])('%j needs light text: %s', (color, expected) => {
    expect(needsLightText(color)).toBe(expected)
  })
})

describe('useThemeColors', () => {
  const root = document.documentElement
  afterEach(() => {
    root.style.removeProperty('--color-theme')
    root.style.removeProperty('--color-theme-hover')
  })

  it('reads the colours set on the root element', () => {
    root.style.setProperty('--color-theme', '#ffd700')
    root.style.setProperty('--color-theme-hover', '#1c9045')
    expect(useThemeColors()).toEqual({
      themeColor: '#ffd700',
      themeHoverColor: '#1c9045',
      needLightTextColorForTheme: false,
      needLightTextColorForThemeHover: true,
    })
  })

  it('counts empty variables as #19853F and #0B7530', () => {
    root.style.setProperty('--color-theme', '')
    expect(useThemeColors()).toEqual({
      themeColor: '#19853F',
      themeHoverColor: '#0B7530',
      needLightTextColorForTheme: true,
      needLightTextColorForThemeHover: true,
    })
  })

  it('takes the style sheet value when the root has none of its own', () => {
    const sheet = document.createElement('style')
    sheet.textContent = ':root { --color-theme: #ffd700; }'
    document.head.append(sheet)
    try {
      expect(useThemeColors().themeColor).toBe('#ffd700')
    } finally {
      sheet.remove()
    }
  })
})

describe('withAlpha', () => {
  it.each([
    ['#1c9045', 0.5, 'rgba(28, 144, 69, 0.5)'],
    ['ffd700', 0.25, 'rgba(255, 215, 0, 0.25)'],
    ['red', 0.5, 'red'],
  ])('%s at %d is %s', (color, alpha, expected) => {
    expect(withAlpha(color, alpha)).toBe(expected)
  })
})
