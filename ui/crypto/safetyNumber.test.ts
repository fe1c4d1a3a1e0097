import { createHash } from 'node:crypto'
import { beforeAll, describe, expect, it } from 'vitest'
import {
  generateKeyPairFromSeed,
  initCrypto,
  keyRecordFromKeySet,
  safetyNumber,
  safetyNumberGroups,
  uint8ArrayFromBase64Url,
  utf8Encode,
  type PartyKeys,
} from './index'

beforeAll(() => initCrypto())

const party = (phrase: string): PartyKeys => {
  const record = keyRecordFromKeySet(generateKeyPairFromSeed(utf8Encode(phrase)))
  return { identityPublicKey: record.identityPublicKey, encryptionPublicKey: record.encryptionPublicKey }
}

const ALICE = 'abandon ability able about above absent absorb abstract absurd abuse access accident'
const BOB = 'zoo zone zero zebra youth young you yellow year yard wrong write'
const CAROL = 'catalog catalog catalog catalog catalog catalog catalog catalog catalog catalog catalog catalog'

/** The same computation written out with Node's own SHA-512. */
function reference(a: PartyKeys, b: PartyKeys): string {
  const bytes = (p: PartyKeys) =>
    Buffer.concat([uint8ArrayFromBase64Url(p.identityPublicKey), uint8ArrayFromBase64Url(p.encryptionPublicKey)])
  const [first, second] = [bytes(a), bytes(b)].sort(Buffer.compare)
  const digest = createHash('sha512').update('vorn-safety-number-1').update(first!).update(second!).digest()
  let digits = ''
  for (let i = 0; i < 60; i += 5) digits += String(digest.readUIntBE(i, 5) % 100000).padStart(5, '0')
  return digits
}

describe('the safety number', () => {
  it('is sixty digits, the same whichever side computes it', () => {
    const [alice, bob] = [party(ALICE), party(BOB)]
    const number = safetyNumber(alice, bob)
    expect(number).toMatch(/^\d{60}$/)
    expect(safetyNumber(bob, alice)).toBe(number)
    expect(number).toBe(reference(alice, bob))
  })

  it('keeps a fixed value for a fixed pair of identities', () => {
    expect(safetyNumber(party(ALICE), party(BOB))).toBe(FIXED)
    expect(safetyNumberGroups(FIXED)).toHaveLength(12)
    expect(safetyNumberGroups(FIXED).join('')).toBe(FIXED)
  })

  it('changes with any other pair, and with either key of either side', () => {
    const [alice, bob, carol] = [party(ALICE), party(BOB), party(CAROL)]
    const numbers = [
      safetyNumber(alice, bob),
      safetyNumber(alice, carol),
      safetyNumber(bob, carol),
      safetyNumber(alice, alice),
      // A relay or a forwarded text swapped one of Bob's keys for Carol's.
      safetyNumber(alice, { ...bob, encryptionPublicKey: carol.encryptionPublicKey }),
      safetyNumber(alice, { ...bob, identityPublicKey: carol.identityPublicKey }),
      // The two sides' keys crossed over.
      safetyNumber(
        { identityPublicKey: alice.identityPublicKey, encryptionPublicKey: bob.encryptionPublicKey },
        { identityPublicKey: bob.identityPublicKey, encryptionPublicKey: alice.encryptionPublicKey },
      ),
    ]
    expect(new Set(numbers).size).toBe(numbers.length)
  })

  it('refuses a key that is not 32 bytes of base64url', () => {
    expect(() => safetyNumber(party(ALICE), { ...party(BOB), identityPublicKey: 'short' })).toThrow()
  })
})

// Pinned: a change here means every pair of users sees new numbers.
const FIXED = '409643927590469114002813026422279834806389319785212136762347'
