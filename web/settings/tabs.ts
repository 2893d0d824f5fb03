// The settings' tabs, each a child route of /settings.

export interface SettingsTab {
  value: 'datarooms' | 'account' | 'help'
  path: string
  labelKey: string
}

export const SETTINGS_TABS: readonly SettingsTab[] = [
  { value: 'datarooms', path: '/settings/datarooms', labelKey: 'pages.settings.tabs.datarooms' },
  { value: 'account', path: '/settings/account', labelKey: 'pages.settings.tabs.account' },
  { value: 'help', path: '/settings/help', labelKey: 'pages.settings.tabs.help' },
]

/** The tab of the shown route; the data rooms for any path that is no tab's. */
export function tabForPath(path: string): SettingsTab['value'] {
  return SETTINGS_TABS.find((tab) => tab.path === path)?.value ?? 'datarooms'
}
