import defaultTheme from 'tailwindcss/defaultTheme'

// Module folders sit directly under web/; listing them keeps node_modules out of the scan.
const modules = [
  'shell', 'auth', 'api', 'datarooms', 'config', 'settings', 'i18n',
  'telemetry', 'components', 'nodedb', 'sync', 'ops', 'transfer',
]

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', `./{${modules.join(',')}}/**/*.{vue,ts}`],
  theme: {
    extend: {
      fontFamily: {
        sans: ['"Inter Variable"', ...defaultTheme.fontFamily.sans],
      },
    },
  },
  plugins: [],
}
