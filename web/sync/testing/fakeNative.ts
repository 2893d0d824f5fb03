// A stand-in for the native side of the bridge in engine tests: the commands the
// engine invokes, with the native argument decoding and task-id checks and the
// native error texts, a kit that keeps open tasks, listed entries and file data,
// the store facility in memory, and native events.
//
//   const native = new FakeNative()
//   await initBridge(native)                 // web/shell/bridge.ts, fresh module per test
//   native.emitFileSystemEvent({ taskid: '7', path: '/', type: 'get_datarooms' })
//   expect(native.finalized).toEqual([{ taskId: '7', errorCode: undefined }])

import type { NativeBridge, PayloadKind } from '../../shell/bridge'

export interface Call {
  name: string
  /** With a bytes payload: its headers, and the bytes under `payload`. */
  args: Record<string, unknown>
  kind?: PayloadKind
}

type Kind = 'text' | 'i32' | 'i64' | 'bool' | 'bytes' | 'optI32' | 'optBool'
type Args = Record<string, unknown>
type Body = (args: Args) => unknown

const INT_RANGE = {
  i32: [-(2 ** 31), 2 ** 31 - 1],
  i64: [Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER],
} as const

/** A failure answered with the native error text. */
export class NativeFailure extends Error {}

// The kit keeps these until the page answers them (it raises them again after a kill).
const RECORDED_CHANGE_TYPES = new Set(['delete_item', 'rename_item', 'move_item'])

const OPEN_TASK_TYPES = new Set([
  'get_datarooms',
  'get_parent_content',
  'get_file_content',
  'create_file',
  'update_file',
  'create_folder',
])

const CODE_INVALID_OP_ID = 0x21000005

const SESSION_KEYS = {
  fileId: 'text',
  uploadPermit: 'text',
  partSize: 'i64',
  uploadPartUrl: 'text',
  completeUploadUrl: 'text',
} as const satisfies Record<string, Kind>

function describe(value: unknown): string {
  if (value === null) return 'null'
  if (typeof value === 'boolean') return `boolean \`${value}\``
  if (typeof value === 'number') return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``
  if (typeof value === 'string') return `string ${JSON.stringify(value)}`
  if (Array.isArray(value)) return 'sequence'
  return 'map'
}

export interface OpenTask {
  type: string
  path: string
}

export interface ListedEntry {
  kind: 'dataroom' | 'folder' | 'file'
  name: string
  createdAt: number
  lastModifiedDate?: number
  size?: number
  isPublic?: boolean
}

export class FakeNative implements NativeBridge {
  calls: Call[] = []
  /** The synchronisation folder as `cmd_get_sync_folder_status` reports it. */
  syncFolder = { isEmpty: true, path: '/home/user/Vaultbays Drive' }
  /** Whether the kit object exists (after a start). */
  kitRunning = false
  /** The kit's counts as `cmd_get_pending_state` answers them while it runs. */
  pendingState = { pendingTasks: 0, unsyncedItems: 0 }
  installed = false
  /** Whether a start command started the root (a start then meets it running). */
  syncRunning = false
  /** How a start meets a running root: the answer "running", or the older native side's refusal. */
  whenRunning: 'answer' | 'refuse' = 'answer'
  openTasks = new Map<string, OpenTask>()
  /** Deletions, renames and moves the kit accepted and keeps recorded until they are answered. */
  recordedChanges = new Set<string>()
  finalized: Array<{ taskId: string; errorCode: number | undefined }> = []
  listed = new Map<string, ListedEntry[]>()
  fileData = new Map<string, number[]>()
  stores: Record<string, Record<string, unknown>> = {}
  /** The answer of `cmd_raise_unsynced_items`: how many items the kit raised again. */
  raisedUnsynced = 0
  /** Error texts of the next invocations of a command, answered in turn. */
  private failures = new Map<string, string[]>()
  private answerSlots: Array<(callId: number, ok: boolean, json: string) => void> = []
  private eventSlots: Array<(name: string, payloadJson: string) => void> = []
  private commands: Record<string, Body>
  private facility: ((name: string, args: Args) => Promise<unknown>) | null = null

  answered = { connect: (fn: (callId: number, ok: boolean, json: string) => void) => void this.answerSlots.push(fn) }
  nativeEvent = { connect: (fn: (name: string, payloadJson: string) => void) => void this.eventSlots.push(fn) }

