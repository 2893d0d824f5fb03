import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, markRaw } from 'vue'
import Button from './Button.vue'

const root = document.documentElement

describe('Button', () => {
  afterEach(() => root.style.removeProperty('--color-theme'))

  it.each([
    ['#1c9045', 'text-white'],
    ['#ffd700', 'text-fg-primary'],
    ['#bababa', 'text-white'],
    ['#bbbbbb', 'text-fg-primary'],
    ['', 'text-white'], // counts as #19853F
    ['gold', 'text-white'], // unreadable by the rule; the button still renders
  ])('on theme %j the default look has %s', (theme, textClass) => {
    if (theme) root.style.setProperty('--color-theme', theme)
    const classes = mount(Button, { slots: { default: 'Go' } }).classes()
    expect(classes).toContain('bg-theme')
    expect(classes).toContain(textClass)
    expect(classes).not.toContain(textClass === 'text-white' ? 'text-fg-primary' : 'text-white')
  })

  it.each([
    [{}, ['h-10', 'px-3', 'py-2', 'gap-2', 'text-sm', 'font-medium']],
    [{ size: 'sm' }, ['h-8', 'px-3']],
    [{ variant: 'outline' }, ['border', 'border-grey-300', 'bg-white', 'text-grey-700', 'hover:bg-grey-100']],
    [{ variant: 'ghost' }, ['text-grey-700', 'hover:bg-grey-100']],
    [{ isIconButton: true }, ['h-10', 'w-10', 'p-0']],
    [{ isIconButton: true, size: 'sm' }, ['h-8', 'w-8', 'p-0']],
  ])('%j looks %j', (props, expected) => {
    const classes = mount(Button, { props: props as never }).classes()
    expect(classes).toEqual(expect.arrayContaining(expected))
    if ('isIconButton' in props) expect(classes).not.toContain('px-3')
  })

  it('lets a screen class win over its own for the same property', () => {
    const classes = mount(Button, { props: { variant: 'ghost' }, attrs: { class: 'text-red' } }).classes()
    expect(classes).toContain('text-red')
    expect(classes).not.toContain('text-grey-700')
  })

  it('passes attributes to the element, clicks through, and is a non-submitting button', async () => {
    let clicks = 0
    const wrapper = mount(Button, {
      attrs: { 'data-testid': 'save', 'aria-label': 'Save', onClick: () => clicks++ },
      slots: { default: 'Save' },
    })
    const el = wrapper.get('[data-testid="save"]')
    expect(el.element.tagName).toBe('BUTTON')
    expect(el.attributes('type')).toBe('button')
    expect(el.attributes('aria-label')).toBe('Save')
    await el.trigger('click')
    expect(clicks).toBe(1)
  })

  it('shows the spinner and loading text instead of the content while loading', () => {
    const wrapper = mount(Button, { props: { loading: true, loadingText: 'Saving…' }, slots: { default: 'Save' } })
    const spinner = wrapper.get('[data-testid="loading-spinner"]')
    expect(spinner.attributes('id')).toBe('loading-spinner')
    expect(wrapper.text()).toBe('Saving…')
    expect(wrapper.classes()).toEqual(expect.arrayContaining(['pointer-events-none', 'opacity-50']))
    expect(wrapper.attributes('aria-busy')).toBe('true')

    const plain = mount(Button, { props: { loading: true }, slots: { default: 'Save' } })
    expect(plain.find('[data-testid="loading-spinner"]').exists()).toBe(true)
    expect(plain.text()).toBe('')
  })

  it('renders another element or component and focuses it for its parent', async () => {
    const link = mount(Button, { props: { as: 'a' }, attrs: { href: '#x' }, attachTo: document.body })
    expect(link.element.tagName).toBe('A')
    expect(link.attributes('type')).toBeUndefined()
    ;(link.vm as unknown as { focus(): void }).focus()
    expect(document.activeElement).toBe(link.element)
    link.unmount()

    const Link = markRaw(defineComponent({ props: { to: String }, template: '<a :href="to" v-bind="$attrs"><slot /></a>' }))
    const viaComponent = mount(Button, {
      props: { as: Link },
      attrs: { to: '#y' },
      slots: { default: 'Open' },
      attachTo: document.body,
    })
    expect(viaComponent.element.tagName).toBe('A')
    expect(viaComponent.attributes('href')).toBe('#y')
    ;(viaComponent.vm as unknown as { focus(): void }).focus()
    expect(document.activeElement).toBe(viaComponent.element)
    viaComponent.unmount()
  })
})
