import { invoke } from '../shell/bridge'

export type AppIconVariant = 'normal' | 'info'

/** The tray and window icon: `info` asks the user to look (signed out). */
export async function updateAppIcon(variant: AppIconVariant): Promise<void> {
  try {
    await invoke('cmd_update_app_icon', { variant })
  } catch (error) {
    console.error(`Failed to update the app icon: ${String(error)}`)
  }
}
