// Copying to the system clipboard and the confirmation that follows it.

import { onUnmounted, ref, type Ref } from 'vue'

export const COPY_FEEDBACK_MS = 2000

export async function writeClipboard(text: string): Promise<void> {
  if (typeof navigator === 'undefined' || navigator.clipboard === undefined) throw new Error('Clipboard unavailable')
  await navigator.clipboard.writeText(text)
}

export interface CopyFeedback {
  /** The confirmation shown, "" when none is. */
  text: Ref<string>
  /** Copies `value`; shows `confirmation` for 2000 ms once the write
   *  succeeded. A failure is logged and shows nothing. */
  copy(value: string, confirmation: string): Promise<boolean>
}

export function useCopyFeedback(): CopyFeedback {
  const text = ref('')
  let timer: ReturnType<typeof setTimeout> | undefined
  let gone = false

  async function copy(value: string, confirmation: string): Promise<boolean> {
    try {
      await writeClipboard(value)
    } catch (error) {
      console.error('Failed to copy:', error)
      return false
    }
    if (gone) return true
    text.value = confirmation
    clearTimeout(timer)
    timer = setTimeout(() => (text.value = ''), COPY_FEEDBACK_MS)
    return true
  }

  onUnmounted(() => {
    gone = true
    clearTimeout(timer)
  })
  return { text, copy }
}
