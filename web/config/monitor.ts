// Asks the server every 30 s whether it answers and speaks interface level 2,
// and keeps the verdict in the store `connection`.

import { fetch as shellFetch, type FetchInit } from '../shell/http'
import { useBaseUrlStore, useProxyStore } from '../api/stores'
import { useConnectionStore } from './connection'

export const CHECK_INTERVAL_MS = 30_000
export const CHECK_TIMEOUT_MS = 5_000
export const REQUIRED_API_LEVEL = '2'
const TAG = '[ConnectionMonitor]'

/**
 * One check, straight through the shell's facility (no default headers, no
 * token): true when GET /api answers 2xx with `apiLevels` listing "2".
 */
export async function checkServerReachable(baseUrl: string): Promise<boolean> {
  const proxyUrl = useProxyStore().url
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(), CHECK_TIMEOUT_MS)
  try {
    const init: FetchInit = {
      method: 'GET',
      headers: { Accept: 'application/json' },
      connectTimeout: CHECK_TIMEOUT_MS,
      signal: abort.signal,
    }
    if (proxyUrl) init.proxy = { all: proxyUrl }
    const response = await shellFetch(`${baseUrl}/api`, init)
    if (!response.ok) {
      await response.body?.cancel().catch(() => {})
      return false
    }
    const body = (await response.json()) as { apiLevels?: unknown } | null
    return Array.isArray(body?.apiLevels) && body.apiLevels.includes(REQUIRED_API_LEVEL)
  } finally {
    clearTimeout(timer)
  }
}

let checking = false
let timer: ReturnType<typeof setInterval> | undefined
let active = false

/** One monitor step; skipped while the previous check still runs. */
export async function runConnectionCheck(): Promise<void> {
  if (checking) return
  const connection = useConnectionStore()
  const before = connection.status
  checking = true
  try {
    const baseUrl = useBaseUrlStore().value
    let reachable = false
    if (baseUrl) {
      try {
        reachable = await checkServerReachable(baseUrl)
      } catch {
        // A failed check only counts; it is not an error of its own.
      }
    }
    if (reachable) connection.reportCheckSuccess()
    else connection.reportCheckFailure()
  } finally {
    checking = false
  }
  const after = connection.status
  if (after !== before) {
    const line = `${TAG} Server connection status changed: ${before} → ${after}`
    if (after === 'connected') console.info(line)
    else console.warn(line)
  }
}

/** Starts the periodic check, or restarts it from now; runs one check at once. */
export function startConnectionMonitor(): void {
  if (active) console.warn(`${TAG} Connection monitor already active - reinitializing`)
  else console.info(`${TAG} Starting connection monitoring with ${CHECK_INTERVAL_MS / 1000} second interval`)
  active = true
  clearInterval(timer)
  timer = setInterval(() => void runConnectionCheck(), CHECK_INTERVAL_MS)
  void runConnectionCheck()
}

export function stopConnectionMonitor(): void {
  clearInterval(timer)
  timer = undefined
  active = false
}
