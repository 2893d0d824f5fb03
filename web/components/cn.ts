import { normalizeClass } from 'vue'

/**
 * Joins class lists, dropping an earlier utility class when a later one sets the same CSS property
 * under the same variants, so a screen's extra classes win over a component's own regardless of the
 * order Tailwind emits them in. Classes it does not know are always kept.
 */
export function cn(...inputs: unknown[]): string {
  const tokens = normalizeClass(inputs).split(/\s+/).filter(Boolean)
  const taken = new Set<string>()
  const kept: string[] = []
  for (let i = tokens.length - 1; i >= 0; i--) {
    const token = tokens[i]
    const { variants, utility } = splitVariants(token)
    const group = groupOf(utility)
    if (group === undefined) {
      kept.push(token)
      continue
    }
    const key = `${variants}|${group}`
    if (taken.has(key)) continue
    kept.push(token)
    taken.add(key)
    for (const covered of COVERS[group] ?? []) taken.add(`${variants}|${covered}`)
  }
  // kept runs from the last class to the first; the same class given twice stays at its last place.
  return [...new Set(kept)].reverse().join(' ')
}

function splitVariants(token: string): { variants: string; utility: string } {
  let depth = 0
  let cut = -1
  for (let i = 0; i < token.length; i++) {
    const c = token[i]
    if (c === '[') depth++
    else if (c === ']') depth--
    else if (c === ':' && depth === 0) cut = i
  }
  const variants = token.slice(0, cut + 1)
  let utility = token.slice(cut + 1)
  let important = ''
  if (utility.startsWith('!')) {
    important = '!'
    utility = utility.slice(1)
  }
  if (utility.startsWith('-')) utility = utility.slice(1)
  return { variants: variants + important, utility }
}

const SIDES = ['t', 'r', 'b', 'l', 's', 'e', 'x', 'y']
const CORNERS = ['t', 'r', 'b', 'l', 's', 'e', 'tl', 'tr', 'br', 'bl', 'ss', 'se', 'es', 'ee']

/** Which groups a group overrides as a whole (p-4 after px-2 replaces it; px-2 after p-4 adds to it). */
const COVERS: Record<string, string[]> = {
  p: SIDES.map((s) => `p${s}`),
  px: ['pl', 'pr', 'ps', 'pe'],
  py: ['pt', 'pb'],
  m: SIDES.map((s) => `m${s}`),
  mx: ['ml', 'mr', 'ms', 'me'],
  my: ['mt', 'mb'],
  inset: ['inset-x', 'inset-y', 'top', 'right', 'bottom', 'left', 'start', 'end'],
  'inset-x': ['left', 'right'],
  'inset-y': ['top', 'bottom'],
  gap: ['gap-x', 'gap-y'],
  size: ['w', 'h'],
  rounded: CORNERS.map((c) => `rounded-${c}`),
  'rounded-t': ['rounded-tl', 'rounded-tr'],
  'rounded-r': ['rounded-tr', 'rounded-br'],
  'rounded-b': ['rounded-br', 'rounded-bl'],
  'rounded-l': ['rounded-tl', 'rounded-bl'],
  'rounded-s': ['rounded-ss', 'rounded-es'],
  'rounded-e': ['rounded-se', 'rounded-ee'],
  'border-w': SIDES.map((s) => `border-w-${s}`),
  'border-w-x': ['border-w-l', 'border-w-r'],
  'border-w-y': ['border-w-t', 'border-w-b'],
  'border-color': SIDES.map((s) => `border-color-${s}`),
  overflow: ['overflow-x', 'overflow-y'],
  truncate: ['text-overflow', 'whitespace', 'overflow', 'overflow-x', 'overflow-y'],
}

