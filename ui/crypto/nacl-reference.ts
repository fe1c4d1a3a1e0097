// An independent rendering of the identity and envelope formats on TweetNaCl and Node's
// SHA-256, for cross-checks in tests and benchmarks only. Never imported by the app.

import { createHash, randomUUID } from 'node:crypto'
import nacl from 'tweetnacl'

export const fromHex = (hex: string): Uint8Array => Uint8Array.from(Buffer.from(hex, 'hex'))
export const toHex = (bytes: Uint8Array): string => Buffer.from(bytes).toString('hex')
export const b64u = (bytes: Uint8Array): string => Buffer.from(bytes).toString('base64url')
export const fromB64u = (text: string): Uint8Array => Uint8Array.from(Buffer.from(text, 'base64url'))

export function sha256(...parts: Uint8Array[]): Uint8Array {
  const hash = createHash('sha256')
  for (const part of parts) hash.update(part)
  return Uint8Array.from(hash.digest())
}

export interface ReferenceRecord {
  encryptionPublicKey: string
  encryptionSecretKey: string
  identityPublicKey: string
  identitySecretKey: string
}

export function referenceRecordFromPhrase(phrase: string): ReferenceRecord {
  const p = Buffer.from(phrase, 'utf8')
  const e = sha256(p, Buffer.from('encryption'))
  const d = sha256(p, Buffer.from('identity'))
  const box = nacl.box.keyPair.fromSecretKey(e)
  const signing = nacl.sign.keyPair.fromSeed(d)
  return {
    encryptionPublicKey: b64u(box.publicKey),
    encryptionSecretKey: b64u(box.secretKey),
    identityPublicKey: b64u(signing.publicKey),
    identitySecretKey: b64u(signing.secretKey),
  }
}

export interface ReferenceEnvelope {
  to: string
  from: string
  ciphertext: string
  nonce: string
  timestamp: number
  messageId: string
  signature?: string
}

export function referencePayload(json: ReferenceEnvelope): Uint8Array {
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
  return Buffer.from(JSON.stringify(unsigned), 'utf8')
}

const messageKey = (secretKey: Uint8Array, publicKey: Uint8Array) => sha256(nacl.box.before(publicKey, secretKey))

export function referenceSeal(
  text: string,
  sender: ReferenceRecord,
  recipient: Pick<ReferenceRecord, 'identityPublicKey' | 'encryptionPublicKey'>,
): ReferenceEnvelope {
  const key = messageKey(fromB64u(sender.encryptionSecretKey), fromB64u(recipient.encryptionPublicKey))
  const nonce = nacl.randomBytes(24)
  const envelope: ReferenceEnvelope = {
    to: recipient.identityPublicKey,
    from: sender.identityPublicKey,
    ciphertext: b64u(nacl.secretbox(Buffer.from(text, 'utf8'), nonce, key)),
    nonce: b64u(nonce),
    timestamp: Date.now(),
    messageId: randomUUID(),
  }
  envelope.signature = b64u(nacl.sign.detached(referencePayload(envelope), fromB64u(sender.identitySecretKey)))
  return envelope
}

/** The text, or null when the signature or the authenticator does not hold. */
export function referenceOpen(envelope: ReferenceEnvelope, recipientEncryptionSecretKey: string, senderEncryptionPublicKey: string): string | null {
  if (!envelope.signature) return null
  if (!nacl.sign.detached.verify(referencePayload(envelope), fromB64u(envelope.signature), fromB64u(envelope.from))) return null
  const key = messageKey(fromB64u(recipientEncryptionSecretKey), fromB64u(senderEncryptionPublicKey))
  const plain = nacl.secretbox.open(fromB64u(envelope.ciphertext), fromB64u(envelope.nonce), key)
  return plain === null ? null : Buffer.from(plain).toString('utf8')
}
