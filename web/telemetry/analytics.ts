// Product analytics (the product-improvement programme, "PIP"): four events
// of a fixed tracking plan, sent only while the server's configuration
// switches the programme on. While it is off no analytics client exists, so
// nothing, not even the client's own start-up traffic, leaves the page.

import { createInstance, Identify } from '@amplitude/analytics-browser'
import type { Types } from '@amplitude/analytics-browser'
import { BaseTransport } from '@amplitude/analytics-core'
import type { Payload, Response as AnalyticsResponse, Transport } from '@amplitude/analytics-core'
import { fetch as shellFetch } from '../shell/http'
import mime from 'mime'

/** Analytics options, from the server configuration's transformed keys. */
export interface PipOptions {
  pipEnabled: boolean
  apiKey: string
  pipServerUrl: string
  customerId: string
  pipId: string
}

/** The server configuration's keys that the options come from (`tavex.pip.config.*`, `tavex.customerId`). */
export interface PipConfigSource {
  pip_config_pip_enabled?: boolean | null
  pip_config_apikey?: string | null
  pip_config_url?: string | null
  customer_id?: string | null
}

/** Only `tavex.pip.config.pip.enabled` switches the programme on. */
export function pipOptionsFromConfig(config: PipConfigSource | null | undefined): PipOptions {
  const flag = config?.pip_config_pip_enabled
  return {
    pipEnabled: flag === true,
    apiKey: config?.pip_config_apikey ?? '',
    pipServerUrl: config?.pip_config_url ?? '',
    customerId: config?.customer_id ?? '',
    pipId: '',
  }
}

export const TRACKING_PLAN = {
  version: '171',
  branch: 'main',
  source: 'vaultbays_drive',
  versionId: '5f0c7a6e-2d4b-4f61-9a3e-8c1d2b7e4a90',
} as const

export const INGESTION_METADATA = {
  sourceName: 'vaultbays-drive-tracking-plan',
  sourceVersion: '1.0.0',
} as const

export const PLATFORM = 'VaultbaysDrive'

export interface DataroomSelectionUpdatedProperties {
  number_of_selectable_datarooms: number
  number_of_selected_datarooms: number
  selected_dataroom_ids: string[]
  selection_type: 'initial' | 'edit'
}

export interface FileDownloadedProperties {
  dataroom_id: string
  file_id: string
  file_size: number
  file_type: string
}

export interface FilesUploadedProperties {
  file_sizes: number[]
  file_types: string[]
  number_of_files: number
  upload_type: 'sync'
  action_for_duplicate_files: 'new_version' | 'keep_both' | 'no_conflict'
}

export interface TrackedEvent {
  event_type: string
  event_properties?: Record<string, unknown>
}

/** The longest extension reported; a longer tail is a part of the name. */
const MAX_FILE_TYPE_LENGTH = 10

/**
 * The extension of a file name, lower case and without its dot, when it is a short one the MIME
 * table knows; "" otherwise (none, a leading-dot name, a trailing dot, or any other tail, which
 * may be part of the name and so never leaves).
 */
export function fileType(name: string): string {
  const dot = name.lastIndexOf('.')
  if (dot <= 0 || dot === name.length - 1) return ''
  const tail = name.slice(dot + 1).toLowerCase()
  if (tail.length > MAX_FILE_TYPE_LENGTH || !/^[a-z0-9]+$/.test(tail)) return ''
  return mime.getType(tail) ? tail : ''
}

/** File Downloaded's properties: the server size, else the local size, else 0. */
export function fileDownloadedProperties(file: {
  dataroomId?: string | null
  fileId: string
  name: string
  serverSize?: number | null
  localSize?: number | null
}): FileDownloadedProperties {
  return {
    dataroom_id: file.dataroomId ?? '',
    file_id: file.fileId,
    file_size: file.serverSize ?? file.localSize ?? 0,
    file_type: fileType(file.name),
  }
}

/** Files Uploaded's properties for one upload of the synchronisation. */
export function filesUploadedProperties(file: {
  name: string
  size: number
  isNewVersion: boolean
  keptBoth?: boolean
}): FilesUploadedProperties {
  return {
    file_sizes: [file.size / 1024],
    file_types: [fileType(file.name)],
    number_of_files: 1,
    upload_type: 'sync',
    action_for_duplicate_files: file.isNewVersion ? 'new_version' : file.keptBoth ? 'keep_both' : 'no_conflict',
  }
}

// Batches travel through the native HTTP facility, as every other request of the page.
class NativeTransport extends BaseTransport implements Transport {
  async send(serverUrl: string, payload: Payload): Promise<AnalyticsResponse | null> {
    const response = await shellFetch(serverUrl, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: '*/*' },
      body: JSON.stringify(payload),
    })
    const text = await response.text()
    try {
      return this.buildResponse(JSON.parse(text))
    } catch {
      return this.buildResponse({ code: response.status })
    }
  }
}

const nativeTransportPlugin = (): Types.BeforePlugin => ({
  name: 'native-transport',
  type: 'before',
  setup: async (config) => {
    config.transportProvider = new NativeTransport()
  },
  execute: async (event) => event,
})

const platformOverride = (): Types.EnrichmentPlugin => ({
  name: 'platform-override',
  type: 'enrichment',
  execute: async (event) => {
    if (event.platform === 'Web') event.platform = PLATFORM
    return event
  },
})

