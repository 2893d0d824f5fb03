// Globals that exist only inside the native window: `qt` is injected by Qt WebEngine,
// `QWebChannel` comes from the classic script /qwebchannel.js loaded before the app.

interface QWebChannelTransport {
  send(data: unknown): void
  onmessage: ((message: { data: unknown }) => void) | null
}

interface QWebChannelInstance {
  objects: Record<string, unknown>
}

interface QWebChannelConstructor {
  new (
    transport: QWebChannelTransport,
    initCallback: (channel: QWebChannelInstance) => void,
  ): QWebChannelInstance
}

interface Window {
  __vaultbaysBridge?: {
    invoke: typeof import('./bridge').invoke
    listen: typeof import('./bridge').listen
  }
}

declare var qt: { webChannelTransport: QWebChannelTransport } | undefined
declare var QWebChannel: QWebChannelConstructor | undefined
