// The native side's command table and event names: every native command the
// page invokes and every native event it listens to, over the bridge.

import { invoke, listen } from './bridge'

/** Every native command the page invokes; nothing outside this table is invoked. */
export const NativeCommands = {
  START_SYNC: 'cmd_start_sync',
  INSTALL_AND_START_SYNC: 'cmd_install_and_start_sync',
  UNINSTALL_SYNC: 'cmd_uninstall_sync',
  FINALIZE_TASK: 'cmd_finalize_task',
  PUT_FILE_DATA: 'cmd_put_file_data',
  PUT_FILE_DATA_FROM_RESPONSE: 'cmd_put_file_data_from_response',
  UPLOAD_REGISTERED_FILE: 'cmd_upload_registered_file',
  UPLOAD_PART_V2: 'cmd_upload_part_v2',
  COMPLETE_UPLOAD_V2: 'cmd_complete_upload_v2',
  ABORT_UPLOAD_V2: 'cmd_abort_upload_v2',
  CANCEL_UPLOAD: 'cmd_cancel_upload',
  CREATE_FILE: 'cmd_create_file',
  CREATE_FOLDER: 'cmd_create_folder',
  DELETE_FILE: 'cmd_delete_file',
  DELETE_FOLDER: 'cmd_delete_folder',
  RENAME_ITEM: 'cmd_rename_item',
  MOVE_ITEM: 'cmd_move_item',
  UPDATE_FOLDER_PUBLIC_STATE: 'cmd_update_folder_public_state',
  MARK_FILE_UNSYNCED: 'cmd_mark_file_unsynced',
  KEEP_UNSYNCED_ITEMS: 'cmd_keep_unsynced_items',
  RAISE_UNSYNCED_ITEMS: 'cmd_raise_unsynced_items',
  LIST_DATAROOM: 'cmd_list_dataroom',
  LIST_FOLDER: 'cmd_list_folder',
  LIST_FILE: 'cmd_list_file',
  LIST_ITEMS: 'cmd_list_items',
  SHOW_WINDOW: 'cmd_show_window',
  QUIT_APP: 'cmd_quit_app',
  OPEN_IN_FILE_EXPLORER: 'cmd_open_in_file_explorer',
  UPDATE_APP_ICON: 'cmd_update_app_icon',
  GET_SYNC_FOLDER_STATUS: 'cmd_get_sync_folder_status',
  GET_SYNC_ROOT_PATH: 'cmd_get_sync_root_path',
  GET_PENDING_STATE: 'cmd_get_pending_state',
  ENABLE_DATAROOM_SELECTION: 'cmd_set_select_datarooms_enabled',
  ENABLE_SYNC_NOW: 'cmd_set_sync_now_enabled',
  ACK_QUIT_REQUEST: 'cmd_ack_quit_request',
  GET_ERROR_REPORTING_SETTINGS: 'cmd_get_error_reporting_settings',
  GET_DATABASE_URL: 'get_database_url',
  GET_RELEASE_FLAGS: 'get_release_flags',
} as const

export type NativeCommand = (typeof NativeCommands)[keyof typeof NativeCommands]

/** Invokes one native command with its camelCase argument record. */
export function invokeNative<T = unknown>(command: NativeCommand, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(command, args)
}

/** Invokes a command with a bytes payload; `headers` carries its other arguments (never bytes as JSON numbers). */
export function invokeNativeBytes<T = unknown>(
  command: NativeCommand,
  bytes: Uint8Array,
  headers: Record<string, unknown>,
): Promise<T> {
  return invoke<T>(command, bytes, headers)
}

/** Subscribes to a native event; answers the unsubscribe function. */
export function listenNative<T>(event: NativeEventName, handler: (payload: T) => void): Promise<() => void> {
  return listen<T>(event, ({ payload }) => handler(payload))
}

export const NativeEvents = {
  FILE_SYSTEM_EVENTS: 'file_system_events',
  UPLOAD_PROGRESS: 'upload_progress',
  NAVIGATE: 'navigate',
  SYNC_LISTENER: 'sync_listener',
} as const

export type NativeEventName = (typeof NativeEvents)[keyof typeof NativeEvents]
