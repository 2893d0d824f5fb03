import '@fontsource-variable/inter'
import '../components/style.css'

import { initBridge } from '../shell/bridge'
import { bootstrapApp } from './bootstrap'
import { forwardConsoleLevels } from '../shell/consoleLog'
import { useBaseUrlStore } from '../api'
import { exposeDiagnostics } from '../config/diagnostics'
import { exposeTelemetryDiagnostics } from '../telemetry'
import { exposeSyncDiagnostics } from '../sync/diagnostics'
import { exposeMainPageDiagnostics, startEngineFromConsole } from '../main/diagnostics'

async function start(): Promise<void> {
  // Lines written before the bridge is up wait for it.
  forwardConsoleLevels()
  try {
    await initBridge()
  } catch (err) {
    // Outside the native window (a plain browser) there is no channel; show the UI regardless.
    console.error('Native bridge unavailable:', err)
  }
  await bootstrapApp()
  exposeTelemetryDiagnostics()
  exposeMainPageDiagnostics()
  if (useBaseUrlStore().value) {
    exposeDiagnostics()
    exposeSyncDiagnostics(startEngineFromConsole)
  }
}

void start()