  constructor() {
    this.commands = {
      // An English desktop.
      'os.locale': () => 'en-US',
      cmd_get_sync_folder_status: () => ({ ...this.syncFolder }),
      cmd_get_pending_state: () => (this.kitRunning ? { ...this.pendingState } : { pendingTasks: 0, unsyncedItems: 0 }),
      cmd_start_sync: () => this.start(false),
      cmd_install_and_start_sync: () => this.start(true),
      cmd_finalize_task: (a) =>
        this.decode('cmd_finalize_task', a, { taskId: 'text', errorCode: 'optI32' }, (d) => {
          const id = this.taskId(d.taskId as string)
          this.kit()
          if (!this.openTasks.delete(id) && !this.recordedChanges.delete(id)) throw this.kitError('No open task has this id')
          const code = d.errorCode as number | undefined
          this.finalized.push({ taskId: id, errorCode: code === 0 ? undefined : code })
          return null
        }),
      cmd_list_dataroom: (a) =>
        this.decode('cmd_list_dataroom', a, { taskId: 'text', name: 'text', createdAt: 'i64', isPublic: 'bool' }, (d) =>
          this.list(d, { kind: 'dataroom', name: d.name as string, createdAt: d.createdAt as number, isPublic: d.isPublic as boolean }),
        ),
      cmd_list_folder: (a) =>
        this.decode(
          'cmd_list_folder',
          a,
          { taskId: 'text', name: 'text', createdAt: 'i64', lastModifiedDate: 'i64', isPublic: 'bool' },
          (d) =>
            this.list(d, {
              kind: 'folder',
              name: d.name as string,
              createdAt: d.createdAt as number,
              lastModifiedDate: d.lastModifiedDate as number,
              isPublic: d.isPublic as boolean,
            }),
        ),
      cmd_list_file: (a) =>
        this.decode(
          'cmd_list_file',
          a,
          { taskId: 'text', name: 'text', size: 'i64', createdAt: 'i64', lastModifiedDate: 'i64' },
          (d) => {
            if ((d.size as number) < 0) throw new NativeFailure('Validation error: size cannot be negative')
            return this.list(d, {
              kind: 'file',
              name: d.name as string,
              size: d.size as number,
              createdAt: d.createdAt as number,
              lastModifiedDate: d.lastModifiedDate as number,
            })
          },
        ),
      // One answer per item: null when taken, else the text the single command would answer.
      cmd_list_items: (a) =>
        this.decode('cmd_list_items', a, { taskId: 'text' }, (d) => {
          this.kit()
          this.taskId(d.taskId as string)
          if (!Array.isArray(a.items))
            throw new NativeFailure(`invalid args \`items\` for command \`cmd_list_items\`: invalid type: ${describe(a.items)}, expected a sequence`)
          const items = (a.items as Args[]).map((item) => {
            try {
              const { isFolder, ...entry } = item
              if (!isFolder && (item.size as number) < 0) throw new NativeFailure('Validation error: size cannot be negative')
              return this.list(d, { kind: isFolder ? 'folder' : 'file', ...entry } as unknown as ListedEntry)
            } catch (error) {
              return error instanceof NativeFailure ? error.message : String(error)
            }
          })
          return items
        }),
      // The page's bytes payload (headers beside it) or the JSON form.
      cmd_put_file_data: (a) =>
        this.decode('cmd_put_file_data', 'payload' in a ? { ...a, fileContent: a.payload } : a, { taskId: 'text', fileContent: 'bytes', position: 'i32', count: 'i32' }, (d) => {
          const id = this.taskId(d.taskId as string)
          this.kit()
          if (this.openTasks.get(id)?.type !== 'get_file_content') throw this.kitError('No open download task has this id')
          const bytes = d.fileContent as number[]
          const position = d.position as number
          const count = d.count as number
          if (position < 0 || count < 0 || position + count > bytes.length)
            throw new NativeFailure('Validation error: position and count must lie within fileContent')
          const data = this.fileData.get(id) ?? []
          data.push(...bytes.slice(position, position + count))
          this.fileData.set(id, data)
          return null
        }),
      cmd_cancel_upload: (a) =>
        this.decode('cmd_cancel_upload', a, { taskId: 'text' }, (d) => {
          const id = this.taskId(d.taskId as string)
          this.cancelledUploads.push(id)
          this.uploadCancelSlots.get(id)?.forEach((cancel) => cancel())
          this.uploadCancelSlots.delete(id)
          return null
        }),
      cmd_upload_registered_file: (a) =>
        this.decode('cmd_upload_registered_file', a, { taskId: 'text', fileId: 'text', fileSize: 'i64' }, (d) =>
          this.upload('cmd_upload_registered_file', d, d.taskId as string),
        ),
      cmd_upload_part_v2: (a) =>
        this.decode('cmd_upload_part_v2', a, { taskId: 'text', ...SESSION_KEYS, partNumber: 'i64', fileSize: 'i64' }, (d) => {
          const id = this.taskId(d.taskId as string)
          this.sessionArgs(d)
          const fileSize = d.fileSize as number
          if (fileSize < 0) throw new NativeFailure(`Validation error: Invalid file size: ${fileSize}`)
          const partSize = d.partSize as number
          const parts = fileSize === 0 ? 0 : Math.floor((fileSize + partSize - 1) / partSize)
          const part = d.partNumber as number
          if (part < 1 || part > parts)
            throw new NativeFailure(`Validation error: Invalid part number ${part} (file has ${parts} part(s))`)
          return this.upload('cmd_upload_part_v2', d, id)
        }),
      cmd_complete_upload_v2: (a) =>
        this.decode('cmd_complete_upload_v2', a, { taskId: 'text', ...SESSION_KEYS }, (d) => {
          const id = this.taskId(d.taskId as string)
          this.sessionArgs(d)
          return this.upload('cmd_complete_upload_v2', d, id)
        }),
      cmd_abort_upload_v2: (a) =>
        this.decode('cmd_abort_upload_v2', a, SESSION_KEYS, (d) => {
          this.sessionArgs(d)
          return this.upload('cmd_abort_upload_v2', d, '')
        }),
      cmd_get_sync_root_path: () => {
        this.kit()
        return this.syncFolder.path
      },
      cmd_create_file: (a) =>
        this.item('cmd_create_file', a, {
          path: 'text',
          attributes: 'i32',
          size: 'i64',
          creationTime: 'i64',
          lastModifiedTime: 'i64',
        }),
      cmd_create_folder: (a) =>
        this.item('cmd_create_folder', a, {
          path: 'text',
          attributes: 'i32',
          creationTime: 'i64',
          lastModifiedTime: 'i64',
          isPublic: 'bool',
        }),
      cmd_delete_file: (a) => this.item('cmd_delete_file', a, { path: 'text' }),
      cmd_delete_folder: (a) => this.item('cmd_delete_folder', a, { path: 'text' }),
      cmd_mark_file_unsynced: (a) => this.item('cmd_mark_file_unsynced', a, { path: 'text' }),
      cmd_raise_unsynced_items: () => this.raisedUnsynced,
      cmd_rename_item: (a) => this.item('cmd_rename_item', a, { path: 'text', newName: 'text', itemType: 'text' }),
      cmd_move_item: (a) => this.item('cmd_move_item', a, { oldPath: 'text', newPath: 'text', itemType: 'text' }),
      cmd_update_folder_public_state: (a) =>
        this.item('cmd_update_folder_public_state', a, { path: 'text', isPublic: 'bool' }),
      'store.load': (a) => ({ ...(this.stores[a.store as string] ??= {}) }),
      'store.patch': (a) => {
        const id = a.store as string
        Object.assign((this.stores[id] ??= {}), a.state)
        this.storeChanged(id, (a.client as string) ?? null)
        return null
      },
      'store.set': (a) => {
        const id = a.store as string
        ;(this.stores[id] ??= {})[a.key as string] = a.value
        this.storeChanged(id, (a.client as string) ?? null)
        return null
      },
    }
  }

