// What the selection screen shows and ticks, as plain functions of its rows.

import type { DataroomRow } from './datarooms'
import { findNameCollisions } from './engine'

export type SortOrder = 'asc' | 'desc'

export const isSelectable = (row: DataroomRow): boolean => !row.encrypted

/**
 * The rows whose name holds the search text (trimmed, any case), by name in the
 * page's locale ignoring case and accents; ties keep the server's order.
 */
export function shownRows(rows: readonly DataroomRow[], search: string, order: SortOrder, locale?: string): DataroomRow[] {
  const needle = search.trim().toLowerCase()
  const kept = needle ? rows.filter((row) => row.name.toLowerCase().includes(needle)) : [...rows]
  const collator = new Intl.Collator(locale, { sensitivity: 'base' })
  kept.sort((a, b) => collator.compare(a.name, b.name))
  return order === 'desc' ? kept.reverse() : kept
}

/** Ticked on entry: every selectable row, less those deselected by a completed selection. */
export function initialTicks(rows: readonly DataroomRow[], completed: boolean, isDeselected: (id: string) => boolean): Set<string> {
  return new Set(rows.filter((row) => isSelectable(row) && !(completed && isDeselected(row.id))).map((row) => row.id))
}

/** The header box: ticked when there are shown selectable rows and all of them are ticked. */
export function allShownTicked(shown: readonly DataroomRow[], ticked: ReadonlySet<string>): boolean {
  const selectable = shown.filter(isSelectable)
  return selectable.length > 0 && selectable.every((row) => ticked.has(row.id))
}

/** The header box used: ticks all shown selectable rows, or unticks them when all are ticked; hidden rows keep theirs. */
export function toggleAllShown(shown: readonly DataroomRow[], ticked: ReadonlySet<string>): Set<string> {
  const next = new Set(ticked)
  const selectable = shown.filter(isSelectable)
  const tick = !allShownTicked(shown, ticked)
  for (const row of selectable) {
    if (tick) next.add(row.id)
    else next.delete(row.id)
  }
  return next
}

/** Ticked selectable rows, shown or not, whose names clash ignoring case. */
export function collidingRows(rows: readonly DataroomRow[], ticked: ReadonlySet<string>): Set<string> {
  return findNameCollisions(rows.filter((row) => isSelectable(row) && ticked.has(row.id)))
}

/** Every listed row without a tick, encrypted ones included, in list order. */
export function deselectedRows(rows: readonly DataroomRow[], ticked: ReadonlySet<string>): DataroomRow[] {
  return rows.filter((row) => !ticked.has(row.id))
}

/** The link text for the server: its address without the scheme. */
export function serverLinkText(url: string): string {
  return url.replace(/^https?:\/\//i, '')
}
