// A console entry into the page's error reporting and analytics, for checking
// an installation's endpoints from the web view's developer tools and for the
// end-to-end tests. It adds no reach: the page's script already holds both.

import { getPipClient } from './analytics'
import { type CaptureOptions, captureError, finishSpan, setSpanAttributes, startSpanFromNativeTrace } from './errorReporting'

export interface TelemetryDiagnostics {
  /** Reports an error with this message, as `captureError` would. */
  report(message: string, options?: CaptureOptions): void
  /** Starts and ends a span under the native trace; answers its ids, or null without a valid header. */
  continueNativeTrace(
    sentryTrace: string,
    name: string,
    op: string,
    attributes?: Record<string, number>,
  ): { traceId: string; spanId: string } | null
  /** Sends File Downloaded with these properties; false when analytics are not set up. */
  trackFileDownloaded(properties: Parameters<ReturnType<typeof getPipClient>['fileDownloaded']>[0]): Promise<boolean>
}

declare global {
  interface Window {
    __vaultbaysTelemetry?: TelemetryDiagnostics
  }
}

export function exposeTelemetryDiagnostics(): void {
  window.__vaultbaysTelemetry = {
    report: (message, options) => captureError(new Error(message), options),
    continueNativeTrace(sentryTrace, name, op, attributes = {}) {
      const span = startSpanFromNativeTrace(sentryTrace, name, op)
      if (!span) return null
      setSpanAttributes(span, attributes)
      finishSpan(span)
      const { traceId, spanId } = span.spanContext()
      return { traceId, spanId }
    },
    async trackFileDownloaded(properties) {
      try {
        const pip = getPipClient()
        pip.fileDownloaded(properties)
        await pip.flush()
        return true
      } catch {
        return false
      }
    },
  }
}
