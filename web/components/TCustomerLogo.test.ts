import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import TCustomerLogo from './TCustomerLogo.vue'

const placeholder = '[data-testid="customer-logo-placeholder"]'

describe('TCustomerLogo', () => {
  it('shows the pulsing placeholder until the image has loaded, then the image', async () => {
    const wrapper = mount(TCustomerLogo, { props: { src: 'https://server.test/webui/static/logo.png' } })
    expect(wrapper.get(placeholder).classes()).toEqual(
      expect.arrayContaining(['animate-pulse', 'bg-grey-100', 'rounded-xl', 'aspect-video']),
    )
    const img = wrapper.get('img')
    expect(img.classes()).toContain('hidden')
    await img.trigger('load')
    expect(wrapper.find(placeholder).exists()).toBe(false)
    expect(img.attributes('alt')).toBe('Company Logo')
    expect(img.classes()).toEqual(expect.arrayContaining(['max-h-[100px]', 'w-full', 'object-scale-down']))
    expect(img.classes()).not.toContain('hidden')
  })

  it('says so when the image cannot be loaded', async () => {
    const wrapper = mount(TCustomerLogo, { props: { src: 'https://server.test/missing.png' } })
    await wrapper.get('img').trigger('error')
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.find(placeholder).exists()).toBe(false)
    expect(wrapper.text()).toBe('Error loading logo')
  })

  it('keeps the placeholder while isLoading even after the image loaded', async () => {
    const wrapper = mount(TCustomerLogo, { props: { src: 'a.png', isLoading: true } })
    await wrapper.get('img').trigger('load')
    expect(wrapper.find(placeholder).exists()).toBe(true)
    await wrapper.setProps({ isLoading: false })
    expect(wrapper.find(placeholder).exists()).toBe(false)
  })

  it('loads again when the address changes', async () => {
    const wrapper = mount(TCustomerLogo, { props: { src: 'a.png' } })
    await wrapper.get('img').trigger('error')
    await wrapper.setProps({ src: 'b.png' })
    expect(wrapper.find(placeholder).exists()).toBe(true)
    expect(wrapper.get('img').attributes('src')).toBe('b.png')
  })
})
