// The server's configuration profile: customer id, theme colours and the
// analytics programme's settings, checked and renamed to the page's fields.

import { z } from 'zod'
import { getHttpClient } from '../api/http'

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
    return parseServerConfiguration(body?.config)
  } catch (error) {
    if (error instanceof Error) throw new Error(`Failed to fetch or process configuration: ${error.message}`)
    const detail = String(error ?? '')
    throw new Error(`An unknown error occurred while fetching the configuration: ${detail || 'unknown error message'}`)
  }
}
