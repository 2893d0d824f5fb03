import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createAppI18n } from '../i18n'
import ServerConnectionError from './ServerConnectionError.vue'

describe('the connection banner', () => {
  it('is an assertive error alert with the catalogue\'s title and text', () => {
    const i18n = createAppI18n('en')
    const wrapper = mount(ServerConnectionError, { global: { plugins: [i18n] } })
    const alert = wrapper.get('[role="alert"]')
    expect(alert.attributes('aria-live')).toBe('assertive')
    expect(alert.text()).toContain(i18n.global.t('pages.serverConnectionError.errorTitle'))
    expect(alert.text()).toContain(i18n.global.t('pages.serverConnectionError.errorText'))
    expect(i18n.global.te('pages.serverConnectionError.errorTitle')).toBe(true)
  })
})
