import defaultTheme from 'tailwindcss/defaultTheme'

// Module folders sit directly under web/; listing them keeps node_modules out of the scan.
const modules = [
  'shell', 'auth', 'api', 'datarooms', 'config', 'settings', 'i18n',
  'telemetry', 'components', 'nodedb', 'sync', 'ops', 'transfer', 'main',
]

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', `./{${modules.join(',')}}/**/*.{vue,ts}`],
  theme: {
    extend: {
      fontFamily: {
        sans: ['"Inter Variable"', ...defaultTheme.fontFamily.sans],
      },
      // The component library's palette; Tailwind's own scales (red-50, emerald-500, blue-400, …) stay available.
      colors: {
        // Set at run time from the server's configuration profile; defaults in components/style.css.
        theme: {
          DEFAULT: 'var(--color-theme)',
          hover: 'var(--color-theme-hover)',
        },
        green: { DEFAULT: '#16a34a' },
        red: { DEFAULT: '#dc2626' },
        white: '#fff',
        grey: {
          100: '#f5f5f5',
          200: '#e5e5e5',
          300: '#d4d4d4',
          400: '#a3a3a3',
          500: '#737373',
          700: '#404040',
          900: '#171717',
        },
        fg: {
          primary: '#171717',
          secondary: '#404040',
          tertiary: '#737373',
        },
      },
    },
  },
  plugins: [],
}
