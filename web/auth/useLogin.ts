// Signing in: the browser round trip, the callback through the deep-link
// facility, completing with the user record and its role, and the automatic
// sign-in with the stored token.

import { computed, getCurrentScope, onScopeDispose, ref } from 'vue'
import { useRouter, type Router } from 'vue-router'
import { listen } from '../shell/bridge'
import { openUrl } from '../shell/opener'
import { addAuthBreadcrumb, captureError, getApplicationInfo, getPipClient } from '../telemetry'
import { accountDeps } from './accountDeps'
import { updateAppIcon } from './appIcon'
import { useAuthStore } from './authStore'
import { MissingRoleError, NoTokenError, OAuthStateError, ReloginError, ServerUnavailableError, SignInAbandonedError } from './errors'
import { oauthService } from './oauthService'
import { REDIRECT_URI, SIGN_IN_TIMEOUT_MS } from './settings'
import type { OAuth2Token } from './token'
import { REAUTH_NEEDED } from './tokenLayer'
import { useAccountUnlink } from './useAccountUnlink'
import { queryUser, useUserStore, type UserRecord } from './userStore'
import { loadSyncStore } from '../sync/syncStore'

export const DEEP_LINK_EVENT = 'deep-link://new-url'

interface Waiting {
  resolve(token: OAuth2Token): void
  reject(error: unknown): void
  timer: ReturnType<typeof setTimeout>
}

// One sign-in per page, whichever screen started it.
const isLoadingOAuth = ref(false)
let waiting: Waiting | null = null
let inFlight: Promise<void> | null = null
// The new account's token while the user is asked about the switch; used by nothing else.
let switchToken: OAuth2Token | null = null

/** Waits between automatic sign-ins that found the server unavailable; the last one repeats. */
export const AUTO_LOGIN_RETRY_DELAYS_MS = [2_000, 5_000, 10_000, 30_000, 60_000]

function settle(outcome: { token: OAuth2Token } | { error: unknown }): void {
  const w = waiting
  if (!w) return
  waiting = null
  clearTimeout(w.timer)
  if ('token' in outcome) w.resolve(outcome.token)
  else w.reject(outcome.error)
}

function armTimeout(w: Waiting): void {
  clearTimeout(w.timer)
  w.timer = setTimeout(() => {
    console.warn('The sign-in in the browser did not come back in time')
    oauthService.forgetPendingRequest()
    isLoadingOAuth.value = false
    settle({ error: new SignInAbandonedError('The sign-in did not come back in time') })
  }, SIGN_IN_TIMEOUT_MS)
}

// Builds a new authorization request (replacing a pending one) and opens it in the browser.
async function openAuthorization(): Promise<void> {
  try {
    await openUrl(await oauthService.getAuthorizationUrl())
  } catch (error) {
    isLoadingOAuth.value = false
    console.error(`Error initiating OAuth flow: ${String(error)}`)
    captureError(error, { operation: 'auth.oauthInit', level: 'error' })
    settle({ error })
    throw error
  }
}

function authorize(): Promise<OAuth2Token> {
  isLoadingOAuth.value = true
  const done = new Promise<OAuth2Token>((resolve, reject) => {
    waiting = { resolve, reject, timer: undefined as unknown as ReturnType<typeof setTimeout> }
    armTimeout(waiting)
  })
  openAuthorization().catch(() => {})
  return done
}

/** True for the program's callback link ("vaultbays-drive://callback", then a query, a path or nothing). */
export function isCallbackLink(link: string): boolean {
  return link.startsWith(REDIRECT_URI) && ['', '?', '/', '#'].includes(link.charAt(REDIRECT_URI.length))
}

/** One delivery of the deep-link event. Never logs a link: it holds the code and the state. */
export async function handleCallback(urls: string[] | null | undefined): Promise<void> {
  if (!urls || urls.length === 0) {
    console.error('No Redirect Authorization URL found')
    isLoadingOAuth.value = false
    settle({ error: new Error('No Redirect Authorization URL found') })
    return
  }
  const link = urls[0]
  if (!isCallbackLink(link)) {
    console.warn('Ignoring a link that is not the sign-in callback')
    return
  }
  const callback = new URL(link)
  // Another round trip's answer (an older browser tab, or a link from elsewhere)
  // leaves the sign-in under way untouched.
  if (oauthService.hasPendingRequest() && !oauthService.matchesPendingRequest(callback)) {
    const error = new OAuthStateError('OAuth2 callback state does not match the pending authorization request')
    console.error(`Error while receiving OAuth Token: ${String(error)}`)
    captureError(error, { operation: 'auth.callbackRejected', level: 'error' })
    return
  }
  if (!callback.searchParams.get('code')) {
    console.error('No Authorization code found')
    isLoadingOAuth.value = false
    settle({ error: new Error('No Authorization code found') })
    return
  }
  addAuthBreadcrumb('Verifying callback state and exchanging authorization code for token')
  try {
    const token = await oauthService.exchangeCallbackForToken(callback)
    isLoadingOAuth.value = false
    settle({ token })
  } catch (error) {
    console.error(`Error while receiving OAuth Token: ${String(error)}`)
    const rejected = error instanceof OAuthStateError
    captureError(error, { operation: rejected ? 'auth.callbackRejected' : 'auth.tokenExchange', level: 'error' })
    // A callback that arrives with no request pending has no sign-in to end.
    if (rejected) return
    isLoadingOAuth.value = false
    settle({ error })
  }
}

