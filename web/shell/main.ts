import '@fontsource-variable/inter'
import './style.css'

import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { initBridge } from './bridge'
import { createAppRouter } from './router'
import { createI18nInstance } from '../i18n'
import { storePersistence } from './stores'

async function start(): Promise<void> {
  try {
    await initBridge()
  } catch (err) {
    // Outside the native window (a plain browser) there is no channel; show the UI regardless.
    console.error('Native bridge unavailable:', err)
  }
  const pinia = createPinia()
  pinia.use(storePersistence)
  createApp(App).use(pinia).use(createAppRouter()).use(await createI18nInstance()).mount('#app')
}

void start()
