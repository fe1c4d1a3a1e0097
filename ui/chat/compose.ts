// The chat's send flow: the message is sealed and kept with its envelope,
// then the outbox delivers it; and the draft, kept while it is typed.

import { computed, onMounted, onUnmounted, ref, watch, type Ref } from 'vue'
import { deliverOutbox, queueMessage, retryNow } from '../messaging'
import { errorText } from '../failure'
import { useAppStore, useMessagesStore } from '../state'

export const SEND_FAILED = "Échec de l'envoi. Réessayez dans un instant."

/** What the chat says of a failed send: the engine's texts stay English for
 *  the console and the tests; the user reads what happened and what to do. */
export function sendFailure(engineText: string): string {
  if (engineText.startsWith('Failed to connect to any relay'))
    return "Aucun relais n'a répondu : vérifiez votre connexion ou les relais dans Paramètres, puis réessayez."
  if (engineText === 'No origins configured') return "Aucun relais n'est configuré : ajoutez-en un dans Paramètres."
  if (engineText === 'Contact not found') return "Ce contact n'existe plus : ajoutez-le de nouveau pour lui écrire."
  if (engineText === 'Not initialized') return "Votre identité n'est pas chargée : redémarrez Vorn."
  return SEND_FAILED
}

/** How long typing pauses before the draft is written. */
export const DRAFT_WAIT_MS = 400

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
  retry(id: string): Promise<void>
}

export function useSendFlow(peerPublicKey: () => string): SendFlow {
  const app = useAppStore()
  const messages = useMessagesStore()
  const input = ref('')
  const sending = ref(false)
  const sendError = ref('')
  const canSend = computed(() => input.value.trim() !== '' && !sending.value)

  // The draft: read when the chat opens (unless something was typed first),
  // written when typing pauses and when the chat closes.
  let savedDraft = ''
  let draftTimer: ReturnType<typeof setTimeout> | undefined
  function saveDraft(): void {
    if (draftTimer !== undefined) clearTimeout(draftTimer)
    draftTimer = undefined
    // A send keeps what stays in the field as the draft itself: the text
    // being sent, written now, would come back when the chat opens again.
    if (sending.value) return
    const text = input.value
    if (text === savedDraft) return
    savedDraft = text
    messages.saveDraft(peerPublicKey(), text).catch((error: unknown) => console.error('Failed to keep the draft:', error))
  }
  watch(input, () => {
    if (draftTimer !== undefined) clearTimeout(draftTimer)
    draftTimer = setTimeout(saveDraft, DRAFT_WAIT_MS)
  })
  onMounted(() => {
    messages
      .draftFor(peerPublicKey())
      .then((text) => {
        savedDraft = text
        if (input.value === '' && text !== '') input.value = text
      })
      .catch((error: unknown) => console.error('Failed to read the draft:', error))
  })
  onUnmounted(saveDraft)

  async function send(): Promise<void> {
    const typed = input.value
    const text = typed.trim()
    const keys = app.keys
    if (text === '' || keys === null || sending.value) return
    sending.value = true
    sendError.value = ''
    try {
      // Kept, with what stays in the field as the draft, before it goes out:
      // a history that cannot take it stops the send, and the text stays.
      const left = afterSend(input.value, typed)
      await queueMessage(peerPublicKey(), text, left)
      savedDraft = left
      input.value = afterSend(input.value, typed)
      deliverOutbox(true).catch((error: unknown) => console.error('Failed to send message:', error))
    } catch (error) {
      console.error('Failed to send message:', error)
      sendError.value = sendFailure(errorText(error))
    } finally {
      sending.value = false
    }
  }

  async function retry(id: string): Promise<void> {
    await retryNow(peerPublicKey(), id).catch((error: unknown) => console.error('Failed to send message:', error))
  }

  return { input, sending, sendError, canSend, send, retry }
}