  /**
   * The upload commands' native side once their arguments passed the checks:
   * answers (or a promise of one) for a command; a thrown `NativeFailure` fails it.
   * Without one, uploads and steps succeed ("committed").
   */
  uploadBehaviour: ((command: string, args: Args) => unknown) | null = null
  /** Task ids `cmd_cancel_upload` was sent for. */
  cancelledUploads: string[] = []
  private uploadCancelSlots = new Map<string, Array<() => void>>()

  /** A promise that fails as the native side does when `cmd_cancel_upload` names the task. */
  untilUploadCancelled(taskId: string): Promise<never> {
    return new Promise((_, reject) => {
      const slots = this.uploadCancelSlots.get(taskId) ?? []
      slots.push(() => reject(new NativeFailure(`Upload error: Upload cancelled for task ${taskId}`)))
      this.uploadCancelSlots.set(taskId, slots)
    })
  }

  private upload(command: string, args: Args, _taskId: string): unknown {
    if (this.uploadBehaviour) return this.uploadBehaviour(command, args)
    if (command === 'cmd_upload_part_v2' || command === 'cmd_complete_upload_v2') return { status: 'committed' }
    return null
  }

  // validate_upload_args, in its order; the texts are tested trimmed.
  private sessionArgs(d: Args): void {
    if ((d.fileId as string).trim() === '') throw new NativeFailure('Validation error: File ID must not be empty')
    if ((d.uploadPermit as string).trim() === '') throw new NativeFailure('Validation error: Upload permit must not be empty')
    if ((d.partSize as number) <= 0) throw new NativeFailure(`Validation error: Invalid part size: ${d.partSize}`)
    if ((d.uploadPartUrl as string).trim() === '' || (d.completeUploadUrl as string).trim() === '')
      throw new NativeFailure('Validation error: Upload URLs must not be empty')
  }

