// Page side of the native operating-system information facility.

import { invoke } from './bridge'

export const arch = () => invoke<string>('os.arch')
export const exeExtension = () => invoke<string>('os.exe_extension')
export const family = () => invoke<'unix'>('os.family')
/** The system's locale as a BCP-47 tag ("de-DE"), or null when it has none (C, POSIX). */
export const locale = () => invoke<string | null>('os.locale')
export const type = () => invoke<'linux'>('os.os_type')
export const platform = () => invoke<'linux'>('os.platform')
/** The kernel release. */
export const version = () => invoke<string>('os.version')
