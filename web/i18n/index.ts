import { createI18n } from 'vue-i18n'
import en, { type MessageSchema } from './en'
import de from './de'
import fr from './fr'

export const locales = ['en', 'de', 'fr'] as const
export type Locale = (typeof locales)[number]

/** First supported language of the user's preference list, by its primary subtag; English otherwise. */
export function pickLocale(preferred: readonly string[]): Locale {
  for (const tag of preferred) {
    const primary = tag.toLowerCase().split(/[-_]/)[0]
    const match = locales.find((l) => l === primary)
    if (match) return match
  }
  return 'en'
}

export function createAppI18n(locale: Locale = pickLocale(navigator.languages ?? [navigator.language])) {
  return createI18n<[MessageSchema], Locale>({
    legacy: false,
    locale,
    fallbackLocale: 'en',
    messages: { en, de, fr },
  })
}
