import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nativeFake } from './nativeFake.test-support'

const native = nativeFake()
vi.mock('../shell/bridge', () => ({ invoke: (name: string, args?: unknown) => native.invoke(name, args) }))

import {
  analyticsClientOptions,
  applyPipConfig,
  type ClientFactory,
  createPipClient,
  fileDownloadedProperties,
  filesUploadedProperties,
  fileType,
  getPipClient,
  INGESTION_METADATA,
  PipClient,
  pipOptionsFromConfig,
  setPipClient,
  TRACKING_PLAN,
} from './analytics'

const ON = { pip_config_pip_enabled: true, pip_config_apikey: 'key-1', pip_config_url: 'https://127.0.0.1:9/2/httpapi', customer_id: 'cust-1' }
const OFF = { ...ON, pip_config_pip_enabled: false }

/** A stand-in for the analytics client that records what the layer asks of it. */
function fakeClients() {
  const made: { calls: [string, ...unknown[]][]; plugins: { name?: string; execute?: (e: any) => Promise<any> }[] }[] = []
  const factory: ClientFactory = () => {
    const record = { calls: [] as [string, ...unknown[]][], plugins: [] as any[] }
    made.push(record)
    const done = { promise: Promise.resolve() }
    return {
      init: (...args: unknown[]) => (record.calls.push(['init', ...args]), done),
      add: (plugin: unknown) => (record.plugins.push(plugin), record.calls.push(['add', (plugin as { name: string }).name]), done),
      track: (...args: unknown[]) => (record.calls.push(['track', ...args]), done),
      identify: (identify: { getUserProperties(): unknown }) => (record.calls.push(['identify', identify.getUserProperties()]), done),
      setGroup: (...args: unknown[]) => (record.calls.push(['setGroup', ...args]), done),
      setUserId: (id: string) => record.calls.push(['setUserId', id]),
      setOptOut: (optOut: boolean) => record.calls.push(['setOptOut', optOut]),
      flush: () => done,
    } as unknown as ReturnType<ClientFactory>
  }
  return { made, factory }
}

const tracked = (calls: [string, ...unknown[]][]) => calls.filter(([c]) => c === 'track').map(([, type]) => type)

afterEach(() => setPipClient(null))

describe('options from the server configuration', () => {
  it.each([
    [{ ...ON }, { pipEnabled: true, apiKey: 'key-1', pipServerUrl: 'https://127.0.0.1:9/2/httpapi', customerId: 'cust-1', pipId: '' }],
    [{ ...OFF }, { pipEnabled: false, apiKey: 'key-1', pipServerUrl: 'https://127.0.0.1:9/2/httpapi', customerId: 'cust-1', pipId: '' }],
    [{}, { pipEnabled: false, apiKey: '', pipServerUrl: '', customerId: '', pipId: '' }],
    [null, { pipEnabled: false, apiKey: '', pipServerUrl: '', customerId: '', pipId: '' }],
  ])('%j', (config, options) => {
    expect(pipOptionsFromConfig(config)).toEqual(options)
  })

  it('the other programme flags play no part', () => {
    const config = { ...OFF, is_product_improvement_program_enabled: true, is_global_product_improvement_program_enabled: true }
    expect(pipOptionsFromConfig(config).pipEnabled).toBe(false)
  })
})

