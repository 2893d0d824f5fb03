import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { applyThemeColors } from './theme'

// jsdom has no CSS.supports; this one answers like a browser for hex colours, rgb(), a few names,
// the keywords every property takes, and variable references.
const KNOWN = /^(#[0-9a-f]{3,8}|rgb\(\d+, ?\d+, ?\d+\)|red|rebeccapurple|inherit|initial|unset|var\(--[\w-]+\))$/i

beforeEach(() => {
  vi.stubGlobal('CSS', { supports: (property: string, value: string) => property === 'color' && KNOWN.test(value) })
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  document.documentElement.removeAttribute('style')
})

const root = () => document.documentElement.style
const theme = (theme_color: string, theme_hover_color: string) => ({ theme_color, theme_hover_color })

describe('applyThemeColors', () => {
  it.each([
    ['two hex colours', theme('#0055aa', '#003377'), '#0055aa', '#003377'],
    ['a colour name and rgb()', theme('rebeccapurple', 'rgb(1, 2, 3)'), 'rebeccapurple', 'rgb(1, 2, 3)'],
    ['blanks around a colour', theme('  #0055aa ', ''), '#0055aa', ''],
    ['empty colours', theme('', ''), '', ''],
    ['something that is no colour', theme('banana', '#12345'), '', '#12345'],
    ['a declaration smuggled in', theme('red; background: url(https://evil.example/x)', 'red'), '', 'red'],
    ['keywords the engine takes for any property', theme('inherit', 'unset'), '', ''],
    ['a reference to another variable', theme('var(--color-danger)', 'rgb(1, 2, 3)'), '', 'rgb(1, 2, 3)'],
  ])('%s', (_what, config, color, hover) => {
    applyThemeColors(config)
    expect(root().getPropertyValue('--color-theme')).toBe(color)
    expect(root().getPropertyValue('--color-theme-hover')).toBe(hover)
  })

  it('drops an earlier server colour when the next set-up has none or a bad one', () => {
    applyThemeColors(theme('#0055aa', '#003377'))
    applyThemeColors(theme('', 'not-a-colour'))
    expect(root().getPropertyValue('--color-theme')).toBe('')
    expect(root().getPropertyValue('--color-theme-hover')).toBe('')
  })

  it('falls back to the style sheet\'s defaults where the engine cannot check colours', () => {
    vi.stubGlobal('CSS', undefined)
    applyThemeColors(theme('#0055aa', '#003377'))
    expect(root().getPropertyValue('--color-theme')).toBe('')
  })
})
