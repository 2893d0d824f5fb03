// The release flags the program was built with, read once per server set-up.

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { NativeCommands, invokeNative } from '../shell/native'

export const useReleaseFlagsStore = defineStore('releaseFlags', () => {
  const flags = ref<Record<string, unknown> | null>(null)

  /** Never fails: without an answer nothing is kept. */
  async function init(): Promise<void> {
    try {
      flags.value = await invokeNative<Record<string, unknown>>(NativeCommands.GET_RELEASE_FLAGS)
    } catch (error) {
      console.error(`Failed to load release flags ${String(error)}`)
    }
  }

  return { flags, init }
})
