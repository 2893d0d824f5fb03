import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// Qt WebEngine 6.4 embeds Chromium 102; nothing newer may reach the page.
const engine = 'chrome102'

export default defineConfig({
  plugins: [vue()],
  define: {
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  esbuild: { target: engine },
  optimizeDeps: { esbuildOptions: { target: engine } },
  build: {
    target: engine,
    outDir: 'dist',
  },
  test: {
    environment: 'jsdom',
  },
})
