// Whether the server is reachable, as the connection monitor last judged it.
// Kept in memory only: every page load starts from `unknown`.

import { defineStore } from 'pinia'

export type ConnectionStatus = 'unknown' | 'connected' | 'disconnected'

/** Failed checks in a row that a connected state survives. */
const TOLERATED_FAILURES = 1

export const useConnectionStore = defineStore('connection', {
  state: () => ({
    status: 'unknown' as ConnectionStatus,
    lastCheckedAt: null as Date | null,
    lastConnectedAt: null as Date | null,
    consecutiveFailures: 0,
  }),
  getters: {
    isConnected: (s) => s.status === 'connected',
    isDisconnected: (s) => s.status === 'disconnected',
  },
  actions: {
    reportCheckSuccess() {
      const now = new Date()
      this.consecutiveFailures = 0
      this.lastCheckedAt = now
      this.lastConnectedAt = now
      this.status = 'connected'
    },
    reportCheckFailure() {
      this.consecutiveFailures += 1
      this.lastCheckedAt = new Date()
      if (!(this.status === 'connected' && this.consecutiveFailures <= TOLERATED_FAILURES)) this.status = 'disconnected'
    },
    reset() {
      this.$reset()
    },
  },
})