async function startUserStore(): Promise<ReturnType<typeof useUserStore>> {
  const users = useUserStore()
  await users.$start().catch((error: unknown) => console.error(`Failed to start the user store: ${String(error)}`))
  return users
}

async function activateUser(user: UserRecord): Promise<void> {
  const info = getApplicationInfo()
  if (!info) console.warn('Failed to resolve app version for analytics: the application information is not available')
  try {
    getPipClient().identify(user.pipId, info ? { vaultbays_drive_version: info.version } : {})
  } catch (error) {
    console.warn(`Failed to identify the user for analytics: ${String(error)}`)
  }
  useUserStore().validateUserHasVaultbaysDriveRole()
}

/**
 * A browser sign-in while another user is remembered checks the account before its token
 * is stored or attached: until the switch question is answered, nothing (the engine's
 * trigger, "Update", queued uploads) may work with the other account's token.
 */
async function completeLogin(token: OAuth2Token, fromBrowser: boolean): Promise<void> {
  const users = await startUserStore()
  try {
    if (fromBrowser && users.user) {
      addAuthBreadcrumb('Relogin flow - verifying persisted user')
      // A layer still attached would put its own token on the check.
      oauthService.clear()
      const fresh = await queryUser(token)
      if (fresh.uuid !== users.user.uuid) {
        switchToken = token
        throw new ReloginError()
      }
      await oauthService.initializeOAuthFetch(token)
      users.setUser(fresh)
      await activateUser(fresh)
    } else {
      await oauthService.initializeOAuthFetch(token)
      if (users.user) {
        addAuthBreadcrumb('Relogin flow - verifying persisted user')
        const fresh = await users.queryUser()
        if (fresh.uuid !== users.user.uuid) throw new ReloginError()
        users.setUser(fresh)
        await activateUser(fresh)
      } else {
        addAuthBreadcrumb('Fresh login - activating new user')
        await activateUser(await users.queryAndSetUser())
      }
    }
  } catch (error) {
    // A refused account's token must not stay stored and attached to requests.
    if (error instanceof MissingRoleError) await useAuthStore().clearAuth()
    throw error
  }
  await updateAppIcon('normal')
  addAuthBreadcrumb('Login completed successfully')
}

