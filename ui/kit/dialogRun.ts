// A dialog that runs one action: open, closed, busy while the action runs,
// and the action's failure shown inside it. It closes only after success,
// and never while the action runs, so nothing is left half-done unseen.

import { ref, type Ref } from 'vue'
import { errorText } from '../failure'

export interface DialogRun {
  isOpen: Ref<boolean>
  busy: Ref<boolean>
  error: Ref<string>
  open(): void
  close(): void
  run(action: () => Promise<void>): Promise<void>
}

/** `reset` empties the dialog's fields on opening and after closing. */
export function useDialogRun(reset: () => void = () => {}): DialogRun {
  const isOpen = ref(false)
  const busy = ref(false)
  const error = ref('')

  function open(): void {
    reset()
    error.value = ''
    isOpen.value = true
  }

  function close(): void {
    if (busy.value) return
    isOpen.value = false
    reset()
    error.value = ''
  }

  async function run(action: () => Promise<void>): Promise<void> {
    if (busy.value) return
    busy.value = true
    error.value = ''
    try {
      await action()
      isOpen.value = false
      reset()
    } catch (failure) {
      error.value = errorText(failure)
    } finally {
      busy.value = false
    }
  }

  return { isOpen, busy, error, open, close, run }
}
