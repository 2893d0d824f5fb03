import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import App from './App.vue'
import { createAppRouter } from './router'
import { createAppI18n, type Locale } from '../i18n'

async function mountAt(path: string, locale: Locale = 'en') {
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  const wrapper = mount(App, { global: { plugins: [router, createAppI18n(locale), createPinia()] } })
  return { wrapper, router }
}

describe('root screen', () => {
  it.each([
    ['en', 'Your secure drive is getting ready.'],
    ['de', 'Ihr sicheres Laufwerk wird vorbereitet.'],
    ['fr', 'Votre espace sécurisé est en cours de préparation.'],
  ] as const)('shows the logo, product name and %s text', async (locale, line) => {
    const { wrapper } = await mountAt('/', locale)
    expect(wrapper.get('h1').text()).toBe('Vaultbays Drive')
    expect(wrapper.get('p').text()).toBe(line)
    expect(wrapper.get('img').attributes('src')).toBe('/logo.png')
  })

  it('sends unknown paths such as /index.html to the root screen', async () => {
    const { wrapper, router } = await mountAt('/index.html')
    expect(router.currentRoute.value.path).toBe('/')
    expect(wrapper.get('h1').text()).toBe('Vaultbays Drive')
  })
})
