// The customer's logo, loaded by the page's own image loader straight from the
// server (no token, no proxy store).

import { useBaseUrlStore } from '../api/stores'

export const LOGO_PATH = '/webui/static/logo.png'

function loadImage(url: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const image = new Image()
    image.onload = () => resolve(url)
    image.onerror = () => reject(new Error(`Customer logo not reachable: ${url}`))
    image.src = url
  })
}

/** The logo's URL once it has loaded; fails when it cannot be loaded. */
export async function loadCustomerLogo(): Promise<string> {
  const url = useBaseUrlStore().value + LOGO_PATH
  try {
    return await loadImage(url)
  } catch (error) {
    console.error(`Failed to get customer logo: ${String(error)}`)
    throw new Error('Failed to load customer logo')
  }
}
