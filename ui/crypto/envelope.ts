// Envelopes: the signed, encrypted unit that travels between two users through the relays.

import { uint8ArrayFromBase64Url, uint8ArrayToBase64Url, utf8Decode, utf8Encode } from './encoding'
import { PUBLIC_KEY_BYTES, decrypt, encrypt, generateNonce, sign, verify, withMessageKey } from './primitives'
import { lib, wipe } from './sodium'

/** An envelope in memory; `signature` is absent on an unsigned or stripped one. */
export interface Envelope {
  to: Uint8Array
  from: Uint8Array
  ciphertext: Uint8Array
  nonce: Uint8Array
  timestamp: number
  messageId: string
  signature?: Uint8Array
}

/** An envelope as relays carry it: byte members as unpadded base64url texts. */
export interface EnvelopeJson {
  to: string
  from: string
  ciphertext: string
  nonce: string
  timestamp: number
  messageId: string
  signature?: string
}

function timestampText(timestamp: number): string {
  // Only a plain run of digits keeps the signed bytes identical on every installation.
  if (!Number.isSafeInteger(timestamp) || timestamp < 0) throw new Error(`Invalid envelope timestamp: ${timestamp}`)
  return String(timestamp)
}

/**
 * The exact bytes that are signed: compact JSON of the six members in fixed order, the
 * byte members re-encoded canonically whatever text form they arrived in.
 */
export function envelopeSigningPayload(envelope: Envelope): Uint8Array {
  const text =
    `{"to":"${uint8ArrayToBase64Url(envelope.to)}"` +
    `,"from":"${uint8ArrayToBase64Url(envelope.from)}"` +
    `,"ciphertext":"${uint8ArrayToBase64Url(envelope.ciphertext)}"` +
    `,"nonce":"${uint8ArrayToBase64Url(envelope.nonce)}"` +
    `,"timestamp":${timestampText(envelope.timestamp)}` +
    // JSON.stringify escapes exactly the quotation mark, the reverse solidus, control
    // characters (short forms where JSON has them) and unpaired surrogates, lower-case hex.
    `,"messageId":${JSON.stringify(envelope.messageId)}}`
  return utf8Encode(text)
}

export function signEnvelope(envelope: Envelope, secretKey: Uint8Array): Uint8Array {
  return sign(envelopeSigningPayload(envelope), secretKey)
}

export function verifyEnvelope(envelope: Envelope, signature: Uint8Array, publicKey: Uint8Array): boolean {
  return verify(envelopeSigningPayload(envelope), signature, publicKey)
}

/** Checks the envelope's own signature against its sender; false when it carries none. */
export function verifyEnvelopeSigned(envelope: Envelope): boolean {
  if (envelope.signature === undefined) return false
  return verifyEnvelope(envelope, envelope.signature, envelope.from)
}

export function envelopeToJSON(envelope: Envelope): EnvelopeJson {
  const json: EnvelopeJson = {
    to: uint8ArrayToBase64Url(envelope.to),
    from: uint8ArrayToBase64Url(envelope.from),
    ciphertext: uint8ArrayToBase64Url(envelope.ciphertext),
    nonce: uint8ArrayToBase64Url(envelope.nonce),
    timestamp: envelope.timestamp,
    messageId: envelope.messageId,
  }
  if (envelope.signature !== undefined) json.signature = uint8ArrayToBase64Url(envelope.signature)
  return json
}

function readMembers(json: unknown, signatureRequired: boolean): Envelope {
  if (typeof json !== 'object' || json === null || Array.isArray(json)) throw new Error('Invalid envelope: not an object')
  const record = json as Record<string, unknown>
  const bytes = (name: string): Uint8Array => {
    const value = record[name]
    if (typeof value !== 'string') throw new Error(`Invalid envelope: ${name} is not a text`)
    try {
      return uint8ArrayFromBase64Url(value)
    } catch (error) {
      throw new Error(`Invalid envelope: ${name}: ${(error as Error).message}`)
    }
  }
  const { timestamp, messageId, signature } = record
  if (typeof timestamp !== 'number' || !Number.isSafeInteger(timestamp) || timestamp < 0) {
    throw new Error('Invalid envelope: timestamp is not a whole number of milliseconds')
  }
  if (typeof messageId !== 'string') throw new Error('Invalid envelope: messageId is not a text')
  const envelope: Envelope = {
    to: bytes('to'),
    from: bytes('from'),
    ciphertext: bytes('ciphertext'),
    nonce: bytes('nonce'),
    timestamp,
    messageId,
  }
  if (signatureRequired || (signature !== undefined && signature !== null && signature !== '')) {
    envelope.signature = bytes('signature')
  }
  return envelope
}

