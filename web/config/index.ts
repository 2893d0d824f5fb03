export {
  lastGoodServerConfiguration,
  loadServerConfiguration,
  parseServerConfiguration,
  type ServerConfiguration,
} from './serverConfiguration'
export { applyThemeColors, DEFAULT_THEME_COLOR, DEFAULT_THEME_HOVER_COLOR } from './theme'
export { loadCustomerLogo } from './customerLogo'
export { useConnectionStore, type ConnectionStatus } from './connection'
export { checkServerReachable, runConnectionCheck, startConnectionMonitor, stopConnectionMonitor } from './monitor'
export { default as CustomerLogo } from './CustomerLogo.vue'
export { default as ServerConnectionError } from './ServerConnectionError.vue'
export { imprintUrl, openExternalLink, privacyPolicyUrl, termsUrl, userGuideUrl, versionUpdatesUrl } from './links'
