import nacl from 'tweetnacl'
import { beforeAll, describe, expect, it } from 'vitest'
import {
  generateKeyPair,
  generateKeyPairFromSeed,
  generateSeedPhrase,
  initCrypto,
  keyRecordFromKeySet,
  uint8ArrayFromBase64Url,
  utf8Encode,
  wordList,
} from './index'
import type { KeyRecord } from './index'
import { referenceRecordFromPhrase, sha256 } from './nacl-reference'

beforeAll(() => initCrypto())

const PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access accident'
const recordOf = (phrase: string): KeyRecord => keyRecordFromKeySet(generateKeyPairFromSeed(utf8Encode(phrase)))

describe('word list', () => {
  it('holds 2,058 lower-case words of three to nine letters, "public" twice and no other repeat', () => {
    expect(wordList).toHaveLength(2058)
    expect(wordList.every((w) => /^[a-z]{3,9}$/.test(w))).toBe(true)
    expect(wordList.filter((w) => w === 'public')).toHaveLength(2)
    expect(new Set(wordList).size).toBe(2057)
    expect([wordList[0], wordList[2057]]).toEqual(['abandon', 'zoo'])
    expect(Object.isFrozen(wordList)).toBe(true)
  })
})

describe('generateSeedPhrase', () => {
  it('gives twelve listed words joined by eleven single spaces', () => {
    for (let i = 0; i < 200; i++) {
      const phrase = generateSeedPhrase()
      const words = phrase.split(' ')
      expect(words).toHaveLength(12)
      expect(phrase.trim()).toBe(phrase)
      for (const word of words) expect(wordList).toContain(word)
    }
  })

  it('draws across the whole list', () => {
    // 24,000 draws: each word is expected about 11.7 times, so the odds that a given
    // word never shows up are below 1e-5; an off-by-one at either end would hide it for good.
    const seen = new Set<string>()
    for (let i = 0; i < 2000; i++) for (const word of generateSeedPhrase().split(' ')) seen.add(word)
    expect(seen.size).toBeGreaterThan(2040)
    expect(seen.has('abandon')).toBe(true)
    expect(seen.has('zoo')).toBe(true)
  })
})

describe('generateKeyPairFromSeed', () => {
  it('derives the documented phrase identically here and through TweetNaCl with Web Crypto SHA-256', async () => {
    const record = recordOf(PHRASE)
    expect(Object.keys(record)).toEqual(['encryptionPublicKey', 'encryptionSecretKey', 'identityPublicKey', 'identitySecretKey'])
    expect(Object.values(record).map((text) => text.length)).toEqual([43, 43, 43, 86])
    expect(record).toEqual(await referenceRecordFromPhrase(PHRASE))
    // Pinned, so that a change on both sides at once still shows.
    expect(record.identityPublicKey).toBe('CRfIhHb-HKyyuyeUBXVREv4DPpy-lPbYPEGdmUshvXo')
    expect(record.encryptionPublicKey).toBe('uhosYA5EadDhUSJxLAb1x-ZvJXEqkKIcUnBkoNZNnT4')
  })

  it.each([
    ['generated', () => generateSeedPhrase()],
    ['non-ASCII', () => 'épée naïve 😀 \uD800'],
    ['a single letter', () => 'a'],
  ])('agrees with the reference on a %s phrase', async (_name, phrase) => {
    const text = phrase()
    expect(recordOf(text)).toEqual(await referenceRecordFromPhrase(text))
  })

  it('is deterministic and sensitive to every character', () => {
    const base = recordOf(PHRASE)
    expect(recordOf(PHRASE)).toEqual(base)
    for (const variant of [PHRASE + ' ', PHRASE + '\n', PHRASE.replace(' ', '  '), 'A' + PHRASE.slice(1)]) {
      const other = recordOf(variant)
      expect(other.identityPublicKey).not.toBe(base.identityPublicKey)
      expect(other.encryptionPublicKey).not.toBe(base.encryptionPublicKey)
    }
  })

  it('keeps the hashes as they are: unclamped X25519 secret, Ed25519 seed, public key appended', async () => {
    const p = utf8Encode(PHRASE)
    const keys = generateKeyPairFromSeed(p)
    const e = await sha256(p, utf8Encode('encryption'))
    const d = await sha256(p, utf8Encode('identity'))
    expect(keys.encryption.secretKey).toEqual(e)
    const clamped = e.slice()
    clamped[0]! &= 248
    clamped[31]! &= 127
    clamped[31]! |= 64
    expect(clamped).not.toEqual(e) // this phrase's digest has bits that clamping changes
    expect(keys.encryption.publicKey).toEqual(nacl.scalarMult.base(clamped))
    expect(keys.identity.secretKey.slice(0, 32)).toEqual(d)
    expect(keys.identity.secretKey.slice(32)).toEqual(keys.identity.publicKey)
    // The caller's bytes are left untouched.
    expect(p).toEqual(utf8Encode(PHRASE))
  })
})

describe('generateKeyPair', () => {
  it('gives consistent, fresh pairs', () => {
    const a = generateKeyPair()
    const b = generateKeyPair()
    expect(a.encryption.secretKey).toHaveLength(32)
    expect(a.encryption.publicKey).toEqual(nacl.scalarMult.base(a.encryption.secretKey))
    expect(a.identity.secretKey).toHaveLength(64)
    expect(nacl.sign.keyPair.fromSeed(a.identity.secretKey.slice(0, 32)).secretKey).toEqual(a.identity.secretKey)
    expect(b.identity.publicKey).not.toEqual(a.identity.publicKey)
    expect(b.encryption.secretKey).not.toEqual(a.encryption.secretKey)
    const record = keyRecordFromKeySet(a)
    expect(uint8ArrayFromBase64Url(record.identitySecretKey).slice(32)).toEqual(uint8ArrayFromBase64Url(record.identityPublicKey))
  })
})
