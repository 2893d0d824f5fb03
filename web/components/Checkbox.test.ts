import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, ref } from 'vue'
import Checkbox from './Checkbox.vue'

describe('Checkbox', () => {
  it.each([
    [false, 'false', 'unchecked', true],
    [true, 'true', 'checked', false],
  ])('ticked %s: aria-checked %s, state %s, click emits %s', async (modelValue, aria, state, next) => {
    const wrapper = mount(Checkbox, { props: { modelValue, id: 'all' } })
    const box = wrapper.get('[role="checkbox"]')
    expect(box.attributes()).toMatchObject({ 'aria-checked': aria, 'data-state': state, id: 'all' })
    expect(box.find('svg').exists()).toBe(modelValue)
    await box.trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual([[next]])
  })

  it('works with v-model and shows the 14 px check mark when ticked', async () => {
    const Parent = defineComponent({
      components: { Checkbox },
      setup: () => ({ on: ref(false) }),
      template: '<Checkbox v-model="on" aria-label="Select all" />',
    })
    const wrapper = mount(Parent)
    const box = wrapper.get('[role="checkbox"]')
    expect(box.attributes('aria-label')).toBe('Select all')
    await box.trigger('click')
    expect(wrapper.vm.on).toBe(true)
    expect(box.get('svg').attributes('width')).toBe('14')
    await box.trigger('click')
    expect(wrapper.vm.on).toBe(false)
  })

  it('does not change when disabled', async () => {
    const wrapper = mount(Checkbox, { props: { modelValue: false, disabled: true } })
    const box = wrapper.get('[role="checkbox"]')
    expect(box.attributes('disabled')).toBeDefined()
    expect(box.classes()).toEqual(expect.arrayContaining(['disabled:cursor-not-allowed', 'disabled:opacity-50']))
    await box.trigger('click')
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
  })

  it('takes the screen colouring of the ticked state over its own', () => {
    const wrapper = mount(Checkbox, {
      props: { modelValue: true },
      attrs: { class: 'data-[state=checked]:bg-theme data-[state=checked]:border-theme' },
    })
    const classes = wrapper.get('[role="checkbox"]').classes()
    expect(classes).toEqual(expect.arrayContaining(['data-[state=checked]:bg-theme', 'data-[state=checked]:border-theme']))
    expect(classes).not.toContain('data-[state=checked]:bg-grey-900')
    expect(classes).toEqual(expect.arrayContaining(['size-4', 'rounded', 'border', 'shadow-sm', 'focus-visible:ring-[3px]']))
  })
})
