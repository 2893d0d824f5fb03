// A console entry into the page's server connection, for diagnosing a server from
// the web view's developer tools and for the end-to-end tests. It adds no reach:
// the page's script already holds the client and the bridge.

import { parse } from 'graphql'
import { useConnectionStore, type ConnectionStatus } from './connection'
import { formatApiError } from '../api/errors'
import { getApiClient } from '../api/graphql'

export type DiagnosticAnswer = { ok: true; data: unknown } | { ok: false; error: string }

export interface PageDiagnostics {
  query(source: string, variables?: Record<string, unknown>): Promise<DiagnosticAnswer>
  mutate(source: string, variables?: Record<string, unknown>): Promise<DiagnosticAnswer>
  connection(): { status: ConnectionStatus; consecutiveFailures: number; lastCheckedAt: number | null }
}

declare global {
  interface Window {
    __vaultbaysDiagnostics?: PageDiagnostics
  }
}

async function answer(run: () => Promise<{ data?: unknown }>): Promise<DiagnosticAnswer> {
  try {
    return { ok: true, data: (await run()).data ?? null }
  } catch (error) {
    return { ok: false, error: formatApiError(error) }
  }
}

export function exposeDiagnostics(): void {
  window.__vaultbaysDiagnostics = {
    query: (source, variables) =>
      answer(() => getApiClient().query({ query: parse(source), variables, fetchPolicy: 'network-only' })),
    mutate: (source, variables) => answer(() => getApiClient().mutate({ mutation: parse(source), variables })),
    connection: () => {
      const store = useConnectionStore()
      return {
        status: store.status,
        consecutiveFailures: store.consecutiveFailures,
        lastCheckedAt: store.lastCheckedAt?.getTime() ?? null,
      }
    },
  }
}
