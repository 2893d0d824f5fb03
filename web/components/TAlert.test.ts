import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import TAlert from './TAlert.vue'

describe('TAlert', () => {
  it.each([
    ['error', 'assertive', 'bg-red-50', 'text-red', 'lucide-circle-alert'],
    ['warning', 'polite', 'bg-orange-100', 'text-orange-500', 'lucide-circle-alert'],
    ['info', 'polite', 'bg-blue-50', 'text-blue-500', 'lucide-info'],
    ['success', 'polite', 'bg-green-50', 'text-green', 'lucide-circle-check'],
    ['bogus', 'polite', 'bg-green-50', 'text-green', 'lucide-circle-check'],
    [undefined, 'polite', 'bg-green-50', 'text-green', 'lucide-circle-check'],
  ])('type %j is announced %s on %s with a %s icon', (type, live, background, iconColour, icon) => {
    const alert = mount(TAlert, { props: { type, title: 'T' } }).get('[data-testid="alert"]')
    expect(alert.attributes('role')).toBe('alert')
    expect(alert.attributes('aria-live')).toBe(live)
    expect(alert.classes()).toContain(background)
    const svg = alert.get('svg')
    expect(svg.classes()).toEqual(expect.arrayContaining([iconColour, icon]))
    expect(svg.attributes('width')).toBe('24')
  })

  it('shows title, text with its line breaks, and the slot after the text', () => {
    const wrapper = mount(TAlert, {
      props: { type: 'error', title: 'Sign-in failed', text: 'First line\nSecond line' },
      slots: { default: '<b data-testid="extra">user@example.com</b>' },
    })
    expect(wrapper.get('[data-testid="alert-title"]').text()).toBe('Sign-in failed')
    expect(wrapper.get('[data-testid="alert-title"]').classes()).toContain('font-bold')
    const text = wrapper.get('[data-testid="alert-text"]')
    expect(text.element.textContent).toBe('First line\nSecond line')
    expect(text.classes()).toEqual(expect.arrayContaining(['whitespace-pre-line', 'text-sm']))
    const html = wrapper.html()
    expect(html.indexOf('alert-text')).toBeLessThan(html.indexOf('data-testid="extra"'))
  })

  it('leaves out what is not given', () => {
    const wrapper = mount(TAlert, { props: { type: 'info' } })
    for (const id of ['alert-title', 'alert-text', 'alert-close-button']) {
      expect(wrapper.find(`[data-testid="${id}"]`).exists()).toBe(false)
    }
  })

  it.each([
    ['a click', (button: HTMLElement) => button.click()],
    ['the Enter key', (button: HTMLElement) =>
      button.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))],
  ])('closes once on %s of the close button', async (_how, act) => {
    const wrapper = mount(TAlert, { props: { type: 'error', closable: true, text: 'x' } })
    const button = wrapper.get('[data-testid="alert-close-button"]')
    expect(button.attributes('aria-label')).toBeTruthy()
    expect(button.get('svg').attributes('width')).toBe('20')
    act(button.element as HTMLElement)
    await wrapper.vm.$nextTick()
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('keeps the browser from turning Enter into a second close by click', () => {
    const wrapper = mount(TAlert, { props: { closable: true } })
    const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })
    wrapper.get('[data-testid="alert-close-button"]').element.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
  })
})
