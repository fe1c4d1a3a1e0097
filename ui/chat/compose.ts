// The chat's send flow: record the message at once, then hand it to the relays.

import { computed, ref, type Ref } from 'vue'
import { sendMessage } from '../messaging'
import { errorText } from '../result'
import { useAppStore, useMessagesStore } from '../state'

export const SEND_FAILED = "Échec de l'envoi"

/** What stays in the field after `sent` (the field as it was when the send
 *  started) went out: whatever was typed after it. A field edited in the
 *  meantime is left alone, so nothing typed is lost. */
export function afterSend(field: string, sent: string): string {
  return field.startsWith(sent) ? field.slice(sent.length).trimStart() : field
}

export interface SendFlow {
  input: Ref<string>
  sending: Ref<boolean>
  sendError: Ref<string>
  canSend: Ref<boolean>
  send(): Promise<void>
}

export function useSendFlow(peerPublicKey: () => string): SendFlow {
  const app = useAppStore()
  const messages = useMessagesStore()
  const input = ref('')
  const sending = ref(false)
  const sendError = ref('')
  const canSend = computed(() => input.value.trim() !== '' && !sending.value)

  async function send(): Promise<void> {
    const typed = input.value
    const text = typed.trim()
    const keys = app.keys
    if (text === '' || keys === null || sending.value) return
    sending.value = true
    sendError.value = ''
    try {
      const peer = peerPublicKey()
      messages.addMessage(peer, text, true, keys.identityPublicKey)
      // Kept before it goes out: a history that cannot take it stops the send.
      await messages.stored()
      await sendMessage(peer, text)
      input.value = afterSend(input.value, typed)
    } catch (error) {
      console.error('Failed to send message:', error)
      const message = errorText(error)
      sendError.value = message === '' ? SEND_FAILED : message
    } finally {
      sending.value = false
    }
  }

  return { input, sending, sendError, canSend, send }
}
