export { default as Button } from './Button.vue'
export { default as TAlert } from './TAlert.vue'
export { default as Checkbox } from './Checkbox.vue'
export { default as Input } from './Input.vue'
export { default as Tabs } from './Tabs.vue'
export { default as TTabsList } from './TTabsList.vue'
export { default as TTab } from './TTab.vue'
export { default as TLoadingProgressCircle } from './TLoadingProgressCircle.vue'
export { default as TLoadingBar } from './TLoadingBar.vue'
export { default as TCustomerLogo } from './TCustomerLogo.vue'
export { default as TFileTransferCenterFile } from './TFileTransferCenterFile.vue'
export { cn } from './cn'
export {
  needsLightText,
  useThemeColors,
  withAlpha,
  FALLBACK_THEME_COLOR,
  FALLBACK_THEME_HOVER_COLOR,
} from './useThemeColors'