const FONT_SIZES = /^(xs|sm|base|lg|xl|[2-9]xl)$/
const LENGTH = /^(\d|\[(\d|\.|calc|length:|var\(--[\w-]*size))/
const WEIGHTS = /^(thin|extralight|light|normal|medium|semibold|bold|extrabold|black|\[\d+\])$/
const BORDER_STYLES = /^(solid|dashed|dotted|double|hidden|none)$/
const SHADOW_SIZES = /^(sm|md|lg|xl|2xl|inner|none|\[.*\d.*px.*\])$/
const WIDTH_VALUE = /^(\d+|\[\d.*\])$/

const EXACT: Record<string, string> = {
  block: 'display', 'inline-block': 'display', inline: 'display', flex: 'display',
  'inline-flex': 'display', grid: 'display', 'inline-grid': 'display', hidden: 'display',
  table: 'display', contents: 'display', 'flow-root': 'display', 'list-item': 'display',
  static: 'position', fixed: 'position', absolute: 'position', relative: 'position', sticky: 'position',
  visible: 'visibility', invisible: 'visibility', collapse: 'visibility',
  'flex-row': 'flex-direction', 'flex-row-reverse': 'flex-direction',
  'flex-col': 'flex-direction', 'flex-col-reverse': 'flex-direction',
  'flex-wrap': 'flex-wrap', 'flex-nowrap': 'flex-wrap', 'flex-wrap-reverse': 'flex-wrap',
  grow: 'grow', shrink: 'shrink',
  truncate: 'truncate', 'text-ellipsis': 'text-overflow', 'text-clip': 'text-overflow',
  underline: 'decoration-line', overline: 'decoration-line', 'line-through': 'decoration-line',
  'no-underline': 'decoration-line',
  uppercase: 'text-transform', lowercase: 'text-transform', capitalize: 'text-transform',
  'normal-case': 'text-transform',
  italic: 'font-style', 'not-italic': 'font-style',
  'sr-only': 'sr-only', 'not-sr-only': 'sr-only',
  border: 'border-w', rounded: 'rounded', shadow: 'shadow-size', ring: 'ring-w', 'ring-inset': 'ring-inset',
  outline: 'outline-style', 'outline-none': 'outline-style', transition: 'transition',
}

const PREFIX_GROUPS: [RegExp, string][] = [
  [/^(p|px|py|pt|pr|pb|pl|ps|pe)-/, '$1'],
  [/^(m|mx|my|mt|mr|mb|ml|ms|me)-/, '$1'],
  [/^(inset|inset-x|inset-y)-/, '$1'],
  [/^(top|right|bottom|left|start|end)-/, '$1'],
  [/^(gap|gap-x|gap-y)-/, '$1'],
  [/^(space-x|space-y)-/, '$1'],
  [/^(min-w|max-w|min-h|max-h|size|w|h)-/, '$1'],
  [/^z-/, 'z'],
  [/^flex-/, 'flex'],
  [/^(grow|shrink|basis|order)-/, '$1'],
  [/^justify-items-/, 'justify-items'],
  [/^justify-self-/, 'justify-self'],
  [/^justify-/, 'justify-content'],
  [/^items-/, 'align-items'],
  [/^self-/, 'align-self'],
  [/^content-/, 'align-content'],
  [/^place-(content|items|self)-/, 'place-$1'],
  [/^leading-/, 'leading'],
  [/^tracking-/, 'tracking'],
  [/^whitespace-/, 'whitespace'],
  [/^break-/, 'word-break'],
  [/^decoration-/, 'decoration'],
  [/^opacity-/, 'opacity'],
  [/^cursor-/, 'cursor'],
  [/^pointer-events-/, 'pointer-events'],
  [/^select-/, 'user-select'],
  [/^overflow-(x|y)-/, 'overflow-$1'],
  [/^overflow-/, 'overflow'],
  [/^object-(contain|cover|fill|none|scale-down)$/, 'object-fit'],
  [/^object-/, 'object-position'],
  [/^aspect-/, 'aspect'],
  [/^transition-/, 'transition'],
  [/^duration-/, 'duration'],
  [/^ease-/, 'ease'],
  [/^delay-/, 'delay'],
  [/^animate-/, 'animate'],
  [/^(translate-x|translate-y|rotate|scale|scale-x|scale-y|origin)-/, '$1'],
  [/^(brightness|contrast|grayscale|blur)-/, '$1'],
  [/^fill-/, 'fill'],
  [/^outline-offset-/, 'outline-offset'],
]

function groupOf(utility: string): string | undefined {
  const exact = EXACT[utility]
  if (exact) return exact
  for (const [pattern, group] of PREFIX_GROUPS) {
    const match = pattern.exec(utility)
    if (match) return group.replace(/\$(\d)/g, (_, n: string) => match[Number(n)] ?? '')
  }
  const dash = utility.indexOf('-')
  if (dash < 0) return undefined
  const head = utility.slice(0, dash)
  const rest = utility.slice(dash + 1)
  switch (head) {
    case 'text':
      if (FONT_SIZES.test(rest) || LENGTH.test(rest)) return 'font-size'
      if (/^(left|center|right|justify|start|end)$/.test(rest)) return 'text-align'
      return 'text-color'
    case 'font':
      return WEIGHTS.test(rest) ? 'font-weight' : 'font-family'
    case 'bg':
      if (/^(fixed|local|scroll)$/.test(rest)) return 'bg-attachment'
      if (/^(auto|cover|contain)$/.test(rest)) return 'bg-size'
      if (/^(no-repeat|repeat|repeat-x|repeat-y|repeat-round|repeat-space)$/.test(rest)) return 'bg-repeat'
      if (/^(none|gradient-)/.test(rest)) return 'bg-image'
      if (/^(bottom|center|left|right|top)/.test(rest)) return 'bg-position'
      return 'bg-color'
    case 'rounded': {
      const corner = CORNERS.find((c) => rest === c || rest.startsWith(`${c}-`))
      return corner ? `rounded-${corner}` : 'rounded'
    }
    case 'border': {
      if (BORDER_STYLES.test(rest)) return 'border-style'
      const side = SIDES.find((s) => rest === s || rest.startsWith(`${s}-`))
      const value = side ? rest.slice(side.length + 1) : rest
      if (side && (value === '' || WIDTH_VALUE.test(value))) return `border-w-${side}`
      if (!side && WIDTH_VALUE.test(value)) return 'border-w'
      return side ? `border-color-${side}` : 'border-color'
    }
    case 'shadow':
      return SHADOW_SIZES.test(rest) ? 'shadow-size' : 'shadow-color'
    case 'ring':
      if (rest.startsWith('offset-')) return WIDTH_VALUE.test(rest.slice(7)) ? 'ring-offset-w' : 'ring-offset-color'
      return WIDTH_VALUE.test(rest) ? 'ring-w' : 'ring-color'
    case 'outline':
      if (/^(dashed|dotted|double)$/.test(rest)) return 'outline-style'
      return WIDTH_VALUE.test(rest) ? 'outline-w' : 'outline-color'
    case 'stroke':
      return WIDTH_VALUE.test(rest) ? 'stroke-w' : 'stroke-color'
    default:
      return undefined
  }
}
