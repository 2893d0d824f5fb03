// The page's start: state container, messages, router, persisted stores, the
// server connection (repeated after a reconnect while it failed), and the root
// component.

import { createApp, watch, type App as VueApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { appError } from '../shell/appError'
import { createAppRouter, routePaths } from './router'
import { storePersistence } from '../shell/stores'
import { createI18nInstance } from '../i18n'
import { useAuthStore } from '../auth/authStore'
import { getHttpClient, initApiClient, initHttpClient, useBaseUrlStore, useProxyStore } from '../api'
import {
  applyThemeColors,
  lastGoodServerConfiguration,
  loadServerConfiguration,
  startConnectionMonitor,
  useConnectionStore,
  type ServerConfiguration,
} from '../config'
import { applyTelemetryConfig, initErrorReporting } from '../telemetry'
import { useReleaseFlagsStore } from '../config/releaseFlags'
import { startUploadResumeWatcher } from '../main/uploads'
import { startReconnectReconciliation } from '../sync/reconnect'
import { configureEngine } from '../sync/deps'
import { wireEngine } from '../main/wiring'

// A store that cannot start keeps its empty default; the page goes on.
async function startStore(start: () => Promise<unknown>, failure: string): Promise<void> {
  try {
    await start()
  } catch (error) {
    console.error(`${failure}: ${String(error)}`)
  }
}

// Whether the last set-up took the configuration profile from its kept copy: it is
// loaded again once the server answers.
let fromLastGoodCopy = false

/** Whether the page runs on the kept copy of the configuration profile (the server did not answer). */
export function setupFromLastGoodCopy(): boolean {
  return fromLastGoodCopy
}

// The server's profile, or while it cannot be had its last good copy; without one the set-up fails.
async function configurationOrLastGood(): Promise<ServerConfiguration> {
  try {
    const config = await loadServerConfiguration()
    fromLastGoodCopy = false
    return config
  } catch (error) {
    const kept = await lastGoodServerConfiguration()
    if (!kept) throw error
    console.warn(`The configuration profile could not be loaded; using its last good copy until the server answers: ${String(error)}`)
    fromLastGoodCopy = true
    return kept
  }
}

/** The server-dependent set-up; fails with the first failing step. */
export async function setupApplication(app: VueApp, baseUrl: string): Promise<void> {
  await Promise.all([useReleaseFlagsStore().init(), Promise.resolve().then(() => initHttpClient(baseUrl))])
  const [, config] = await Promise.all([
    Promise.resolve().then(() => initApiClient(getHttpClient())),
    configurationOrLastGood(),
  ])
  // Tags reports with the customer; the first run makes the analytics client, later ones keep it.
  const pip = await applyTelemetryConfig(config)
  applyThemeColors(config)
  app.config.globalProperties.$pip = pip
}

/**
 * Repeats a failed set-up, or one that ran on the kept copy of the profile, after each
 * successful reachability check until it succeeds with the server's own answer.
 */
export function retrySetupOnReconnect(app: VueApp, baseUrl: string): () => void {
  let repeating = false
  return watch(
    () => useConnectionStore().lastConnectedAt,
    async () => {
      const failed = appError.value === 'connectionIssues'
      if ((!failed && !fromLastGoodCopy) || repeating) return
      repeating = true
      try {
        await setupApplication(app, baseUrl)
        if (fromLastGoodCopy) throw new Error('the configuration profile is still the kept copy')
        if (failed) appError.value = null
      } catch (error) {
        console.error(`Retrying application setup after reconnect failed: ${String(error)}`)
      } finally {
        repeating = false
      }
    },
  )
}

/** Runs once when the page's script is loaded. */
export async function bootstrapApp(): Promise<VueApp> {
  const pinia = createPinia()
  pinia.use(storePersistence)
  const app = createApp(App)
  const [i18n] = await Promise.all([createI18nInstance(), initErrorReporting(app)])
  // Every page starts at the sign-in screen, as the program's first page does: a reloaded page
  // signs in again (the token layer, the user record) before a screen reaches the server. The
  // login screen needs no session and keeps its query (the reason it was sent back for).
  const path = window.location.pathname
  if (path !== routePaths.root && path !== routePaths.login) window.history.replaceState(null, '', routePaths.root)
  const router = createAppRouter()
  app.use(pinia).use(i18n).use(router)
  // The engine's real modules before anything can start it; the tray's "navigate"
  // event (the data-room selection) opens its route here.
  wireEngine()
  configureEngine({ navigate: (path) => router.push(path) })

  await startStore(() => useAuthStore().$start(), 'Failed to hydrate auth store during setup')
  await startStore(() => useBaseUrlStore().$start(), 'Failed to start base URL store during setup')
  await startStore(() => useProxyStore().$start(), 'Failed to start proxy store during setup')

  const baseUrl = useBaseUrlStore().value
  if (!baseUrl) {
    console.error('Base URL is not available (empty or malformed server URL)')
    appError.value = 'serverUrlInvalid'
    app.mount('#app')
    return app
  }
  try {
    await setupApplication(app, baseUrl)
  } catch (error) {
    console.error(`Error during application setup: ${String(error)}`)
    appError.value = 'connectionIssues'
  }
  startConnectionMonitor()
  startUploadResumeWatcher()
  startReconnectReconciliation()
  retrySetupOnReconnect(app, baseUrl)
  app.mount('#app')
  return app
}

declare module 'vue' {
  interface ComponentCustomProperties {
    $pip: Awaited<ReturnType<typeof applyTelemetryConfig>>
  }
}
