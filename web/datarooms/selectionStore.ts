// The user's choice of data rooms on this device, shared with the native side
// through the store `dataroomSelection`.

import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { storeFacility } from '../shell/stores'
import { invokeNative, NativeCommands } from '../shell/native'
import { SyncState, useSyncStore } from '../sync/syncStore'

export const useDataroomSelectionStore = defineStore(
  'dataroomSelection',
  () => {
    const dataroomSelectionCompleted = ref(false)
    const deselectedDatarooms = ref<string[]>([])

    const sync = useSyncStore()
    // Only a settled engine may have its selection changed.
    const canSelectDatarooms = computed(() => sync.syncState === SyncState.SYNCED)

    watch(
      canSelectDatarooms,
      (enabled) => {
        // The tray entry follows the engine; a failure leaves the entry as it was.
        invokeNative(NativeCommands.ENABLE_DATAROOM_SELECTION, { enabled }).catch(() => {})
      },
      { immediate: true },
    )

    function completeDataroomSelection(): void {
      dataroomSelectionCompleted.value = true
    }

    function clearDataroomSelection(): void {
      dataroomSelectionCompleted.value = false
      deselectedDatarooms.value = []
    }

    function setDeselectedDatarooms(rows: readonly { id: string }[]): void {
      deselectedDatarooms.value = rows.map((row) => row.id)
    }

    function isDataroomDeselected(id: string): boolean {
      return deselectedDatarooms.value.includes(id)
    }

    function removeDataroomFromDeselection(id: string): void {
      deselectedDatarooms.value = deselectedDatarooms.value.filter((other) => other !== id)
    }

    /**
     * Resolves once the native store holds the current choice and fails when it cannot:
     * the automatic save after each change reports nothing to the screen that made it.
     */
    async function persistNow(): Promise<void> {
      await storeFacility.patch('dataroomSelection', {
        dataroomSelectionCompleted: dataroomSelectionCompleted.value,
        deselectedDatarooms: [...deselectedDatarooms.value],
      })
    }

    return {
      dataroomSelectionCompleted,
      deselectedDatarooms,
      canSelectDatarooms,
      completeDataroomSelection,
      clearDataroomSelection,
      setDeselectedDatarooms,
      isDataroomDeselected,
      removeDataroomFromDeselection,
      persistNow,
    }
  },
  { persist: { pick: ['dataroomSelectionCompleted', 'deselectedDatarooms'] } },
)

export type DataroomSelectionStore = ReturnType<typeof useDataroomSelectionStore>
