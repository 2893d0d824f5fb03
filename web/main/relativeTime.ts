// "5 minutes ago" for the header's last synchronisation time.

export function formatRelativeTime(then: Date | number, now: Date | number, locale: string): string {
  const s = Math.max(0, Math.round((Number(now) - Number(then)) / 1000))
  const m = Math.round(s / 60)
  const h = Math.round(s / 3600)
  const d = Math.round(s / 86400)
  const format = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' })
  if (s < 60) return format.format(-s, 'second')
  if (m < 60) return format.format(-m, 'minute')
  if (h < 24) return format.format(-h, 'hour')
  return format.format(-d, 'day')
}

/** How often the header's "now" moves on without a new synchronisation. */
export const NOW_REFRESH_MS = 30_000
