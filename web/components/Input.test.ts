import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, ref } from 'vue'
import Input from './Input.vue'

describe('Input', () => {
  it('keeps what the user typed when the parent does not write it back', async () => {
    const wrapper = mount(Input, { props: { modelValue: '' } })
    await wrapper.get('input').setValue('quarterly')
    expect((wrapper.get('input').element as HTMLInputElement).value).toBe('quarterly')
    expect(wrapper.emitted('update:modelValue')).toEqual([['quarterly']])
  })

  it('emits on every input and follows the parent when it changes the value', async () => {
    const Parent = defineComponent({
      components: { Input },
      setup: () => ({ text: ref('start') }),
      template: '<Input v-model="text" />',
    })
    const wrapper = mount(Parent)
    const input = wrapper.get('input')
    expect((input.element as HTMLInputElement).value).toBe('start')
    await input.setValue('a')
    await input.setValue('ab')
    expect(wrapper.vm.text).toBe('ab')
    wrapper.vm.text = ''
    await wrapper.vm.$nextTick()
    expect((input.element as HTMLInputElement).value).toBe('')
  })

  it('starts from defaultValue without a model value', () => {
    const wrapper = mount(Input, { props: { defaultValue: 'seed' } })
    expect((wrapper.get('input').element as HTMLInputElement).value).toBe('seed')
  })

  it('puts placeholder, type, accessible name and extra classes on the input element', () => {
    const wrapper = mount(Input, {
      props: { placeholder: 'Search' },
      attrs: { type: 'search', 'aria-label': 'Search', class: 'pl-9' },
    })
    const input = wrapper.get('input')
    expect(input.attributes()).toMatchObject({ type: 'search', 'aria-label': 'Search', placeholder: 'Search' })
    expect(input.classes()).toEqual(
      expect.arrayContaining(['h-10', 'w-full', 'rounded-md', 'ring-1', 'ring-grey-300', 'px-3', 'pl-9', 'text-sm', 'text-grey-900']),
    )
  })
})