describe('the enable rule', () => {
  it('with the programme off and a key present, no client is made and nothing is sent', async () => {
    const { made, factory } = fakeClients()
    const pip = await createPipClient(pipOptionsFromConfig(OFF), factory)
    pip.fileDownloaded(fileDownloadedProperties({ fileId: 'f', name: 'a.txt', serverSize: 1 }))
    pip.identify('pip-1', { vaultbays_drive_version: '1.2.0' })
    expect(made).toEqual([])
    expect(pip.isEnabled).toBe(false)
  })

  it('with the programme on and no key, nothing is sent and set-up still succeeds', async () => {
    const { made, factory } = fakeClients()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const pip = await applyPipConfig({ ...ON, pip_config_apikey: '' }, factory)
    pip.loggedOut()
    expect(made).toEqual([])
    expect(error).toHaveBeenCalledWith('[PIP] No analytics key configured: analytics stay off')
    error.mockRestore()
  })

  it('with the programme on: key, no user id, the plan, the customer group and identity, the platform rule', async () => {
    const { made, factory } = fakeClients()
    await createPipClient(pipOptionsFromConfig(ON), factory)
    const { calls, plugins } = made[0]!
    expect(calls[0]).toEqual(['add', 'native-transport'])
    expect(calls[1]).toEqual(['init', 'key-1', undefined, analyticsClientOptions(pipOptionsFromConfig(ON))])
    expect(calls.slice(2)).toEqual([
      ['setGroup', 'customer_id', 'cust-1'],
      ['identify', { $set: { customer_id: 'cust-1' } }],
      ['add', 'platform-override'],
    ])
    const rule = plugins.find((p) => p.name === 'platform-override')!
    expect(await rule.execute!({ event_type: 'x', platform: 'Web' })).toMatchObject({ platform: 'VaultbaysDrive' })
    expect(await rule.execute!({ event_type: 'x', platform: 'iOS' })).toMatchObject({ platform: 'iOS' })
  })

  it('follows the server as its configuration is loaded again: off, on, off, on', async () => {
    const { made, factory } = fakeClients()
    const steps: [typeof ON, boolean][] = [
      [OFF, false],
      [ON, true],
      [OFF, false],
      [ON, true],
    ]
    const sent: boolean[] = []
    for (const [config] of steps) {
      const pip = await applyPipConfig(config, factory)
      const before = made[0] ? tracked(made[0].calls).length : 0
      pip.loggedOut()
      sent.push((made[0] ? tracked(made[0].calls).length : 0) > before)
    }
    expect(sent).toEqual(steps.map(([, on]) => on))
    expect(made).toHaveLength(1) // one client for the page's life
    expect(made[0]!.calls.filter(([c]) => c === 'setOptOut')).toEqual([
      ['setOptOut', true],
      ['setOptOut', false],
    ])
  })

  it('set-ups that overlap make one client', async () => {
    const { made, factory } = fakeClients()
    await Promise.all([applyPipConfig(ON, factory), applyPipConfig(ON, factory)])
    expect(made).toHaveLength(1)
  })

  it('getPipClient fails before set-up', () => {
    expect(() => getPipClient()).toThrow('PIP not initialized')
  })
})

