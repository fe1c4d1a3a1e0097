// The safety number two contacts compare to know that each holds the other's
// real keys: whoever passed the keys on (a relay, a copied text) could have
// swapped them, and then the two sides compute different numbers.

import { publicKeyFromBase64, utf8Encode } from './encoding'
import { lib } from './sodium'

/** The two public keys that make up a party, as base64url texts. */
export interface PartyKeys {
  identityPublicKey: string
  encryptionPublicKey: string
}

export const SAFETY_NUMBER_DIGITS = 60
const GROUP_DIGITS = 5
const GROUP_BYTES = 5
const LABEL = utf8Encode('vorn-safety-number-1')
/** What a safety QR code holds before the digits. */
export const SAFETY_QR_PREFIX = 'vorn-safety:'

function compareBytes(a: Uint8Array, b: Uint8Array): number {
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return a[i]! - b[i]!
  return a.length - b.length
}

function partyBytes(party: PartyKeys): Uint8Array {
  const bytes = new Uint8Array(64)
  bytes.set(publicKeyFromBase64(party.identityPublicKey), 0)
  bytes.set(publicKeyFromBase64(party.encryptionPublicKey), 32)
  return bytes
}

/**
 * Sixty digits from SHA-512 of a label and both parties' keys, the party
 * with the smaller identity key first, so that both sides get the same
 * digits whoever computes them. Each 5-byte slice of the digest, read as a
 * big-endian number, gives five digits (its remainder by 100000); the twelve
 * slices use 60 of the 64 bytes.
 */
export function safetyNumber(a: PartyKeys, b: PartyKeys): string {
  const [first, second] = [partyBytes(a), partyBytes(b)].sort(compareBytes) as [Uint8Array, Uint8Array]
  const input = new Uint8Array(LABEL.length + 128)
  input.set(LABEL, 0)
  input.set(first, LABEL.length)
  input.set(second, LABEL.length + 64)
  const digest = lib().crypto_hash_sha512(input)
  let digits = ''
  for (let group = 0; group < SAFETY_NUMBER_DIGITS / GROUP_DIGITS; group++) {
    let value = 0
    // 40 bits stay exact in a double.
    for (let i = 0; i < GROUP_BYTES; i++) value = value * 256 + digest[group * GROUP_BYTES + i]!
    digits += String(value % 100_000).padStart(GROUP_DIGITS, '0')
  }
  return digits
}

/** The digits in twelve groups of five, for reading aloud. */
export function safetyNumberGroups(digits: string): string[] {
  return digits.match(/\d{1,5}/g) ?? []
}
