// Error reports from the page: same endpoint and release as the native
// reporter, spans that continue the native transfer transactions, and no path
// or name in anything that leaves (see redact.ts).

import * as Sentry from '@sentry/vue'
import type { Breadcrumb, ErrorEvent, Event, SeverityLevel, Span } from '@sentry/vue'
import type { TransactionEvent } from '@sentry/core'
import type { App } from 'vue'
import { invokeNative, NativeCommands } from '../shell/native'
import { fetch as shellFetch } from '../shell/http'
import { redactData, redactText } from './redact'

export const FILE_UPLOAD_SPAN = 'File Upload'
export const FILE_DOWNLOAD_SPAN = 'File Download'
export const INITIAL_SYNC_SPAN = 'Initial Sync'

export const ENVIRONMENT = 'production'

/** The native side's answer to `cmd_get_error_reporting_settings`. */
export interface ErrorReportingSettings {
  dsn: string
  app_name: string
  app_version: string
}

/** The release as the native reporter names it: the name without blanks, "@", the version. */
export function releaseName(name: string, version: string): string {
  return `${name.replace(/\s/g, '')}@${version}`
}

function redactEvent<E extends Event>(event: E): E {
  delete event.server_name
  if (event.user) delete event.user.ip_address
  // Contexts first: the paths and names they hold are then known to the free texts.
  if (event.contexts) {
    for (const [name, context] of Object.entries(event.contexts)) {
      if (context && typeof context === 'object' && name !== 'trace')
        event.contexts[name] = redactData(context as Record<string, unknown>)
    }
  }
  if (event.extra) event.extra = redactData(event.extra)
  if (typeof event.message === 'string') event.message = redactText(event.message)
  if (event.logentry?.message) event.logentry.message = redactText(event.logentry.message)
  for (const exception of event.exception?.values ?? []) {
    if (exception.value) exception.value = redactText(exception.value)
  }
  return event
}

/** The before-send hook: no server name, no IP address, paths and names as tokens. */
export function scrubEvent(event: ErrorEvent): ErrorEvent {
  return redactEvent(event)
}

export function scrubTransaction(event: TransactionEvent): TransactionEvent {
  return redactEvent(event)
}

/** Every breadcrumb, ours and the client's own, passes here once before it is kept. */
export function scrubBreadcrumb(breadcrumb: Breadcrumb): Breadcrumb | null {
  // Console and DOM breadcrumbs are off; this also stops any that slip through.
  if (breadcrumb.category === 'console' || breadcrumb.category?.startsWith('ui.')) return null
  // Route changes carry the page's own fixed routes.
  if (breadcrumb.category === 'navigation') return breadcrumb
  if (breadcrumb.data) breadcrumb.data = redactData(breadcrumb.data)
  if (breadcrumb.message) breadcrumb.message = redactText(breadcrumb.message)
  return breadcrumb
}

/** The client's options for these settings; exported for tests. */
export function reportingOptions(settings: ErrorReportingSettings, app?: App): Sentry.BrowserOptions & { app?: App } {
  return {
    app,
    dsn: settings.dsn,
    release: releaseName(settings.app_name, settings.app_version),
    environment: ENVIRONMENT,
    sendDefaultPii: false,
    tracesSampleRate: 1,
    // Reports travel through the native HTTP facility: the administrator's proxy
    // and the program's certificate trust apply, as for the native reporter.
    transport: (options) => Sentry.makeFetchTransport(options, sentryFetch),
    integrations: [
      Sentry.breadcrumbsIntegration({ console: false, dom: false }),
      Sentry.vueIntegration({ attachProps: false }),
    ],
    beforeSend: scrubEvent,
    beforeSendTransaction: scrubTransaction,
    beforeBreadcrumb: scrubBreadcrumb,
  }
}

// The transport reads only the status and headers; the body is let go at once
// so the native transfer does not wait for a reader.
async function sentryFetch(input: string | URL | Request, init?: RequestInit): Promise<Response> {
  const response = await shellFetch(input, init)
  await response.body?.cancel().catch(() => {})
  return response
}

let applicationInfo: { name: string; version: string } | null = null

/** The application's name and version as the native side gave them at start; none before or when it could not be read. */
export function getApplicationInfo(): { name: string; version: string } | null {
  return applicationInfo
}

/**
 * Starts error reporting with the native reporter's endpoint and release. An
 * empty endpoint leaves it off; every function here then reports nothing.
 * `app`, when given, also reports the errors Vue catches in components.
 */