describe('the tracking plan', () => {
  let made: ReturnType<typeof fakeClients>['made']
  let pip: PipClient
  beforeEach(async () => {
    const fake = fakeClients()
    made = fake.made
    pip = await createPipClient(pipOptionsFromConfig(ON), fake.factory)
  })
  const events = () => made[0]!.calls.filter(([c]) => c === 'track').map(([, type, props]) => [type, props])

  it('sends each event type with its properties', () => {
    pip.dataroomSelectionUpdated({
      number_of_selectable_datarooms: 5,
      number_of_selected_datarooms: 3,
      selected_dataroom_ids: ['a', 'b', 'c'],
      selection_type: 'edit',
    })
    pip.filesUploaded(filesUploadedProperties({ name: 'Plan.PDF', size: 2048, isNewVersion: true }))
    pip.fileDownloaded(fileDownloadedProperties({ dataroomId: 'r', fileId: 'f', name: 'a.tar.gz', serverSize: 10, localSize: 9 }))
    pip.loggedOut()
    expect(events()).toEqual([
      [
        'Dataroom Selection Updated',
        { number_of_selectable_datarooms: 5, number_of_selected_datarooms: 3, selected_dataroom_ids: ['a', 'b', 'c'], selection_type: 'edit' },
      ],
      [
        'Files Uploaded',
        { file_sizes: [2], file_types: ['pdf'], number_of_files: 1, upload_type: 'sync', action_for_duplicate_files: 'new_version' },
      ],
      ['File Downloaded', { dataroom_id: 'r', file_id: 'f', file_size: 10, file_type: 'gz' }],
      ['Logged Out', undefined],
    ])
  })

  it('identifies the user at sign-in with the id and the version', () => {
    pip.identify('pip-42', { vaultbays_drive_version: '1.2.0' })
    expect(made[0]!.calls.slice(-2)).toEqual([
      ['setUserId', 'pip-42'],
      ['identify', { $set: { vaultbays_drive_version: '1.2.0' } }],
    ])
  })

  it.each([
    [{ isNewVersion: true, keptBoth: true }, 'new_version'],
    [{ isNewVersion: false, keptBoth: true }, 'keep_both'],
    [{ isNewVersion: false }, 'no_conflict'],
  ])('duplicate handling %j → %s', (flags, action) => {
    expect(filesUploadedProperties({ name: 'x', size: 512, ...flags })).toMatchObject({ action_for_duplicate_files: action, file_sizes: [0.5] })
  })

  it.each([
    [{ serverSize: 10, localSize: 9 }, 10],
    [{ serverSize: null, localSize: 9 }, 9],
    [{}, 0],
    [{ serverSize: 0, localSize: 9 }, 0],
  ])('download size %j → %d', (sizes, size) => {
    expect(fileDownloadedProperties({ fileId: 'f', name: 'a', ...sizes })).toMatchObject({ file_size: size, dataroom_id: '' })
  })

  it.each([
    ['report.pdf', 'pdf'],
    ['archive.tar.GZ', 'gz'],
    ['Budget.XLSX', 'xlsx'],
    ['README', ''],
    ['.bashrc', ''],
    ['trailing.', ''],
    // Tails that are part of a name never leave.
    ['Meeting with J. Smith', ''],
    ['Offer v2.final draft', ''],
    ['contract.acmecorp', ''],
    ['notes.2024', ''],
    ['photo.jpeg-unterschrieben', ''],
    [`x.${'a'.repeat(11)}`, ''],
  ])('file type of %j is %j', (name, type) => {
    expect(fileType(name)).toBe(type)
  })
})

describe('the analytics client', () => {
  it('sends its batches through the native HTTP facility, with the plan and the platform rule', async () => {
    native.requests.length = 0
    native.answer = () => ({ status: 200, body: JSON.stringify({ code: 200, events_ingested: 1 }) })
    const pip = await createPipClient(pipOptionsFromConfig(ON))
    pip.fileDownloaded(fileDownloadedProperties({ dataroomId: 'r', fileId: 'f', name: 'a.txt', serverSize: 3 }))
    await pip.flush()
    const batches = native.requests.filter((r) => r.url === ON.pip_config_url).map((r) => JSON.parse(r.body))
    const sent = batches.flatMap((b) => b.events)
    const downloaded = sent.find((e: { event_type: string }) => e.event_type === 'File Downloaded')
    expect(batches[0].api_key).toBe('key-1')
    expect(downloaded).toMatchObject({
      event_properties: { dataroom_id: 'r', file_id: 'f', file_size: 3, file_type: 'txt' },
      platform: 'VaultbaysDrive',
      plan: TRACKING_PLAN,
      ingestion_metadata: { source_name: INGESTION_METADATA.sourceName, source_version: INGESTION_METADATA.sourceVersion },
    })
    expect(sent).toContainEqual(expect.objectContaining({ event_type: '$identify', groups: { customer_id: 'cust-1' } }))
    expect(sent).toContainEqual(
      expect.objectContaining({ event_type: '$identify', user_properties: { $set: { customer_id: 'cust-1' } } }),
    )
    // Nothing but the batches: no remote settings, no diagnostics.
    expect(native.requests.every((r) => r.url === ON.pip_config_url)).toBe(true)
  })
})
