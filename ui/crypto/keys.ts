// Identity key pairs, their derivation from a recovery phrase, and the phrase generator.

import { uint8ArrayToBase64Url, utf8Encode } from './encoding'
import { lib, wipe } from './sodium'
import { wordList } from './wordlist'

export interface KeyPair {
  publicKey: Uint8Array
  secretKey: Uint8Array
}

/** The user's two key pairs: X25519 for key agreement, Ed25519 for signing and addressing. */
export interface IdentityKeySet {
  encryption: KeyPair
  identity: KeyPair
}

/** The four keys as unpadded base64url texts, in their stored order. */
export interface KeyRecord {
  encryptionPublicKey: string
  encryptionSecretKey: string
  identityPublicKey: string
  identitySecretKey: string
}

const SEED_BYTES = 32
const ENCRYPTION_LABEL = utf8Encode('encryption')
const IDENTITY_LABEL = utf8Encode('identity')

function keySetFrom(encryptionSecret: Uint8Array, identitySeed: Uint8Array): IdentityKeySet {
  const sodium = lib()
  // The X25519 secret is kept unclamped; clamping happens inside the multiplication.
  const encryption = { publicKey: sodium.crypto_scalarmult_base(encryptionSecret), secretKey: encryptionSecret }
  const signing = sodium.crypto_sign_seed_keypair(identitySeed)
  wipe(identitySeed)
  return { encryption, identity: { publicKey: signing.publicKey, secretKey: signing.privateKey } }
}

/** An identity from fresh random bytes. */
export function generateKeyPair(): IdentityKeySet {
  const sodium = lib()
  return keySetFrom(sodium.randombytes_buf(SEED_BYTES), sodium.randombytes_buf(SEED_BYTES))
}

function hashWithLabel(seed: Uint8Array, label: Uint8Array): Uint8Array {
  const input = new Uint8Array(seed.length + label.length)
  input.set(seed)
  input.set(label, seed.length)
  const digest = lib().crypto_hash_sha256(input)
  wipe(input)
  return digest
}

/**
 * The identity that a recovery phrase (its UTF-8 bytes, unnormalised) stands for:
 * SHA-256(seed ‖ "encryption") is the X25519 secret, SHA-256(seed ‖ "identity") the
 * Ed25519 seed. No salt and no stretching, so every installation derives the same keys.
 */
export function generateKeyPairFromSeed(seed: Uint8Array): IdentityKeySet {
  return keySetFrom(hashWithLabel(seed, ENCRYPTION_LABEL), hashWithLabel(seed, IDENTITY_LABEL))
}

/** Twelve words drawn uniformly and independently from the word list, joined by single spaces. */
export function generateSeedPhrase(): string {
  const sodium = lib()
  const words: string[] = []
  // randombytes_uniform rejects the draws that would bias the modulo.
  for (let i = 0; i < 12; i++) words.push(wordList[sodium.randombytes_uniform(wordList.length)]!)
  return words.join(' ')
}

/** The stored text form of a key set. */
export function keyRecordFromKeySet(keys: IdentityKeySet): KeyRecord {
  return {
    encryptionPublicKey: uint8ArrayToBase64Url(keys.encryption.publicKey),
    encryptionSecretKey: uint8ArrayToBase64Url(keys.encryption.secretKey),
    identityPublicKey: uint8ArrayToBase64Url(keys.identity.publicKey),
    identitySecretKey: uint8ArrayToBase64Url(keys.identity.secretKey),
  }
}
