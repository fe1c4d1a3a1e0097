// The crypto module: byte encodings, identity keys and envelopes.
// Call `initCrypto()` once and await it; every other operation is synchronous.

export { initCrypto, isCryptoReady } from './sodium'
export {
  uint8ArrayToBase64Url,
  uint8ArrayFromBase64Url,
  publicKeyToBase64,
  publicKeyFromBase64,
  uint8ArrayFromNumber,
  utf8Encode,
  utf8Decode,
} from './encoding'
export {
  generateKeyPair,
  generateKeyPairFromSeed,
  generateSeedPhrase,
  keyRecordFromKeySet,
} from './keys'
export { wordList } from './wordlist'
export {
  getSharedSecret,
  deriveKey,
  generateNonce,
  encrypt,
  decrypt,
  sign,
  verify,
} from './primitives'
export {
  envelopeSigningPayload,
  signEnvelope,
  verifyEnvelope,
  verifyEnvelopeSigned,
  envelopeToJSON,
  envelopeFromJSON,
  receivedEnvelopeFromJSON,
  sealEnvelope,
  sealEnvelopeBytes,
  openEnvelope,
  openEnvelopeBytes,
} from './envelope'

export type { KeyPair, IdentityKeySet, KeyRecord } from './keys'
export type { EncryptedMessage } from './primitives'
export type { Envelope, EnvelopeJson } from './envelope'
export { safetyNumber, safetyNumberGroups, SAFETY_NUMBER_DIGITS, SAFETY_QR_PREFIX } from './safetyNumber'
export type { PartyKeys } from './safetyNumber'
