import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { useBaseUrlStore } from '../api/stores'
import CustomerLogo from './CustomerLogo.vue'
import { loadCustomerLogo } from './customerLogo'

// The page's image loader, answering every address with `outcome`.
let outcome: 'load' | 'error' = 'load'
const loaded: string[] = []
class FakeImage {
  onload: (() => void) | null = null
  onerror: (() => void) | null = null
  set src(url: string) {
    loaded.push(url)
    queueMicrotask(() => (outcome === 'load' ? this.onload?.() : this.onerror?.()))
  }
}

let errors: string[]

beforeEach(() => {
  setActivePinia(createPinia())
  useBaseUrlStore().value = 'https://server.example/app'
  vi.stubGlobal('Image', FakeImage)
  loaded.length = 0
  errors = []
  vi.spyOn(console, 'error').mockImplementation((line: unknown) => void errors.push(String(line)))
})
afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('the customer logo', () => {
  it('is loaded from the server by the image loader', async () => {
    outcome = 'load'
    await expect(loadCustomerLogo()).resolves.toBe('https://server.example/app/webui/static/logo.png')
    expect(loaded).toEqual(['https://server.example/app/webui/static/logo.png'])
  })

  it('fails with its own text and logs why', async () => {
    outcome = 'error'
    await expect(loadCustomerLogo()).rejects.toThrow(/^Failed to load customer logo$/)
    expect(errors).toEqual([
      'Failed to get customer logo: Error: Customer logo not reachable: https://server.example/app/webui/static/logo.png',
    ])
  })

  it('shows a pulsing placeholder while loading, then the logo', async () => {
    outcome = 'load'
    const wrapper = mount(CustomerLogo)
    expect(wrapper.find('[data-testid="customer-logo-placeholder"]').exists()).toBe(true)
    await flushPromises()
    const image = wrapper.get('img')
    expect(image.attributes('src')).toBe('https://server.example/app/webui/static/logo.png')
    expect(image.attributes('alt')).toBe('Company Logo')
  })

  it('leaves its place empty when the logo cannot be loaded', async () => {
    outcome = 'error'
    const wrapper = mount(CustomerLogo)
    await flushPromises()
    expect(wrapper.find('[data-testid="customer-logo"]').exists()).toBe(false)
    expect(wrapper.find('img').exists()).toBe(false)
    expect(errors.at(-1)).toBe('Failed to load customer logo: Error: Failed to load customer logo')
  })
})
