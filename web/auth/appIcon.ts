import { invokeNative, NativeCommands } from '../shell/native'

export type AppIconVariant = 'normal' | 'info'

/** The tray and window icon: `info` asks the user to look (signed out). */
export async function updateAppIcon(variant: AppIconVariant): Promise<void> {
  try {
    await invokeNative(NativeCommands.UPDATE_APP_ICON, { variant })
  } catch (error) {
    console.error(`Failed to update the app icon: ${String(error)}`)
  }
}
