// Test stand: a screen mounted at a route with the page's stores, router and
// messages, a footer action area beside it, and the base URL loaded.

import { flushPromises, mount } from '@vue/test-utils'
import { createApp, defineComponent, h } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, RouterView, type RouteRecordRaw } from 'vue-router'
import { storePersistence } from '../shell/stores'
import { createAppI18n } from '../i18n'
import { useBaseUrlStore } from '../api'

const Shell = defineComponent(() => () => h('div', [h(RouterView), h('footer', { id: 'footer-actions' })]))

export async function mountAt(path: string, routes: RouteRecordRaw[]) {
  const pinia = createPinia()
  pinia.use(storePersistence)
  // Plugins reach stores only through an app.
  createApp({}).use(pinia)
  setActivePinia(pinia)
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      ...routes,
      { path: '/main', component: { render: () => h('p', 'main') } },
      { path: '/login', component: { render: () => h('p', 'login') } },
    ],
  })
  await router.push(path)
  const wrapper = mount(Shell, { global: { plugins: [pinia, router, createAppI18n('en')] }, attachTo: document.body })
  await useBaseUrlStore().$start()
  await flushPromises()
  return { wrapper, router }
}