  invoke(callId: number, name: string, kind: PayloadKind, payload: string, headersJson = '{}'): void {
    const args: Args =
      kind === 'json'
        ? (JSON.parse(payload) as Args)
        : { ...(JSON.parse(headersJson) as Args), payload: Array.from(atob(payload), (c) => c.charCodeAt(0)) }
    this.calls.push({ name, args, kind })
    const answer = (ok: boolean, value: unknown) =>
      queueMicrotask(() => this.answerSlots.forEach((slot) => slot(callId, ok, JSON.stringify(value))))
    const failure = this.failures.get(name)?.shift()
    if (failure !== undefined) return answer(false, failure)
    const body = this.commands[name]
    if (!body && this.facility) {
      this.facility(name, args).then(
        (value) => answer(true, value ?? null),
        (error: unknown) => answer(false, error instanceof Error ? error.message : String(error)),
      )
      return
    }
    if (!body) return answer(false, `Command ${name} not found`)
    const fail = (error: unknown) => answer(false, error instanceof NativeFailure ? error.message : String(error))
    try {
      const result = body(args)
      if (result instanceof Promise) result.then((value) => answer(true, value ?? null), fail)
      else answer(true, result ?? null)
    } catch (error) {
      fail(error)
    }
  }

  /**
   * Serves the commands this fake does not know through another facility, for
   * instance the SQL facility of `createNodeDbFake` (web/nodedb/testing.ts).
   */
  attach(facility: (name: string, args: Args) => Promise<unknown>): void {
    this.facility = facility
  }

  /** The next invocation of the command fails with this text (each call adds one failure). */
  failNext(command: string, errorText: string): void {
    const list = this.failures.get(command) ?? []
    list.push(errorText)
    this.failures.set(command, list)
  }

