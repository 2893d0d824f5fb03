// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../shell/http', () => ({ fetch: vi.fn() }))
const kept = vi.hoisted(() => ({ store: {} as Record<string, unknown> }))
vi.mock('../shell/bridge', () => ({
  invoke: async (name: string, args: { key: string; value?: unknown }) => {
    if (name === 'store.set') kept.store[args.key] = args.value
    if (name === 'store.has') return args.key in kept.store
    if (name === 'store.get') return kept.store[args.key]
    return null
  },
  listen: async () => () => {},
}))

import { fetch as shellFetch } from '../shell/http'
import { initHttpClient } from '../api/http'
import { lastGoodServerConfiguration, loadServerConfiguration } from './serverConfiguration'

const facility = vi.mocked(shellFetch)
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status })

beforeEach(() => {
  kept.store = {}
  setActivePinia(createPinia())
  facility.mockReset()
  initHttpClient('https://server.example')
})

const EMPTY = {
  customer_id: '',
  theme_color: '',
  theme_hover_color: '',
  table_row_color: '',
  table_row_hover_color: '',
  is_product_improvement_program_enabled: false,
  is_global_product_improvement_program_enabled: false,
  pip_config_apikey: '',
  pip_config_environment: '',
  pip_config_url: '',
  pip_config_pip_enabled: false,
}

describe('loadServerConfiguration', () => {
  it('asks the profile through the HTTP client and renames every key', async () => {
    facility.mockResolvedValue(
      json({
        config: {
          'tavex.customerId': 'c-1',
          'tavex.layout.css.color.theme': '#123456',
          'tavex.layout.css.color.themeHover': '#654321',
          'tavex.layout.css.color.tableRow': '#eee',
          'tavex.layout.css.color.tableRowHover': '#ddd',
          'tavex.productImprovementProgram.enabled': true,
          'tavex.productImprovementProgram.global.enabled': true,
          'tavex.pip.config.apikey': 'key',
          'tavex.pip.config.environment': 'prod',
          'tavex.pip.config.url': 'https://pip.example',
          'tavex.pip.config.pip.enabled': true,
          'tavex.other': 'ignored',
        },
      }),
    )
    expect(await loadServerConfiguration()).toEqual({
      customer_id: 'c-1',
      theme_color: '#123456',
      theme_hover_color: '#654321',
      table_row_color: '#eee',
      table_row_hover_color: '#ddd',
      is_product_improvement_program_enabled: true,
      is_global_product_improvement_program_enabled: true,
      pip_config_apikey: 'key',
      pip_config_environment: 'prod',
      pip_config_url: 'https://pip.example',
      pip_config_pip_enabled: true,
    })
    const [url, init] = facility.mock.calls[0]
    expect(url).toBe('https://server.example/api/2/config/profile')
    expect((init?.headers as Record<string, string>).Accept).toBe('application/json')
  })

  it('gives empty texts and false flags for missing keys', async () => {
    facility.mockResolvedValue(json({ config: {} }))
    expect(await loadServerConfiguration()).toEqual(EMPTY)
  })

  it.each([
    ['a flag sent as text', json({ config: { 'tavex.pip.config.pip.enabled': 'true' } }), /^Failed to fetch or process configuration: .*tavex\.pip\.config\.pip\.enabled/],
    ['a colour sent as a number', json({ config: { 'tavex.layout.css.color.theme': 5 } }), /^Failed to fetch or process configuration: .*color\.theme/],
    ['no config member', json({ other: {} }), /^Failed to fetch or process configuration: /],
    ['an error status', json({}, 503), /^Failed to fetch or process configuration: Server responded with 503$/],
    ['a body that is not JSON', new Response('<html>', { status: 200 }), /^Failed to fetch or process configuration: /],
  ])('fails for %s', async (_what, response, message) => {
    facility.mockResolvedValue(response)
    await expect(loadServerConfiguration()).rejects.toThrow(message)
  })

  it('names the value of a wrong key nowhere in the failure', async () => {
    facility.mockResolvedValue(json({ config: { 'tavex.customerId': { secret: 'Board salaries.xlsx' } } }))
    await expect(loadServerConfiguration()).rejects.not.toThrow(/salaries/)
  })

  it.each([
    ['a failure that is no error object', 'url not allowed on the configured scope', 'An unknown error occurred while fetching the configuration: url not allowed on the configured scope'],
    ['an empty one', '', 'An unknown error occurred while fetching the configuration: unknown error message'],
    ['a send failure', new TypeError('Failed to connect'), 'Failed to fetch or process configuration: Failed to connect'],
  ])('passes on %s', async (_what, failure, message) => {
    facility.mockRejectedValue(failure)
    await expect(loadServerConfiguration()).rejects.toThrow(message)
  })
})

describe('the last good copy of the profile', () => {
  it('is kept on each successful load and read back checked; a failed load keeps the copy', async () => {
    expect(await lastGoodServerConfiguration()).toBeNull()
    facility.mockResolvedValue(json({ config: { 'tavex.customerId': 'c-1', 'tavex.layout.css.color.theme': '#123456' } }))
    await loadServerConfiguration()
    await vi.waitFor(() => expect(kept.store.configProfile).toBeDefined())
    facility.mockRejectedValue(new Error("Couldn't connect to server"))
    await expect(loadServerConfiguration()).rejects.toThrow("Couldn't connect to server")
    expect(await lastGoodServerConfiguration()).toEqual({ ...EMPTY, customer_id: 'c-1', theme_color: '#123456' })
  })

  it('is not kept from an answer that fails the check, and a copy that fails it is not used', async () => {
    facility.mockResolvedValue(json({ config: { 'tavex.pip.config.pip.enabled': 'true' } }))
    await expect(loadServerConfiguration()).rejects.toThrow('Invalid configuration profile')
    expect(kept.store).toEqual({})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    kept.store.configProfile = { 'tavex.customerId': 42 }
    expect(await lastGoodServerConfiguration()).toBeNull()
  })
})
