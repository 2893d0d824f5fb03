// The server address and the administrator's proxy, written by the native side at
// start-up into shared stores; the page only reads them. Started by the start-up,
// not on first use, so that their stored values are in before anyone reads them.

import { defineStore } from 'pinia'

export const useBaseUrlStore = defineStore('baseUrl', {
  state: () => ({ value: '' }),
  persist: { autoStart: false },
})

export const useProxyStore = defineStore('proxy', {
  state: () => ({ url: '' }),
  persist: { autoStart: false },
})
