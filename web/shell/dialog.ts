// Page side of the native dialog facility: message boxes and file dialogs,
// modal over the window; each resolves when the user closes it.

import { invoke } from './bridge'

export type MessageKind = 'info' | 'warning' | 'error'
export type ButtonSet = 'Ok' | 'OkCancel' | 'YesNo' | 'YesNoCancel'
export type PressedButton = 'Ok' | 'Cancel' | 'Yes' | 'No'

export interface MessageOptions {
  title?: string
  kind?: MessageKind
  okLabel?: string
  cancelLabel?: string
  yesLabel?: string
  noLabel?: string
}

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
  multiple?: boolean
  directory?: boolean
}

export type SaveOptions = Omit<OpenOptions, 'multiple' | 'directory'>

function options(title: string | MessageOptions | undefined): MessageOptions {
  return typeof title === 'string' ? { title } : (title ?? {})
}

/** Shows a message; answers the button that closed it. */
export function message(text: string, opts?: string | MessageOptions, buttons: ButtonSet = 'Ok'): Promise<PressedButton> {
  return invoke<PressedButton>('dialog.message', { ...options(opts), message: text, buttons })
}

/** A Yes/No question: true for Yes. */
export async function ask(text: string, opts?: string | MessageOptions): Promise<boolean> {
  return (await message(text, opts, 'YesNo')) === 'Yes'
}

/** An OK/Cancel question: true for OK. */
export async function confirm(text: string, opts?: string | MessageOptions): Promise<boolean> {
  return (await message(text, opts, 'OkCancel')) === 'Ok'
}

/** The chosen path (paths with `multiple`), or null when cancelled. */
export function open(opts: OpenOptions & { multiple: true }): Promise<string[] | null>
export function open(opts?: OpenOptions): Promise<string | null>
export function open(opts: OpenOptions = {}): Promise<string | string[] | null> {
  return invoke('dialog.open', { ...opts })
}

/** The chosen path, or null when cancelled. */
export function save(opts: SaveOptions = {}): Promise<string | null> {
  return invoke('dialog.save', { ...opts })
}