export async function initErrorReporting(app?: App): Promise<void> {
  try {
    const settings = await invokeNative<ErrorReportingSettings>(NativeCommands.GET_ERROR_REPORTING_SETTINGS)
    applicationInfo = { name: settings.app_name, version: settings.app_version }
    if (!settings.dsn) {
      console.info('[telemetry] Error reporting is off: no endpoint is configured')
      return
    }
    Sentry.init(reportingOptions(settings, app))
  } catch (error) {
    console.error(`Failed to initialize Sentry: ${error}`)
  }
}

function breadcrumb(category: string, message: string, data?: Record<string, unknown>): void {
  try {
    Sentry.addBreadcrumb({ category, level: 'info', message, ...(data ? { data } : {}) })
  } catch {
    // Reporting never disturbs its caller.
  }
}

export type BreadcrumbData = Record<string, unknown>

export const addUiBreadcrumb = (message: string, data?: BreadcrumbData) => breadcrumb('ui', message, data)
export const addAuthBreadcrumb = (message: string, data?: BreadcrumbData) => breadcrumb('auth', message, data)
export const addSyncBreadcrumb = (message: string, data?: BreadcrumbData) => breadcrumb('sync', message, data)
export const addSyncConfigurationBreadcrumb = (message: string, data?: BreadcrumbData) =>
  breadcrumb('sync.configuration', message, data)
export const addFileOperationBreadcrumb = (message: string, data?: BreadcrumbData) =>
  breadcrumb('file.operation', message, data)

/** The report user: a record of the server's user id alone, or none. */
export function setErrorReportUser(id?: string | null): void {
  Sentry.setUser(id ? { id } : null)
}

export function setErrorReportContext(name: string, data: Record<string, unknown>): void {
  Sentry.setContext(name, data)
}

export function setErrorReportTag(key: string, value: string): void {
  Sentry.setTag(key, value)
}

export interface CaptureOptions {
  operation?: string
  backendErrorCode?: string
  details?: Record<string, unknown>
  level?: Extract<SeverityLevel, 'error' | 'warning' | 'fatal'>
}

/** Reports the error with these tags, context and level, in a scope of its own; never fails. */
export function captureError(error: unknown, options: CaptureOptions = {}): void {
  try {
    Sentry.withScope((scope) => {
      if (options.operation) scope.setTag('operation', options.operation)
      if (options.backendErrorCode) scope.setTag('backend_error_code', options.backendErrorCode)
      if (options.details && Object.keys(options.details).length > 0) scope.setContext('error_details', options.details)
      if (options.level) scope.setLevel(options.level)
      Sentry.captureException(error)
    })
  } catch (failure) {
    console.error(`[telemetry] Failed to report an error: ${failure}`)
  }
}

export interface SpanOptions {
  name: string
  op: string
  forceTransaction?: boolean
  parentSpan?: Span
}

/** A span that does not become the current one; end it with `finishSpan`. */
export function startSpan({ name, op, forceTransaction = false, parentSpan }: SpanOptions): Span {
  return Sentry.startInactiveSpan({ name, op, forceTransaction, ...(parentSpan ? { parentSpan } : {}) })
}

// trace id, span id, and the sampling flag when there is one.
const SENTRY_TRACE = /^[0-9a-f]{32}-[0-9a-f]{16}(?:-[01])?$/

/**
 * A span in the trace that a native event's `sentryTrace` names, under the
 * native transaction; none without a valid header.
 */
export function startSpanFromNativeTrace(sentryTrace: string | null | undefined, name: string, op: string): Span | undefined {
  const header = sentryTrace?.trim()
  if (!header || !SENTRY_TRACE.test(header)) return undefined
  return Sentry.continueTrace({ sentryTrace: header, baggage: undefined }, () =>
    Sentry.startInactiveSpan({ name, op, forceTransaction: false }),
  )
}

export function setSpanAttributes(span: Span | undefined, attributes: Record<string, string | number | boolean>): void {
  span?.setAttributes(attributes)
}

/** The span's start in seconds since the epoch. */
export function spanStartTime(span: Span): number {
  return Sentry.spanToJSON(span).start_timestamp
}

export function finishSpan(span: Span | null | undefined): void {
  if (!span) return
  try {
    span.end()
  } catch (error) {
    console.error(`Failed to finish span: ${error}`)
  }
}
