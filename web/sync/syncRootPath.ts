// The synchronisation root's full local path, asked of the native side once.

import { errorText, log } from '../nodedb'
import { NativeCommands, invokeNative } from '../shell/native'

let known: string | null = null

/** The root's path, kept after the first success; "" (not kept) when it cannot be read. */
export async function syncRootPath(): Promise<string> {
  if (known !== null) return known
  try {
    const path = await invokeNative<string>(NativeCommands.GET_SYNC_ROOT_PATH)
    if (typeof path !== 'string') throw new Error('no path in the answer')
    known = path
    return path
  } catch (error) {
    log.warn(`[syncRootPath] Failed to read sync root path: ${errorText(error)}`)
    return ''
  }
}
