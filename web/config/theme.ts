// Paints the page in the customer's colours from the configuration profile.

import type { ServerConfiguration } from './serverConfiguration'

export const DEFAULT_THEME_COLOR = '#1c9045'
export const DEFAULT_THEME_HOVER_COLOR = '#16770e'

export const THEME_VARIABLE = '--color-theme'
export const THEME_HOVER_VARIABLE = '--color-theme-hover'

// The engine also accepts keywords that would make the variable inherit or reset, and
// references to other variables, for any property; none of them is a colour.
const NOT_A_COLOUR = /^(inherit|initial|unset|revert|revert-layer)$|\b(var|env)\(/i

function isColor(value: string): boolean {
  if (NOT_A_COLOUR.test(value)) return false
  return typeof CSS !== 'undefined' && typeof CSS.supports === 'function' && CSS.supports('color', value)
}

// An empty or unusable value drops the element's own setting, so the style sheet's default holds.
function setColor(root: HTMLElement, variable: string, value: string): void {
  const color = value.trim()
  if (color && isColor(color)) root.style.setProperty(variable, color)
  else {
    if (color) console.warn(`[Theme] Ignoring ${variable}: the server's value is not a colour`)
    root.style.removeProperty(variable)
  }
}

export function applyThemeColors(
  config: Pick<ServerConfiguration, 'theme_color' | 'theme_hover_color'>,
  root: HTMLElement = document.documentElement,
): void {
  setColor(root, THEME_VARIABLE, config.theme_color ?? '')
  setColor(root, THEME_HOVER_VARIABLE, config.theme_hover_color ?? '')
}
