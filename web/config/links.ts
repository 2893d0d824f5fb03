// The maker's web pages, fixed when the program is built and the same in every
// language, and the one way the page opens an outside address.

import { openUrl } from '../shell/opener'

const MAKER_SITE = 'https://www.tavex.example'

export const imprintUrl = `${MAKER_SITE}/imprint`
export const privacyPolicyUrl = `${MAKER_SITE}/privacy-policy`
export const userGuideUrl = `${MAKER_SITE}/support/vaultbays-drive/user-guide`
export const termsUrl = `${MAKER_SITE}/terms`
export const versionUpdatesUrl = `${MAKER_SITE}/support/vaultbays-drive/versions`

/** Opens the address in the desktop's browser, never in the window; a failure is only logged. */
export async function openExternalLink(url: string): Promise<void> {
  try {
    await openUrl(url)
  } catch (error) {
    console.error(`Failed to open link ${url}: ${String(error)}`)
  }
}
