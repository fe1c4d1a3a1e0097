// Sending: one sealed envelope per message, offered to the relay origins in
// order, with the whole pass retried.

import { initCrypto, sealEnvelope, uint8ArrayFromBase64Url, type EnvelopeJson } from '../crypto'
import { invoke } from '../host'
import { useAppStore, useContactsStore } from '../state'
import { firstAnswering, withRetry } from './retry'

/** Hands one envelope to one relay; resolves once the relay confirmed it. */
export async function pushToRelay(host: string, port: number, envelope: EnvelopeJson): Promise<void> {
  await invoke('push_envelope', {
    host,
    port,
    envelope: {
      to: envelope.to,
      from: envelope.from,
      ciphertext: envelope.ciphertext,
      nonce: envelope.nonce,
      timestamp: envelope.timestamp,
      messageId: envelope.messageId,
      signature: envelope.signature,
    },
  })
}

/** Seals `text` for the contact with this identity key and delivers it to the
 *  first relay that accepts it. Records nothing: the chat view has already
 *  filed the message. */
export async function sendMessage(peerPublicKey: string, text: string): Promise<void> {
  const app = useAppStore()
  const keys = app.keys
  if (keys === null) throw new Error('Not initialized')
  const contact = useContactsStore().contacts.find((c) => c.identityPublicKey === peerPublicKey)
  if (contact === undefined) throw new Error('Contact not found')
  if (app.origins.length === 0) throw new Error('No origins configured')

  await initCrypto()
  // Sealed once: every origin in every attempt gets the same envelope, so a
  // relay that stored an earlier offer holds a duplicate of the same message.
  const envelope = sealEnvelope(
    text,
    uint8ArrayFromBase64Url(keys.identitySecretKey),
    uint8ArrayFromBase64Url(keys.encryptionSecretKey),
    uint8ArrayFromBase64Url(contact.identityPublicKey),
    uint8ArrayFromBase64Url(contact.encryptionPublicKey),
    uint8ArrayFromBase64Url(keys.identityPublicKey),
  )
  await withRetry(() =>
    firstAnswering(() => app.origins, 'Failed to push to ', (host, port) => pushToRelay(host, port, envelope)),
  )
}
