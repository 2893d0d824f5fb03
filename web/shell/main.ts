import '@fontsource-variable/inter'
import './style.css'

import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { initBridge } from './bridge'
import { createAppRouter } from './router'
import { createI18nInstance } from '../i18n'
import { storePersistence } from './stores'
import { useAuthStore } from '../auth/authStore'
import { getHttpClient, initApiClient, initHttpClient, useBaseUrlStore, useProxyStore } from '../api'
import { exposeDiagnostics } from '../api/diagnostics'
import { applyThemeColors, loadServerConfiguration, startConnectionMonitor } from '../config'
import { applyTelemetryConfig, exposeTelemetryDiagnostics, initErrorReporting } from '../telemetry'

// The stores the native side wrote at start-up; a store that cannot start keeps its empty default.
async function startPageStores(): Promise<void> {
  try {
    await useAuthStore().$start()
  } catch (err) {
    console.error(`Failed to hydrate auth store during setup: ${String(err)}`)
  }
  try {
    await useBaseUrlStore().$start()
  } catch (err) {
    console.error(`Failed to start base URL store during setup: ${String(err)}`)
  }
  try {
    await useProxyStore().$start()
  } catch (err) {
    console.error(`Failed to start proxy store during setup: ${String(err)}`)
  }
}

// The clients and the server's configuration; run again whenever the set-up is repeated.
async function connectToServer(baseUrl: string): Promise<void> {
  initHttpClient(baseUrl)
  initApiClient(getHttpClient())
  const config = await loadServerConfiguration()
  applyThemeColors(config)
  await applyTelemetryConfig(config)
}

async function start(): Promise<void> {
  try {
    await initBridge()
  } catch (err) {
    // Outside the native window (a plain browser) there is no channel; show the UI regardless.
    console.error('Native bridge unavailable:', err)
  }
  const pinia = createPinia()
  pinia.use(storePersistence)
  const app = createApp(App).use(pinia).use(createAppRouter())
  // Error reporting starts with the message catalogue, before anything is mounted.
  const [i18n] = await Promise.all([createI18nInstance(), initErrorReporting(app)])
  app.use(i18n)
  exposeTelemetryDiagnostics()
  await startPageStores()
  const baseUrl = useBaseUrlStore().value
  if (!baseUrl) {
    console.error('Base URL is not available (empty or malformed server URL)')
  } else {
    try {
      await connectToServer(baseUrl)
    } catch (err) {
      console.error(`Error during application setup: ${String(err)}`)
    }
    startConnectionMonitor()
    exposeDiagnostics()
  }
  app.mount('#app')
}

void start()
