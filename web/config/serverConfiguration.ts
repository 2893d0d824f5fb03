// The server's configuration profile: customer id, theme colours and the
// analytics programme's settings, checked and renamed to the page's fields.

import { z } from 'zod'
import { getHttpClient } from '../api/http'
import { storeFacility } from '../shell/stores'

const text = z.string().default('')
const flag = z.boolean().default(false)

const profileSchema = z
  .object({
    'tavex.customerId': text,
    'tavex.layout.css.color.theme': text,
    'tavex.layout.css.color.themeHover': text,
    'tavex.layout.css.color.tableRow': text,
    'tavex.layout.css.color.tableRowHover': text,
    'tavex.productImprovementProgram.enabled': flag,
    'tavex.productImprovementProgram.global.enabled': flag,
    'tavex.pip.config.apikey': text,
    'tavex.pip.config.environment': text,
    'tavex.pip.config.url': text,
    'tavex.pip.config.pip.enabled': flag,
  })
  .transform((c) => ({
    customer_id: c['tavex.customerId'],
    theme_color: c['tavex.layout.css.color.theme'],
    theme_hover_color: c['tavex.layout.css.color.themeHover'],
    table_row_color: c['tavex.layout.css.color.tableRow'],
    table_row_hover_color: c['tavex.layout.css.color.tableRowHover'],
    is_product_improvement_program_enabled: c['tavex.productImprovementProgram.enabled'],
    is_global_product_improvement_program_enabled: c['tavex.productImprovementProgram.global.enabled'],
    pip_config_apikey: c['tavex.pip.config.apikey'],
    pip_config_environment: c['tavex.pip.config.environment'],
    pip_config_url: c['tavex.pip.config.url'],
    pip_config_pip_enabled: c['tavex.pip.config.pip.enabled'],
  }))

export type ServerConfiguration = z.output<typeof profileSchema>

export const CONFIG_PROFILE_PATH = '/api/2/config/profile'

/** The schema's problems as "key: message", without the values that caused them. */
function describeIssues(error: z.ZodError): string {
  return error.issues.map((issue) => `${issue.path.join('.') || 'config'}: ${issue.message}`).join('; ')
}

export function parseServerConfiguration(config: unknown): ServerConfiguration {
  const parsed = profileSchema.safeParse(config)
  if (!parsed.success) throw new Error(`Invalid configuration profile: ${describeIssues(parsed.error)}`)
  return parsed.data
}

export async function loadServerConfiguration(): Promise<ServerConfiguration> {
  try {
    const response = await getHttpClient().get(CONFIG_PROFILE_PATH)
    if (!response.ok) {
      await response.body?.cancel().catch(() => {})
      throw new Error(`Server responded with ${response.status}`)
    }
    const body = (await response.json()) as { config?: unknown } | null
    const config = parseServerConfiguration(body?.config)
    void keepLastGoodCopy(body?.config)
    return config
  } catch (error) {
    if (error instanceof Error) throw new Error(`Failed to fetch or process configuration: ${error.message}`)
    const detail = String(error ?? '')
    throw new Error(`An unknown error occurred while fetching the configuration: ${detail || 'unknown error message'}`)
  }
}

/** The store of the last good copies of what the set-up takes from the server. */
export const LAST_GOOD_STORE = 'lastGoodCopies'
export const LAST_GOOD_PROFILE_KEY = 'configProfile'

// Kept on every success, so that a start while the server cannot be reached still has the
// customer's colours and settings. A copy that cannot be written only costs that.
async function keepLastGoodCopy(config: unknown): Promise<void> {
  try {
    await storeFacility.set(LAST_GOOD_STORE, LAST_GOOD_PROFILE_KEY, config ?? {})
  } catch (error) {
    console.warn(`Could not keep a copy of the configuration profile: ${String(error)}`)
  }
}

/** The configuration profile of the last successful load, checked again; null when there is none. */
export async function lastGoodServerConfiguration(): Promise<ServerConfiguration | null> {
  try {
    if (!(await storeFacility.has(LAST_GOOD_STORE, LAST_GOOD_PROFILE_KEY))) return null
    return parseServerConfiguration(await storeFacility.get(LAST_GOOD_STORE, LAST_GOOD_PROFILE_KEY))
  } catch (error) {
    console.warn(`The kept configuration profile cannot be used: ${String(error)}`)
    return null
  }
}
