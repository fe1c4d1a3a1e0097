// An independent rendering of the identity and envelope formats on TweetNaCl and the Web
// Crypto SHA-256, for cross-checks in tests and for the benchmarks only; the app never
// imports it. Runs in Node and in a browser alike.

import nacl from 'tweetnacl'
// Types only: the wire shapes are shared, the code below is not.
import type { EnvelopeJson } from './envelope'
import type { KeyRecord } from './keys'

export const fromHex = (hex: string): Uint8Array => Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16))
export const toHex = (bytes: Uint8Array): string => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
export const b64u = (bytes: Uint8Array): string =>
  btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
export const fromB64u = (text: string): Uint8Array =>
  Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0))
const utf8 = (text: string): Uint8Array => new TextEncoder().encode(text)

export async function sha256(...parts: Uint8Array[]): Promise<Uint8Array> {
  const input = new Uint8Array(parts.reduce((n, part) => n + part.length, 0))
  let at = 0
  for (const part of parts) {
    input.set(part, at)
    at += part.length
  }
  return new Uint8Array(await crypto.subtle.digest('SHA-256', input))
}

export async function referenceRecordFromPhrase(phrase: string): Promise<KeyRecord> {
  const p = utf8(phrase)
  const box = nacl.box.keyPair.fromSecretKey(await sha256(p, utf8('encryption')))
  const signing = nacl.sign.keyPair.fromSeed(await sha256(p, utf8('identity')))
  return {
    encryptionPublicKey: b64u(box.publicKey),
    encryptionSecretKey: b64u(box.secretKey),
    identityPublicKey: b64u(signing.publicKey),
    identitySecretKey: b64u(signing.secretKey),
  }
}

export function referencePayload(json: EnvelopeJson): Uint8Array {
  const canonical = (text: string) => b64u(fromB64u(text))
  const { timestamp, messageId } = json
  const unsigned = {
    to: canonical(json.to),
    from: canonical(json.from),
    ciphertext: canonical(json.ciphertext),
    nonce: canonical(json.nonce),
    timestamp,
    messageId,
  }
  return utf8(JSON.stringify(unsigned))
}

const messageKey = (secretKey: Uint8Array, publicKey: Uint8Array) => sha256(nacl.box.before(publicKey, secretKey))

export async function referenceSeal(
  text: string,
  sender: KeyRecord,
  recipient: Pick<KeyRecord, 'identityPublicKey' | 'encryptionPublicKey'>,
): Promise<EnvelopeJson> {
  const key = await messageKey(fromB64u(sender.encryptionSecretKey), fromB64u(recipient.encryptionPublicKey))
  const nonce = nacl.randomBytes(24)
  const envelope: EnvelopeJson = {
    to: recipient.identityPublicKey,
    from: sender.identityPublicKey,
    ciphertext: b64u(nacl.secretbox(utf8(text), nonce, key)),
    nonce: b64u(nonce),
    timestamp: Date.now(),
    messageId: crypto.randomUUID(),
  }
  envelope.signature = b64u(nacl.sign.detached(referencePayload(envelope), fromB64u(sender.identitySecretKey)))
  return envelope
}

/** The text, or null when the signature or the authenticator does not hold. */
export async function referenceOpen(
  envelope: EnvelopeJson,
  recipientEncryptionSecretKey: string,
  senderEncryptionPublicKey: string,
): Promise<string | null> {
  if (!envelope.signature) return null
  if (!nacl.sign.detached.verify(referencePayload(envelope), fromB64u(envelope.signature), fromB64u(envelope.from))) return null
  const key = await messageKey(fromB64u(recipientEncryptionSecretKey), fromB64u(senderEncryptionPublicKey))
  const plain = nacl.secretbox.open(fromB64u(envelope.ciphertext), fromB64u(envelope.nonce), key)
  return plain === null ? null : new TextDecoder().decode(plain)
}
