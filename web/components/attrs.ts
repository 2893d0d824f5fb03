import { computed, useAttrs } from 'vue'

/** Keyboard focus outline shared by the library's controls. */
export const FOCUS_OUTLINE = 'focus-visible:outline focus-visible:outline-2 focus-visible:outline-blue-400'

/**
 * For components with inheritAttrs off: the screen's extra classes, to merge with cn(), and every
 * other attribute, to bind on the element that should carry them.
 */
export function useForwardedAttrs() {
  const attrs = useAttrs()
  const forwarded = computed(() => {
    const { class: _class, ...rest } = attrs
    return rest
  })
  return { extraClass: () => attrs.class, forwarded }
}
