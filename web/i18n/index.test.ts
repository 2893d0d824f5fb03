import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// One mock for every fresh copy of the module below.
const systemLocaleMock = vi.hoisted(() => vi.fn<() => Promise<string | null>>())
vi.mock('../shell/os', () => ({ locale: systemLocaleMock }))

import { localeFromSystem } from '.'

// A fresh module for each case: the instance is made once per page.
async function freshModule() {
  vi.resetModules()
  return import('.')
}

beforeEach(() => {
  systemLocaleMock.mockReset()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
})

describe('localeFromSystem', () => {
  it.each([
    ['de-DE', 'de'],
    ['de', 'de'],
    ['fr-CA', 'fr'],
    ['FR-be', 'fr'],
    ['en-GB', 'en'],
    ['es-ES', 'en'],
    ['pt', 'en'],
    ['C', 'en'],
    ['POSIX', 'en'],
    ['de_AT.UTF-8', 'de'],
    ['', 'en'],
    [null, 'en'],
  ] as const)('%j gives %s', (tag, locale) => {
    expect(localeFromSystem(tag)).toBe(locale)
  })
})

describe('createI18nInstance', () => {
  it.each([
    ['fr-CA', 'fr', 'Erreur'],
    ['de', 'de', 'Fehler'],
    ['es-ES', 'en', 'Error'],
  ])('takes the language of the system locale %s', async (tag, locale, errorTitle) => {
    systemLocaleMock.mockResolvedValue(tag)
    const { createI18nInstance } = await freshModule()
    const i18n = await createI18nInstance()
    expect(i18n.global.locale.value).toBe(locale)
    expect(i18n.global.t('notification.types.error')).toBe(errorTitle)
    expect(console.warn).not.toHaveBeenCalled()
  })

  it.each([
    ['no locale', () => systemLocaleMock.mockResolvedValue(null)],
    ['a failing facility', () => systemLocaleMock.mockRejectedValue(new Error('no channel'))],
  ])('falls back to English with a warning for %s', async (_, arrange) => {
    arrange()
    const { createI18nInstance } = await freshModule()
    const i18n = await createI18nInstance()
    expect(i18n.global.locale.value).toBe('en')
    expect(console.warn).toHaveBeenCalledWith('Failed to detect system locale, using fallback')
  })

  it('makes the instance once and answers it from then on, also through getI18n', async () => {
    systemLocaleMock.mockResolvedValue('de-DE')
    const { createI18nInstance, getI18n } = await freshModule()
    expect(() => getI18n()).toThrow(new Error('i18n not initialized. Call createI18nInstance() first.'))
    const [first, second] = await Promise.all([createI18nInstance(), createI18nInstance()])
    expect(second).toBe(first)
    expect(await createI18nInstance()).toBe(first)
    expect(getI18n()).toBe(first)
    expect(systemLocaleMock).toHaveBeenCalledTimes(1)
  })
})
