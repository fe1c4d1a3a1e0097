// Identities and envelopes for the unit tests of the messaging engine.

import {
  generateKeyPairFromSeed,
  initCrypto,
  keyRecordFromKeySet,
  sealEnvelope,
  uint8ArrayFromBase64Url,
  utf8Encode,
  type EnvelopeJson,
  type KeyRecord,
} from '../crypto'
import { useAppStore, useContactsStore } from '../state'

export async function identity(phrase: string): Promise<KeyRecord> {
  await initCrypto()
  return keyRecordFromKeySet(generateKeyPairFromSeed(utf8Encode(phrase)))
}

/** An envelope sealed by `from` for `to`, as a relay would hand it out. */
export function sealed(text: string, from: KeyRecord, to: KeyRecord): EnvelopeJson {
  const b = uint8ArrayFromBase64Url
  return sealEnvelope(
    text,
    b(from.identitySecretKey),
    b(from.encryptionSecretKey),
    b(to.identityPublicKey),
    b(to.encryptionPublicKey),
    b(from.identityPublicKey),
  )
}

/** Makes `me` the identity of the active stores, with these origins and contacts. */
export function signIn(me: KeyRecord, origins: string[], contacts: Array<[string, KeyRecord]> = []): void {
  const app = useAppStore()
  app.keys = me
  app.isOnboarded = true
  app.setOrigins(origins)
  const book = useContactsStore()
  for (const [name, peer] of contacts) book.addContact(peer.identityPublicKey, peer.encryptionPublicKey, name)
}
