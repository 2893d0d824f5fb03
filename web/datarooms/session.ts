// The signed-in session as the selection and settings screens use it.

import { computed, type ComputedRef } from 'vue'
import { useAccountUnlink, useUserStore } from '../auth'

/** Signs out: token, user and data-room selection are cleared; analytics gets Logged Out. */
export function clearUserAndAuth(): Promise<void> {
  return useAccountUnlink().clearUserAndAuth()
}

/** The signed-in user's e-mail address; empty without a user or address. */
export function useUserEmail(): ComputedRef<string> {
  const users = useUserStore()
  return computed(() => users.user?.email ?? '')
}
