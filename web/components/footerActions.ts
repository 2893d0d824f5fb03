// The footer's action area (`#footer-actions`), into which a screen draws its
// buttons. The footer may come after the screen, so the element is awaited.

import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'

export const FOOTER_ACTIONS_ID = 'footer-actions'

/** The action area once it exists; stays null while `wanted` is false. */
export function useFooterActionsTarget(wanted = true): Ref<HTMLElement | null> {
  const target = ref<HTMLElement | null>(null)
  let watcher: MutationObserver | null = null
  const find = () => (target.value = document.getElementById(FOOTER_ACTIONS_ID)) !== null

  onMounted(() => {
    if (!wanted || find()) return
    watcher = new MutationObserver(() => {
      if (find()) watcher?.disconnect()
    })
    watcher.observe(document.body, { childList: true, subtree: true })
  })
  onBeforeUnmount(() => watcher?.disconnect())
  return target
}
