/** What an empty theme variable counts as when choosing a text colour. */
export const FALLBACK_THEME_COLOR = '#19853F'
export const FALLBACK_THEME_HOVER_COLOR = '#0B7530'

const SIX_HEX = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i

/**
 * Whether text on this background must be light: six hex digits (with or without "#") whose weighted
 * brightness is 186 or less. A colour the rule cannot read (three digits, a name, rgb()) gets light
 * text, as the default theme does.
 */
export function needsLightText(color: string): boolean {
  const match = SIX_HEX.exec(color.trim())
  if (!match) return true
  const [red, green, blue] = match.slice(1).map((part) => parseInt(part, 16))
  return 0.299 * red + 0.587 * green + 0.114 * blue <= 186
}

/** The colour at the given opacity as rgba(); a colour that is not six hex digits is answered unchanged. */
export function withAlpha(color: string, alpha: number): string {
  const match = SIX_HEX.exec(color.trim())
  if (!match) return color
  const [red, green, blue] = match.slice(1).map((part) => parseInt(part, 16))
  return `rgba(${red}, ${green}, ${blue}, ${alpha})`
}

function readRootVariable(name: string): string {
  const root = document.documentElement
  // The root's own style carries the server's colours; the style sheet carries the defaults.
  return (root.style.getPropertyValue(name) || getComputedStyle(root).getPropertyValue(name)).trim()
}

/** The theme colours as they stand when the calling component is set up. */
export function useThemeColors() {
  const themeColor = readRootVariable('--color-theme') || FALLBACK_THEME_COLOR
  const themeHoverColor = readRootVariable('--color-theme-hover') || FALLBACK_THEME_HOVER_COLOR
  return {
    themeColor,
    themeHoverColor,
    needLightTextColorForTheme: needsLightText(themeColor),
    needLightTextColorForThemeHover: needsLightText(themeHoverColor),
  }
}