/** A failure that says nothing about the session: no answer, or a failing server. */
function isPassingFailure(error: unknown, stored: OAuth2Token | null): boolean {
  if (error instanceof ServerUnavailableError) return true
  // The renewal failed without a refusal (which would have cleared the token).
  return error instanceof Error && error.message === REAUTH_NEEDED && stored?.refreshToken != null
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

function makeCallbacks(router: Router) {
  const auth = useAuthStore()
  return {
    getToken: () => auth.getToken(),
    saveToken: (token: OAuth2Token) => auth.setToken(token),
    async tokenInvalid() {
      if (!auth.oAuthToken) return
      const users = useUserStore()
      addAuthBreadcrumb('Token invalid - session expired', { hasUser: users.hasUser })
      if (users.hasUser) await updateAppIcon('info')
      await auth.clearAuth()
      await router.push({ path: '/login', query: { reason: 'sessionExpired' } })
    },
  }
}

/** Test hook: forgets a sign-in left waiting by an earlier test. */
export function resetSignIn(): void {
  if (waiting) clearTimeout(waiting.timer)
  waiting = null
  inFlight = null
  switchToken = null
  isLoadingOAuth.value = false
}

export function useLogin() {
  const auth = useAuthStore()
  const router = useRouter()
  const { confirmAndTeardownSync } = useAccountUnlink()
  oauthService.initialize(makeCallbacks(router))

  const unlistening = listen<string[]>(DEEP_LINK_EVENT, ({ payload }) => handleCallback(payload))
  // The screen's scope: the listener goes when the screen does.
  if (getCurrentScope()) {
    onScopeDispose(() => {
      unlistening
        .then((unlisten) => unlisten())
        .catch((error: unknown) => console.error(`Error during unlisten onOpenUrl: ${String(error)}`))
    })
  }

  const validSession = computed(() => auth.oAuthToken !== null)

  /**
   * Signs in through the browser. Called again while the browser has not come
   * back, it opens a fresh authorization request that the same sign-in waits for.
   */
  function login(): Promise<void> {
    if (inFlight && waiting) {
      isLoadingOAuth.value = true
      armTimeout(waiting)
      openAuthorization().catch(() => {})
      return inFlight
    }
    const run: Promise<void> = (async () => {
      try {
        await completeLogin(await authorize(), true)
      } finally {
        isLoadingOAuth.value = false
        inFlight = null
      }
    })()
    inFlight = run
    return run
  }

  // A user who synchronised before may go on while the server cannot be reached: the engine
  // starts from its table with the last known user record, and the sign-in is completed
  // once the server answers. A first synchronisation needs the server.
  async function mayGoOnWithoutServer(): Promise<boolean> {
    const users = useUserStore()
    if (!users.user || !users.hasVaultbaysDriveRole || !accountDeps().firstSelectionCompleted()) return false
    try {
      return (await loadSyncStore()).persistedHasFirstSync
    } catch {
      return false
    }
  }

  async function goOnWithLastKnownUser(): Promise<void> {
    const users = useUserStore()
    users.setUser(users.user as UserRecord)
    await activateUser(users.user as UserRecord)
    await updateAppIcon('normal')
    addAuthBreadcrumb('Went on with the last known user record while the server is unavailable')
  }

  /**
   * Signs in with the stored token; a server that is unavailable for now is tried again, the
   * token kept. A user who synchronised before goes on meanwhile (the promise resolves) with
   * the last known user record; a later refusal then ends the session as it would have.
   */
  function autoLogin(): Promise<void> {
    addAuthBreadcrumb('Attempting auto-login')
    let wentOn = false
    return new Promise<void>((resolve, reject) => {
      const run = async (): Promise<void> => {
        for (let attempt = 0; ; attempt++) {
          try {
            await completeLogin(auth.getToken(), false)
            if (wentOn) console.info('Auto-login completed now that the server answers')
            return
          } catch (error) {
            if (error instanceof NoTokenError || error instanceof ReloginError) throw error
            if (isPassingFailure(error, auth.oAuthToken)) {
              const delay = AUTO_LOGIN_RETRY_DELAYS_MS[Math.min(attempt, AUTO_LOGIN_RETRY_DELAYS_MS.length - 1)]
              console.warn(`Auto-login could not reach the server, trying again in ${delay} ms: ${String(error)}`)
              if (!wentOn && (await mayGoOnWithoutServer())) {
                await goOnWithLastKnownUser()
                wentOn = true
                console.warn('Going on with the last known user record until the server answers')
                resolve()
              }
              await pause(delay)
              continue
            }
            console.error(`Auto-login failed: ${String(error)}`)
            captureError(error, { operation: 'auth.autoLogin', level: 'error' })
            await auth.clearAuth()
            throw error
          }
        }
      }
      run().then(resolve, async (error: unknown) => {
        if (!wentOn) return reject(error)
        // The screens went on already: the session ends now, as a refusal at the start would have.
        console.error(`Auto-login refused after going on without the server: ${String(error)}`)
        await router.push({ path: '/login', query: { reason: 'sessionExpired' } }).catch(() => {})
      })
    })
  }

  /** Another account signed in: unlink the remembered one if the user agrees. */
  async function handleUserSwitch(): Promise<boolean> {
    const token = switchToken
    switchToken = null
    if (!(await confirmAndTeardownSync())) {
      // The other account's token goes with the declined switch.
      await auth.clearAuth()
      return false
    }
    addAuthBreadcrumb('User switch confirmed, tearing down sync')
    await accountDeps().removeNativeListeners()
    const users = useUserStore()
    try {
      // Only now, with the remembered account's engine gone, does the new token go to work.
      if (token) await oauthService.initializeOAuthFetch(token)
      await activateUser(await users.queryAndSetUser())
    } catch (error) {
      if (error instanceof MissingRoleError) await auth.clearAuth()
      throw error
    }
    return true
  }

  return { validSession, isLoadingOAuth, login, autoLogin, handleUserSwitch }
}
