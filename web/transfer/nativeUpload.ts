// The four native commands every upload reaches the server through. The bytes
// never pass through the page: the native side reads them from the kit task.

import { getTokenLayer } from '../api'
import { log } from '../nodedb'
import { invokeNative, NativeCommands } from '../shell/native'

/** A v2 upload session as `registerFileV2` answers it; the permit and URLs are opaque here. */
export interface UploadSession {
  fileId: string
  uploadPermit: string
  partSize: number
  uploadPartUrl: string
  completeUploadUrl: string
}

/** The answer of a part or completion step (`PartUploadOutcome` of the native side). */
export interface UploadStepResult {
  status: 'committed' | 'rejected' | 'transient' | string
  kind?: string
  message?: string
  httpStatus?: number
  errorCode?: string | null
}

/** A token with less left than this is renewed before a single-request upload starts. */
export const TOKEN_RENEWAL_MARGIN_MS = 60_000

interface RenewableTokenLayer {
  currentToken: { expiresAt: number | null }
  renew(): Promise<unknown>
}

function isRenewable(layer: unknown): layer is RenewableTokenLayer {
  const l = layer as Partial<RenewableTokenLayer> | null
  return !!l && typeof l.renew === 'function' && typeof l.currentToken === 'object' && l.currentToken !== null
}

/**
 * The native single-request upload reads the access token from the store `auth`
 * and refuses an expired one without renewing it: renew first when it is about
 * to run out, so an upload that starts just after the expiry does not fail.
 */
export async function ensureFreshAccessToken(now: number = Date.now()): Promise<void> {
  const layer = getTokenLayer()
  if (!isRenewable(layer)) return
  const expiresAt = layer.currentToken.expiresAt
  if (expiresAt === null || expiresAt - now > TOKEN_RENEWAL_MARGIN_MS) return
  log.debug('[uploadL2RHandler] Access token expires soon; renewing it before the upload')
  await layer.renew()
}

/**
 * Native upload requests in flight at once, whatever the number of uploads running: each
 * holds one of the native side's kept connections (its handle pool keeps as many), beside
 * the page's own few.
 */
export const NATIVE_REQUESTS_AT_ONCE = 4

let inFlight = 0
const waitingForSlot: (() => void)[] = []

/** Runs `request` once fewer than NATIVE_REQUESTS_AT_ONCE others run; first come, first served. */
async function withNativeSlot<T>(request: () => Promise<T>): Promise<T> {
  if (inFlight >= NATIVE_REQUESTS_AT_ONCE) await new Promise<void>((resolve) => waitingForSlot.push(resolve))
  else inFlight++
  try {
    return await request()
  } finally {
    // The slot passes straight to the next waiter, so none is overtaken.
    const next = waitingForSlot.shift()
    if (next) next()
    else inFlight--
  }
}

const sessionArgs = (session: UploadSession) => ({
  fileId: session.fileId,
  uploadPermit: session.uploadPermit,
  partSize: session.partSize,
  uploadPartUrl: session.uploadPartUrl,
  completeUploadUrl: session.completeUploadUrl,
})

function parseStep(answer: unknown): UploadStepResult {
  const value = typeof answer === 'string' ? (JSON.parse(answer) as unknown) : answer
  if (typeof value !== 'object' || value === null) return { status: 'transient', kind: 'network', message: 'empty answer' }
  return value as UploadStepResult
}

export async function uploadRegisteredFile(taskId: string, fileId: string, fileSize: number): Promise<unknown> {
  await ensureFreshAccessToken()
  return withNativeSlot(() => invokeNative(NativeCommands.UPLOAD_REGISTERED_FILE, { taskId, fileId, fileSize }))
}

export async function uploadPartV2(
  taskId: string,
  session: UploadSession,
  partNumber: number,
  fileSize: number,
): Promise<UploadStepResult> {
  return parseStep(
    await withNativeSlot(() =>
      invokeNative(NativeCommands.UPLOAD_PART_V2, { taskId, ...sessionArgs(session), partNumber, fileSize }),
    ),
  )
}

export async function completeUploadV2(taskId: string, session: UploadSession): Promise<UploadStepResult> {
  return parseStep(
    await withNativeSlot(() => invokeNative(NativeCommands.COMPLETE_UPLOAD_V2, { taskId, ...sessionArgs(session) })),
  )
}

export function abortUploadV2(session: UploadSession): Promise<unknown> {
  return withNativeSlot(() => invokeNative(NativeCommands.ABORT_UPLOAD_V2, sessionArgs(session)))
}
