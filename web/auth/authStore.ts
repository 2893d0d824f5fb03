// The shared store `auth`: the token, which the native uploads read as well.
// Started by the page's start-up; a change is saved after a second's pause, a
// sign-out at once.

import { defineStore } from 'pinia'
import { addAuthBreadcrumb } from '../telemetry'
import { NoTokenError } from './errors'
import { oauthService } from './oauthService'
import type { OAuth2Token } from './token'

export const useAuthStore = defineStore('auth', {
  state: () => ({ oAuthToken: null as OAuth2Token | null }),
  actions: {
    setToken(token: OAuth2Token) {
      this.oAuthToken = token
    },
    getToken(): OAuth2Token {
      if (!this.oAuthToken) throw new NoTokenError()
      return this.oAuthToken
    },
    async clearAuth() {
      addAuthBreadcrumb('Clearing auth state')
      this.oAuthToken = null
      oauthService.clear()
      // A failed save is logged by the store and retried with the next change.
      await this.$save().catch(() => {})
    },
  },
  persist: { autoStart: false, saveDelay: 1000 },
})