/** Reads a wire envelope with all seven members; a missing signature is an error. */
export function envelopeFromJSON(json: unknown): Envelope {
  return readMembers(json, true)
}

/** Reads an envelope handed out by a relay: an absent, null or empty signature means none. */
export function receivedEnvelopeFromJSON(json: unknown): Envelope {
  return readMembers(json, false)
}

function randomUuid(): string {
  const b = lib().randombytes_buf(16)
  b[6] = (b[6]! & 0x0f) | 0x40
  b[8] = (b[8]! & 0x3f) | 0x80
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

/** Encrypts and signs one message text for a recipient; keys as bytes, in this order. */
export function sealEnvelope(
  text: string,
  senderIdentitySecretKey: Uint8Array,
  senderEncryptionSecretKey: Uint8Array,
  recipientIdentityPublicKey: Uint8Array,
  recipientEncryptionPublicKey: Uint8Array,
  senderIdentityPublicKey: Uint8Array,
): EnvelopeJson {
  const plaintext = utf8Encode(text)
  try {
    return sealEnvelopeBytes(
      plaintext,
      senderIdentitySecretKey,
      senderEncryptionSecretKey,
      recipientIdentityPublicKey,
      recipientEncryptionPublicKey,
      senderIdentityPublicKey,
    )
  } finally {
    wipe(plaintext)
  }
}

/** As `sealEnvelope`, for a plaintext already in bytes (a content other than text). */
export function sealEnvelopeBytes(
  plaintext: Uint8Array,
  senderIdentitySecretKey: Uint8Array,
  senderEncryptionSecretKey: Uint8Array,
  recipientIdentityPublicKey: Uint8Array,
  recipientEncryptionPublicKey: Uint8Array,
  senderIdentityPublicKey: Uint8Array,
): EnvelopeJson {
  // The addresses reach no primitive here; a wrong-sized one would leave as an
  // envelope that no relay can deliver, so it fails now like a bad key.
  for (const address of [recipientIdentityPublicKey, senderIdentityPublicKey]) {
    if (address.length !== PUBLIC_KEY_BYTES) throw new Error('bad public key size')
  }
  const { ciphertext, nonce } = withMessageKey(senderEncryptionSecretKey, recipientEncryptionPublicKey, (key) =>
    encrypt(plaintext, key, generateNonce()),
  )
  const envelope: Envelope = {
    to: recipientIdentityPublicKey,
    from: senderIdentityPublicKey,
    ciphertext,
    nonce,
    timestamp: Date.now(),
    messageId: randomUuid(),
  }
  envelope.signature = signEnvelope(envelope, senderIdentitySecretKey)
  return envelopeToJSON(envelope)
}

/** Verifies the sender's signature, then decrypts; the signature is always tested first. */
export function openEnvelope(
  envelope: Envelope,
  recipientEncryptionSecretKey: Uint8Array,
  senderEncryptionPublicKey: Uint8Array,
): string {
  const plaintext = openEnvelopeBytes(envelope, recipientEncryptionSecretKey, senderEncryptionPublicKey)
  try {
    return utf8Decode(plaintext)
  } finally {
    wipe(plaintext)
  }
}

/** As `openEnvelope`, giving the plaintext's bytes; the caller wipes them. */
export function openEnvelopeBytes(
  envelope: Envelope,
  recipientEncryptionSecretKey: Uint8Array,
  senderEncryptionPublicKey: Uint8Array,
): Uint8Array {
  if (envelope.signature === undefined) throw new Error('Signature d’enveloppe manquante')
  if (!verifyEnvelopeSigned(envelope)) throw new Error('Signature d’enveloppe invalide')
  return withMessageKey(recipientEncryptionSecretKey, senderEncryptionPublicKey, (key) =>
    decrypt({ ciphertext: envelope.ciphertext, nonce: envelope.nonce }, key),
  )
}
