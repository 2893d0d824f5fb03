// Development gallery of the component library (npx vite, then /components/gallery/); never part of the build.
import '@fontsource-variable/inter'
import '../style.css'
import { createApp } from 'vue'
import { createI18n } from 'vue-i18n'
import Gallery from './Gallery.vue'

const i18n = createI18n({
  legacy: false,
  locale: 'en',
  messages: { en: { fileTransferCenter: { ariaLabels: { abortButton: 'Cancel upload', progress: 'Upload progress' } } } },
})

const host = document.getElementById('gallery') ?? document.body.appendChild(document.createElement('div'))
createApp(Gallery).use(i18n).mount(host)
