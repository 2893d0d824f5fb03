import { createRouter, createWebHistory, type RouterHistory } from 'vue-router'
import Login from '../auth/Login.vue'
import MainPage from '../main/MainPage.vue'
import { selectionAndSettingsRoutes } from '../settings/routes'

export const routePaths = {
  root: '/',
  login: '/login',
  main: '/main',
  dataroomSelection: '/dataroomselection',
  settings: '/settings',
} as const

declare module 'vue-router' {
  interface RouteMeta {
    /** The screen draws its buttons into the footer's action area. */
    footerActions?: boolean
    /** false: no footer below the screen. */
    showFooter?: boolean
  }
}

// No guards: each screen checks its own preconditions.
export function createAppRouter(history: RouterHistory = createWebHistory()) {
  return createRouter({
    history,
    routes: [
      { path: routePaths.root, name: 'home', component: Login },
      { path: routePaths.login, name: 'login', component: Login },
      { path: routePaths.main, name: 'main', component: MainPage, meta: { footerActions: true } },
      ...selectionAndSettingsRoutes,
      // The native window may open /index.html or a stale deep link; both land on the start screen.
      { path: '/:unknown(.*)*', redirect: routePaths.root },
    ],
  })
}
