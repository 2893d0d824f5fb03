import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, ref } from 'vue'
import Tabs from './Tabs.vue'
import TTabsList from './TTabsList.vue'
import TTab from './TTab.vue'

const Bar = defineComponent({
  components: { Tabs, TTabsList, TTab },
  setup: () => ({ active: ref('datarooms') }),
  template: `
    <Tabs v-model="active">
      <TTabsList class="w-full">
        <TTab value="datarooms">Data rooms</TTab>
        <TTab value="account">Account</TTab>
        <TTab value="help" disabled>Help</TTab>
      </TTabsList>
    </Tabs>`,
})

function tabs(wrapper: ReturnType<typeof mount>) {
  return wrapper.findAll('[role="tab"]')
}

describe('Tabs', () => {
  it('marks the tab of modelValue active and the others not', () => {
    const wrapper = mount(Bar)
    expect(tabs(wrapper).map((t) => t.attributes('aria-selected'))).toEqual(['true', 'false', 'false'])
    expect(tabs(wrapper)[0].classes()).toEqual(
      expect.arrayContaining(['p-2', 'rounded-t-lg', 'text-base', 'font-medium', 'data-[state=active]:text-fg-primary']),
    )
    expect(wrapper.get('[role="tablist"]').classes()).toEqual(expect.arrayContaining(['gap-4', 'border-b', 'w-full']))
  })

  it('emits the chosen tab value and follows it', async () => {
    const wrapper = mount(Bar, { attachTo: document.body })
    await tabs(wrapper)[1].trigger('mousedown', { button: 0 })
    expect((wrapper.vm as unknown as { active: string }).active).toBe('account')
    expect(tabs(wrapper)[1].attributes('aria-selected')).toBe('true')
    wrapper.unmount()
  })
})