/** The client's settings besides key and server: EU zone, attribution only, errors only in the console. */
export function analyticsClientOptions(options: PipOptions): Types.BrowserOptions {
  return {
    ...(options.pipServerUrl ? { serverUrl: options.pipServerUrl } : {}),
    serverZone: 'EU',
    autocapture: {
      attribution: true,
      pageViews: false,
      sessions: false,
      formInteractions: false,
      fileDownloads: false,
      elementInteractions: false,
      frustrationInteractions: false,
      pageUrlEnrichment: false,
      networkTracking: false,
      webVitals: false,
    },
    cookieOptions: { domain: globalThis.location?.hostname ?? '' },
    logLevel: 1 as Types.LogLevel,
    // Nothing beyond the events themselves: no remote settings, no diagnostics.
    fetchRemoteConfig: false,
    remoteConfig: { fetchRemoteConfig: false },
    enableDiagnostics: false,
    plan: { ...TRACKING_PLAN },
    ingestionMetadata: { ...INGESTION_METADATA },
  }
}

type AnalyticsClient = ReturnType<typeof createInstance>

/** Makes the analytics client; replaceable in tests. */
export type ClientFactory = () => AnalyticsClient

/**
 * The tracking layer: one method per event of the plan. It sends only while
 * enabled and started; `update` applies a newer server configuration.
 */
export class PipClient {
  private client: AnalyticsClient | null = null
  private enabled = false
  private options: PipOptions

  constructor(
    options: PipOptions,
    private readonly factory: ClientFactory = createInstance,
  ) {
    this.options = { ...options }
  }

  get isEnabled(): boolean {
    return this.enabled && this.client !== null
  }

  /**
   * Starts the client when the programme is on (and has a key), stops it when
   * it is off. A client once made keeps its key and server.
   */
  async update(options: PipOptions): Promise<void> {
    this.options = { ...options, pipId: this.options.pipId }
    if (!options.pipEnabled) {
      if (this.enabled) console.info('[PIP] The server switched analytics off')
      this.enabled = false
      this.client?.setOptOut(true)
      return
    }
    if (!this.client) {
      if (!options.apiKey) {
        console.error('[PIP] No analytics key configured: analytics stay off')
        return
      }
      const client = this.factory()
      client.add(nativeTransportPlugin())
      await client.init(options.apiKey, undefined, analyticsClientOptions(options)).promise
      this.client = client
      this.enabled = true
      this.setGroup('customer_id', options.customerId)
      this.identify(undefined, { customer_id: options.customerId })
      await client.add(platformOverride()).promise
      return
    }
    this.client.setOptOut(false)
    this.enabled = true
  }

  private active(what: string): AnalyticsClient | null {
    if (!this.enabled) return null
    if (!this.client) console.error(`[PIP] ${what} dropped: no analytics client`)
    return this.client
  }

  identify(userId?: string, properties: Record<string, string | number | boolean> = {}): void {
    const client = this.active('identify')
    if (!client) return
    if (userId) client.setUserId(userId)
    const identify = new Identify()
    for (const [key, value] of Object.entries(properties)) identify.set(key, value)
    client.identify(identify)
  }

  setGroup(groupType: string, groupName: string): void {
    this.active('setGroup')?.setGroup(groupType, groupName)
  }

  track(event: TrackedEvent): void {
    this.active(event.event_type)?.track(event.event_type, event.event_properties)
  }

  /** Sends what is queued (tests and the quit flow). */
  async flush(): Promise<void> {
    await this.client?.flush().promise
  }

  dataroomSelectionUpdated(properties: DataroomSelectionUpdatedProperties): void {
    this.track({ event_type: 'Dataroom Selection Updated', event_properties: { ...properties } })
  }

  fileDownloaded(properties: FileDownloadedProperties): void {
    this.track({ event_type: 'File Downloaded', event_properties: { ...properties } })
  }

  filesUploaded(properties: FilesUploadedProperties): void {
    this.track({ event_type: 'Files Uploaded', event_properties: { ...properties } })
  }

  loggedOut(): void {
    this.track({ event_type: 'Logged Out' })
  }

  // In the plan, never sent by the program.
  loggedIn(): void {
    this.track({ event_type: 'Logged In' })
  }

  loginButtonClicked(): void {
    this.track({ event_type: 'Login Button Clicked' })
  }

  loginFailed(): void {
    this.track({ event_type: 'Login Failed' })
  }
}

let current: PipClient | null = null

/** The tracking layer made by the application set-up; fails before it. */
export function getPipClient(): PipClient {
  if (!current) throw new Error('PIP not initialized')
  return current
}

export function setPipClient(client: PipClient | null): void {
  current = client
}

/** Makes the tracking layer and starts it if the programme is on. */
export async function createPipClient(options: PipOptions, factory?: ClientFactory): Promise<PipClient> {
  const client = new PipClient(options, factory)
  await client.update(options)
  return client
}

/**
 * Applies a loaded server configuration: the first call makes the layer, later
 * ones start or stop it as the server now says. Never fails.
 */
export function applyPipConfig(config: PipConfigSource | null | undefined, factory?: ClientFactory): Promise<PipClient> {
  const options = pipOptionsFromConfig(config)
  // One at a time, so that set-ups that overlap never make a second client.
  const done = applying.then(async () => {
    try {
      if (!current) setPipClient(await createPipClient(options, factory))
      else await current.update(options)
    } catch (error) {
      console.error(`[PIP] Failed to apply the analytics configuration: ${error}`)
      if (!current) setPipClient(new PipClient({ ...options, pipEnabled: false }, factory))
    }
    return current!
  })
  applying = done
  return done
}

let applying: Promise<unknown> = Promise.resolve()
