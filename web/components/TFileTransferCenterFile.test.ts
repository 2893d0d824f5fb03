import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createI18n } from 'vue-i18n'
import { defineComponent } from 'vue'
import TFileTransferCenterFile from './TFileTransferCenterFile.vue'

const i18n = createI18n({
  legacy: false,
  locale: 'en',
  messages: { en: { fileTransferCenter: { ariaLabels: { abortButton: 'Cancel upload', progress: 'Upload progress' } } } },
})

const row = {
  filename: 'Quarterly report 2026 final version.xlsx',
  statusLabel: 'Uploading',
  leading: 'abort',
  bar: 'determinate',
  progress: 40,
  barColor: 'green',
}

function mountRow(props: Record<string, unknown> = {}) {
  return mount(TFileTransferCenterFile, { props: { ...row, ...props } as never, global: { plugins: [i18n] } })
}

describe('TFileTransferCenterFile', () => {
  it('emits abort once per click of its abort button', async () => {
    const wrapper = mountRow()
    const button = wrapper.get('[data-testid="file-transfer-center-file-abort-button"]')
    expect(button.attributes('aria-label')).toBe('Cancel upload')
    expect(button.get('svg').classes()).toContain('lucide-x')
    await button.trigger('click')
    expect(wrapper.emitted('abort')).toHaveLength(1)
    await button.trigger('click')
    expect(wrapper.emitted('abort')).toHaveLength(2)
  })

  it.each([
    ['success', 'success-icon', 'text-green'],
    ['error', 'failed-icon', 'text-red'],
    ['cancelled', 'aborted-icon', 'text-grey-300'],
  ])('leading %s shows %s named by the row’s own status line', (leading, testId, colour) => {
    const wrapper = mountRow({ leading, statusLabel: 'Done' })
    const icon = wrapper.get(`[data-testid="${testId}"]`)
    expect(icon.classes()).toContain(colour)
    expect(icon.attributes('width')).toBe('24')
    const status = wrapper.get('[data-testid="transfer-status"]')
    expect(icon.attributes('aria-labelledby')).toBe(status.attributes('id'))
    expect(wrapper.find('[data-testid="file-transfer-center-file-abort-button"]').exists()).toBe(false)
  })

  it('gives every row of a list its own status id', () => {
    const List = defineComponent({
      components: { TFileTransferCenterFile },
      setup: () => ({ row }),
      template: '<div role="list"><TFileTransferCenterFile v-bind="row" leading="success" /><TFileTransferCenterFile v-bind="row" leading="error" /></div>',
    })
    const wrapper = mount(List, { global: { plugins: [i18n] } })
    const ids = wrapper.findAll('[data-testid="transfer-status"]').map((s) => s.attributes('id'))
    expect(ids[0]).toMatch(/^transfer-status/)
    expect(ids[0]).not.toBe(ids[1])
    expect(wrapper.get('[data-testid="failed-icon"]').attributes('aria-labelledby')).toBe(ids[1])
  })

  it.each([
    ['green', 'bg-green'],
    ['red', 'bg-red'],
    ['gray', 'bg-grey-400'],
    ['purple', 'bg-grey-400'],
  ])('a determinate bar coloured %s is %s, as wide as its progress', (barColor, colourClass) => {
    const bar = mountRow({ barColor, progress: 37 }).get('[role="progressbar"]')
    expect(bar.attributes()).toMatchObject({
      'aria-label': 'Upload progress',
      'aria-valuemin': '0',
      'aria-valuemax': '100',
      'aria-valuenow': '37',
    })
    expect(bar.attributes('style')).toContain('width: 37%')
    expect(bar.classes()).toEqual(
      expect.arrayContaining([colourClass, 'duration-300', 'transition-[width]', 'motion-reduce:transition-none']),
    )
  })

  it('shows a full green bar for a completed upload', () => {
    const wrapper = mountRow({ bar: 'complete', leading: 'success', progress: 100 })
    const track = wrapper.get('[data-testid="completed-progress-bar"]')
    const bar = track.get('[data-testid="loading-bar"]')
    expect(bar.attributes('style')).toContain('width: 100%')
    expect(bar.classes()).toEqual(expect.arrayContaining(['bg-green', 'rounded-full', 'h-full']))
    expect(wrapper.find('[role="progressbar"]').exists()).toBe(false)
  })

  it('shows the name cut with the full name as hover text, muted when asked', () => {
    const name = mountRow({ filenameMuted: true }).get(`[title="${row.filename}"]`)
    expect(name.text()).toBe(row.filename)
    expect(name.classes()).toEqual(expect.arrayContaining(['truncate', 'text-grey-500']))
    expect(mountRow().get(`[title="${row.filename}"]`).classes()).not.toContain('text-grey-500')
  })

  it.each([
    [false, 'text-fg-secondary'],
    [true, 'text-red'],
  ])('status line with statusError %s is %s and read out politely', (statusError, colour) => {
    const wrapper = mountRow({ statusError, sizeLabel: '1.2 MB of 3 MB' })
    const status = wrapper.get('[data-testid="transfer-status"]')
    expect(status.attributes()).toMatchObject({ role: 'status', 'aria-live': 'polite' })
    expect(status.classes()).toContain(colour)
    expect(status.text()).toBe('Uploading')
    expect(wrapper.get('[data-testid="attachment-size-progress"]').text()).toBe('1.2 MB of 3 MB')
  })

  it('is a list item and leaves out the size label when not given', () => {
    const wrapper = mountRow()
    expect(wrapper.get('[data-testid="file-transfer-center-file"]').attributes('role')).toBe('listitem')
    expect(wrapper.find('[data-testid="attachment-size-progress"]').exists()).toBe(false)
  })
})
