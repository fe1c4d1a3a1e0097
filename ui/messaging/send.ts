// Sending: one sealed envelope per message, kept in the history's outbox with
// the message before any relay sees it, then delivered by the outbox.

import { initCrypto, sealEnvelope, uint8ArrayFromBase64Url } from '../crypto'
import { useAppStore, useContactsStore, useMessagesStore } from '../state'
import type { Message } from '../state/messages'
import { useOutboxRunStore } from './outboxRun'
import { deliverOutbox } from './outbox'

export { pushToRelay } from './outbox'

/** Seals `text` for the contact with this identity key and files it,
 *  "sending", with its envelope and the draft that stays in the field. Fails
 *  at once, before anything is stored, when it cannot be sealed. */
export async function queueMessage(peerPublicKey: string, text: string, draft = ''): Promise<Message> {
  const app = useAppStore()
  const keys = app.keys
  if (keys === null) throw new Error('Not initialized')
  const contact = useContactsStore().contacts.find((c) => c.identityPublicKey === peerPublicKey)
  if (contact === undefined) throw new Error('Contact not found')
  if (app.origins.length === 0) throw new Error('No origins configured')

  await initCrypto()
  // Sealed once: every origin in every attempt, and every pass after a
  // restart, gets the same envelope, so a relay and the peer file it once.
  const envelope = sealEnvelope(
    text,
    uint8ArrayFromBase64Url(keys.identitySecretKey),
    uint8ArrayFromBase64Url(keys.encryptionSecretKey),
    uint8ArrayFromBase64Url(contact.identityPublicKey),
    uint8ArrayFromBase64Url(contact.encryptionPublicKey),
    uint8ArrayFromBase64Url(keys.identityPublicKey),
  )
  return useMessagesStore().queueOutgoing(peerPublicKey, text, envelope, draft)
}

/** Queues `text` and delivers the outbox with the retries of a send; fails
 *  with the last relay error when the message is still not delivered. */
export async function sendMessage(peerPublicKey: string, text: string): Promise<void> {
  const message = await queueMessage(peerPublicKey, text)
  await deliverOutbox(true)
  const waiting = await useMessagesStore().readOutbox()
  if (waiting.some((item) => item.peer === peerPublicKey && item.id === message.id))
    throw new Error(useOutboxRunStore().lastError())
}