  callsOf(name: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.name === name).map((c) => c.args)
  }

  /** Emits a native event with a JSON payload. */
  emit(event: string, payload: unknown): void {
    const json = JSON.stringify(payload ?? null)
    this.eventSlots.forEach((slot) => slot(event, json))
  }

  /**
   * Emits `file_system_events`; a kind whose task the page must answer opens the
   * task in the kit first, and a cancel_task closes it as the native side does.
   */
  emitFileSystemEvent(payload: { taskid: string; path: string; type: string; [field: string]: unknown }): void {
    if (OPEN_TASK_TYPES.has(payload.type)) this.openTasks.set(payload.taskid, { type: payload.type, path: payload.path })
    if (payload.type === 'cancel_task') this.openTasks.delete(payload.taskid)
    if (RECORDED_CHANGE_TYPES.has(payload.type)) this.recordedChanges.add(payload.taskid)
    this.emit('file_system_events', payload)
  }

  private storeChanged(id: string, source: string | null): void {
    this.emit('store://change', { store: id, state: this.stores[id], source })
  }

  private start(install: boolean): null | 'running' {
    if (this.syncRunning) {
      if (this.whenRunning === 'refuse') throw new NativeFailure('Operation error: CbfsSyncManager already running')
      return 'running'
    }
    if (install) this.installed = true
    else if (!this.installed) throw new NativeFailure('CBFS Sync error: the synchronisation root is not registered')
    this.kitRunning = true
    this.syncRunning = true
    return null
  }

  private kit(): void {
    if (!this.kitRunning) throw new NativeFailure("Operation error: Can't get CBFS instance")
  }

  private kitError(message: string): NativeFailure {
    return new NativeFailure(`CBFS Sync error: CBFSSyncError ${CODE_INVALID_OP_ID} ('${message}')`)
  }

  // The item commands' checks of paths, times and item types; the change itself is only recorded in `calls`.
  private item(command: string, args: Args, spec: Record<string, Kind>): unknown {
    return this.decode(command, args, spec, (d) => {
      for (const key of ['path', 'oldPath', 'newPath']) {
        const path = d[key]
        if (typeof path !== 'string') continue
        if (path === '') throw new NativeFailure('Validation error: path cannot be empty')
        if (path.includes('\0')) throw new NativeFailure('Validation error: path cannot contain null characters')
      }
      for (const key of ['creationTime', 'lastModifiedTime'])
        if (key in d && (d[key] as number) <= 0) throw new NativeFailure('Validation error: timestamp must be positive')
      const type = d.itemType
      if (type !== undefined && type !== 'file' && type !== 'folder' && type !== 'dataroom')
        throw new NativeFailure(`Validation error: Invalid item type: ${String(type)}`)
      this.kit()
      return null
    })
  }

  private list(d: Args, entry: ListedEntry): null {
    const id = this.taskId(d.taskId as string)
    this.kit()
    const task = this.openTasks.get(id)
    if (task?.type !== 'get_datarooms' && task?.type !== 'get_parent_content')
      throw this.kitError('No open listing task has this id')
    const name = entry.name.trim()
    if (name === '') throw new NativeFailure('Validation error: name cannot be empty')
    if ([...name].length > 255) throw new NativeFailure('Validation error: name cannot exceed 255 characters')
    if (/[/\\<>:"|?*\0]/.test(name)) throw new NativeFailure('Validation error: name contains a character that is not allowed')
    if ((entry.createdAt as number) <= 0) throw new NativeFailure('Validation error: timestamp must be positive')
    const entries = this.listed.get(id) ?? []
    entries.push({ ...entry, name })
    this.listed.set(id, entries)
    return null
  }

  private taskId(text: string): string {
    if (text === '') throw new NativeFailure('Validation error: task_id cannot be empty')
    if (!/^[+-]?[0-9]+$/.test(text)) throw new NativeFailure('Validation error: Invalid task_id format: invalid digit found in string')
    const value = BigInt(text)
    if (value > 2n ** 63n - 1n) throw new NativeFailure('Validation error: Invalid task_id format: number too large to fit in target type')
    if (value < -(2n ** 63n)) throw new NativeFailure('Validation error: Invalid task_id format: number too small to fit in target type')
    if (value <= 0n) throw new NativeFailure('Validation error: task_id must be positive')
    return value.toString()
  }

  // The native decoding: every key in the command's order before the body runs.
  private decode(command: string, args: Args, spec: Record<string, Kind>, body: (decoded: Args) => unknown): unknown {
    const decoded: Args = {}
    for (const [key, kind] of Object.entries(spec)) {
      const fail = (detail: string) => new NativeFailure(`invalid args \`${key}\` for command \`${command}\`: ${detail}`)
      const value = args[key]
      const optional = kind === 'optI32' || kind === 'optBool'
      if (value === undefined || (optional && value === null)) {
        if (optional) continue
        throw fail(`command ${command} missing required key ${key}`)
      }
      const expected = { text: 'a string', bool: 'a boolean', optBool: 'a boolean', bytes: 'a sequence', i32: 'i32', optI32: 'i32', i64: 'i64' }[kind]
      const typeError = () => fail(`invalid type: ${describe(value)}, expected ${expected}`)
      switch (kind) {
        case 'text':
          if (typeof value !== 'string') throw typeError()
          break
        case 'bool':
        case 'optBool':
          if (typeof value !== 'boolean') throw typeError()
          break
        case 'bytes':
          if (!Array.isArray(value)) throw typeError()
          for (const byte of value)
            if (typeof byte !== 'number' || !Number.isInteger(byte)) throw fail(`invalid type: ${describe(byte)}, expected u8`)
            else if (byte < 0 || byte > 255) throw fail(`invalid value: ${describe(byte)}, expected u8`)
          break
        default: {
          const [min, max] = INT_RANGE[kind === 'optI32' ? 'i32' : kind]
          if (typeof value !== 'number' || !Number.isInteger(value)) throw typeError()
          if (value < min || value > max) throw fail(`invalid value: ${describe(value)}, expected ${expected}`)
        }
      }
      decoded[key] = value
    }
    return body(decoded)
  }
}
