// A press held on an element, with the mouse as with a finger: the action
// runs once the press has lasted LONG_PRESS_MS, and the click that ends that
// press does nothing more.

import { onUnmounted } from 'vue'

export const LONG_PRESS_MS = 500
/** How far the pointer may wander, in pixels, before the press is a drag. */
const SLOP = 10

export interface LongPressHandlers {
  onPointerdown(event: PointerEvent): void
  onPointerup(): void
  onPointerleave(): void
  onPointercancel(): void
  onPointermove(event: PointerEvent): void
  /** The click that ends a long press is swallowed. */
  onClickCapture(event: MouseEvent): void
}

export function useLongPress(action: () => void, ms = LONG_PRESS_MS): LongPressHandlers {
  let timer: ReturnType<typeof setTimeout> | undefined
  let origin: { x: number; y: number } | undefined
  let fired = false

  function cancel(): void {
    clearTimeout(timer)
    timer = undefined
    origin = undefined
  }

  onUnmounted(cancel)

  return {
    onPointerdown(event) {
      // The main button or a finger; a right click has its own menu event.
      if (event.button !== 0) return
      cancel()
      fired = false
      origin = { x: event.clientX, y: event.clientY }
      timer = setTimeout(() => {
        timer = undefined
        fired = true
        action()
      }, ms)
    },
    onPointerup: cancel,
    onPointerleave: cancel,
    onPointercancel: cancel,
    onPointermove(event) {
      if (origin === undefined) return
      if (Math.hypot(event.clientX - origin.x, event.clientY - origin.y) > SLOP) cancel()
    },
    onClickCapture(event) {
      if (!fired) return
      fired = false
      event.preventDefault()
      event.stopImmediatePropagation()
    },
  }
}
