import { createRouter, createWebHistory, type RouterHistory } from 'vue-router'
import PlaceholderScreen from './PlaceholderScreen.vue'
import Login from '../auth/Login.vue'

export function createAppRouter(history: RouterHistory = createWebHistory()) {
  return createRouter({
    history,
    routes: [
      { path: '/', name: 'home', component: PlaceholderScreen },
      { path: '/login', name: 'login', component: Login },
      // The native window may open /index.html or a stale deep link; both land on the start screen.
      { path: '/:unknown(.*)*', redirect: '/' },
    ],
  })
}
