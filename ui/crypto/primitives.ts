// The NaCl primitives that envelopes and polls use. Sizes are checked here, before
// libsodium sees the bytes, so that a bad key surfaces as one of our own texts.

import { lib, wipe } from './sodium'

export const PUBLIC_KEY_BYTES = 32
export const BOX_SECRET_KEY_BYTES = 32
export const SIGN_SECRET_KEY_BYTES = 64
export const KEY_BYTES = 32
export const NONCE_BYTES = 24
export const MAC_BYTES = 16
export const SIGNATURE_BYTES = 64

/** The pair that secretbox produces and consumes. */
export interface EncryptedMessage {
  ciphertext: Uint8Array
  nonce: Uint8Array
}

function requireSize(bytes: Uint8Array, size: number, text: string): void {
  if (!(bytes instanceof Uint8Array) || bytes.length !== size) throw new Error(text)
}

/** NaCl box precomputation (crypto_box_beforenm) of own X25519 secret key and peer public key. */
export function getSharedSecret(secretKey: Uint8Array, publicKey: Uint8Array): Uint8Array {
  requireSize(publicKey, PUBLIC_KEY_BYTES, 'bad public key size')
  requireSize(secretKey, BOX_SECRET_KEY_BYTES, 'bad secret key size')
  try {
    return lib().crypto_box_beforenm(publicKey, secretKey)
  } catch {
    // libsodium refuses low-order points, whose shared point is all zeros: a
    // message key built on one would be known to anyone.
    throw new Error('weak public key')
  }
}

/** Message key: SHA-256 of the shared secret. */
export function deriveKey(sharedSecret: Uint8Array): Uint8Array {
  return lib().crypto_hash_sha256(sharedSecret)
}

export function generateNonce(): Uint8Array {
  return lib().randombytes_buf(NONCE_BYTES)
}

/** XSalsa20-Poly1305 secretbox; the ciphertext is the authenticator followed by the encrypted bytes. */
export function encrypt(plaintext: Uint8Array, key: Uint8Array, nonce: Uint8Array): EncryptedMessage {
  requireSize(key, KEY_BYTES, 'bad key size')
  requireSize(nonce, NONCE_BYTES, 'bad nonce size')
  return { ciphertext: lib().crypto_secretbox_easy(plaintext, nonce, key), nonce }
}

/** Opens a secretbox; "Decryption failed" when the authenticator does not match. */
export function decrypt(box: EncryptedMessage, key: Uint8Array): Uint8Array {
  requireSize(key, KEY_BYTES, 'bad key size')
  requireSize(box.nonce, NONCE_BYTES, 'bad nonce size')
  if (box.ciphertext.length < MAC_BYTES) throw new Error('Decryption failed')
  try {
    return lib().crypto_secretbox_open_easy(box.ciphertext, box.nonce, key)
  } catch {
    throw new Error('Decryption failed')
  }
}

/** Ed25519 detached signature with a 64-byte secret key (seed followed by public key). */
export function sign(message: Uint8Array, secretKey: Uint8Array): Uint8Array {
  requireSize(secretKey, SIGN_SECRET_KEY_BYTES, 'bad secret key size')
  return lib().crypto_sign_detached(message, secretKey)
}

/** True when the Ed25519 signature over the whole message is valid for the public key. */
export function verify(message: Uint8Array, signature: Uint8Array, publicKey: Uint8Array): boolean {
  requireSize(signature, SIGNATURE_BYTES, 'bad signature size')
  requireSize(publicKey, PUBLIC_KEY_BYTES, 'bad public key size')
  return lib().crypto_sign_verify_detached(signature, message, publicKey)
}

/** Runs `use` with a message key for the two parties and wipes the key material afterwards. */
export function withMessageKey<T>(secretKey: Uint8Array, publicKey: Uint8Array, use: (key: Uint8Array) => T): T {
  const shared = getSharedSecret(secretKey, publicKey)
  const key = deriveKey(shared)
  try {
    return use(key)
  } finally {
    wipe(shared, key)
  }
}
