// Page side of the native opener: URLs and paths handed to the desktop, within
// the scopes the native side enforces.

import { invoke } from './bridge'

/** Opens a URL (https, http, mailto, tel) in its default program. */
export function openUrl(url: string | URL): Promise<void> {
  return invoke<void>('opener.open_url', { url: url.toString() })
}

/** Opens a folder or file; the path is resolved natively before its scope is checked. */
export function openPath(path: string): Promise<void> {
  return invoke<void>('opener.open_path', { path })
}

/** Shows one or more items in their folders. */
export function revealItemInDir(paths: string | string[]): Promise<void> {
  return invoke<void>('opener.reveal_item_in_dir', typeof paths === 'string' ? { path: paths } : { paths })
}
