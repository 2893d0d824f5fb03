import { createI18n } from 'vue-i18n'
import en, { type MessageSchema } from './en'
import de from './de'
import fr from './fr'
import { locale as systemLocale } from '../shell/os'

export const locales = ['de', 'en', 'fr'] as const
export type Locale = (typeof locales)[number]
export type { MessageSchema }

/**
 * The catalogue language for a system locale: its primary language subtag when we have that
 * catalogue, English otherwise ("C", "POSIX", "es-ES", nothing).
 */
export function localeFromSystem(tag: string | null | undefined): Locale {
  // The facility answers BCP 47 ("de-DE"); a raw POSIX value ("de_DE.UTF-8") is read the same way.
  const primary = (tag ?? '').split(/[-_.@]/)[0].toLowerCase()
  return locales.find((l) => l === primary) ?? 'en'
}

/** A message instance in the given language, all catalogues loaded, English for missing keys. */
export function createAppI18n(locale: Locale) {
  return createI18n<[MessageSchema], Locale, false>({
    legacy: false,
    locale,
    fallbackLocale: 'en',
    messages: { en, de, fr },
  })
}

export type AppI18n = ReturnType<typeof createAppI18n>

let instance: AppI18n | undefined
let creating: Promise<AppI18n> | undefined

async function detectLocale(): Promise<Locale> {
  let tag: string | null = null
  try {
    tag = await systemLocale()
  } catch {
    tag = null
  }
  if (!tag) console.warn('Failed to detect system locale, using fallback')
  return localeFromSystem(tag)
}

/**
 * The page's message instance, in the operating system's language. Created on the first call;
 * every later call answers the same instance. The language holds until the page is loaded again.
 */
export function createI18nInstance(): Promise<AppI18n> {
  if (instance) return Promise.resolve(instance)
  creating ??= detectLocale().then((locale) => (instance = createAppI18n(locale)))
  return creating
}

/** The message instance for code outside components (`getI18n().global.t(key, params)`). */
export function getI18n(): AppI18n {
  if (!instance) throw new Error('i18n not initialized. Call createI18nInstance() first.')
  return instance
}
