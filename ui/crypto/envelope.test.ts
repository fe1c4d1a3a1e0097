import { beforeAll, describe, expect, it } from 'vitest'
import {
  envelopeFromJSON,
  envelopeSigningPayload,
  envelopeToJSON,
  generateKeyPairFromSeed,
  initCrypto,
  keyRecordFromKeySet,
  openEnvelope,
  receivedEnvelopeFromJSON,
  sealEnvelope,
  signEnvelope,
  uint8ArrayFromBase64Url,
  uint8ArrayToBase64Url,
  utf8Decode,
  utf8Encode,
  verifyEnvelope,
  verifyEnvelopeSigned,
} from './index'
import type { Envelope, EnvelopeJson, IdentityKeySet } from './index'
import { fromB64u, referenceOpen, referenceRecordFromPhrase, referenceSeal } from './nacl-reference'

const MISSING = 'Signature d’enveloppe manquante'
const INVALID = 'Signature d’enveloppe invalide'

let alice: IdentityKeySet
let bob: IdentityKeySet
let eve: IdentityKeySet
const ALICE_PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access accident'
const BOB_PHRASE = 'zoo zone zero zebra youth young you yellow year yard wrong write'

beforeAll(async () => {
  await initCrypto()
  alice = generateKeyPairFromSeed(utf8Encode(ALICE_PHRASE))
  bob = generateKeyPairFromSeed(utf8Encode(BOB_PHRASE))
  eve = generateKeyPairFromSeed(utf8Encode('eve'))
})

const seal = (text: string, from: IdentityKeySet, to: IdentityKeySet): EnvelopeJson =>
  sealEnvelope(text, from.identity.secretKey, from.encryption.secretKey, to.identity.publicKey, to.encryption.publicKey, from.identity.publicKey)

const open = (json: EnvelopeJson, at: IdentityKeySet, from: IdentityKeySet): string =>
  openEnvelope(receivedEnvelopeFromJSON(json), at.encryption.secretKey, from.encryption.publicKey)

describe('sealEnvelope and openEnvelope', () => {
  it('opens in both directions with the one shared message key', () => {
    expect(open(seal('Salut Bob !', alice, bob), bob, alice)).toBe('Salut Bob !')
    expect(open(seal('Salut Alice 😀', bob, alice), alice, bob)).toBe('Salut Alice 😀')
  })

  it('gives a complete wire object in member order', () => {
    const before = Date.now()
    const json = seal('bonjour', alice, bob)
    expect(Object.keys(json)).toEqual(['to', 'from', 'ciphertext', 'nonce', 'timestamp', 'messageId', 'signature'])
    expect(json.to).toBe(keyRecordFromKeySet(bob).identityPublicKey)
    expect(json.from).toBe(keyRecordFromKeySet(alice).identityPublicKey)
    expect([json.to.length, json.from.length, json.nonce.length, json.signature?.length]).toEqual([43, 43, 32, 86])
    expect(uint8ArrayFromBase64Url(json.ciphertext)).toHaveLength(7 + 16)
    expect(json.timestamp).toBeGreaterThanOrEqual(before)
    expect(json.timestamp).toBeLessThanOrEqual(Date.now())
    expect(json.messageId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  })

  it('seals the empty text into a 16-byte ciphertext that opens to the empty text', () => {
    const json = seal('', alice, bob)
    expect(json.ciphertext).toHaveLength(22)
    expect(open(json, bob, alice)).toBe('')
  })

  it('never repeats nonce, ciphertext or message id for the same text', () => {
    const a = seal('même texte', alice, bob)
    const b = seal('même texte', alice, bob)
    expect(b.nonce).not.toBe(a.nonce)
    expect(b.ciphertext).not.toBe(a.ciphertext)
    expect(b.messageId).not.toBe(a.messageId)
  })

  it('decodes a plaintext that is not UTF-8 with replacement', () => {
    const json = seal('\uD800 and \uDFFF', alice, bob)
    expect(open(json, bob, alice)).toBe('\uFFFD and \uFFFD')
  })

  it('fails with "Decryption failed" when a valid envelope is opened with the wrong encryption key', () => {
    const json = seal('secret', alice, bob)
    expect(() => open(json, bob, eve)).toThrow(new Error('Decryption failed'))
    expect(() => open(json, eve, alice)).toThrow(new Error('Decryption failed'))
  })

  it('refuses keys of the wrong size before sealing anything', () => {
    const k = alice
    const short = new Uint8Array(31)
    const cases: [() => unknown, string][] = [
      [() => sealEnvelope('x', k.identity.secretKey, k.encryption.secretKey, bob.identity.publicKey, short, k.identity.publicKey), 'bad public key size'],
      [() => sealEnvelope('x', k.identity.secretKey, short, bob.identity.publicKey, bob.encryption.publicKey, k.identity.publicKey), 'bad secret key size'],
      [() => sealEnvelope('x', k.encryption.secretKey, k.encryption.secretKey, bob.identity.publicKey, bob.encryption.publicKey, k.identity.publicKey), 'bad secret key size'],
      [() => sealEnvelope('x', k.identity.secretKey, k.encryption.secretKey, short, bob.encryption.publicKey, k.identity.publicKey), 'bad public key size'],
      [() => sealEnvelope('x', k.identity.secretKey, k.encryption.secretKey, bob.identity.publicKey, bob.encryption.publicKey, short), 'bad public key size'],
    ]
    for (const [call, text] of cases) expect(call).toThrow(new Error(text))
  })
})

describe('tampering', () => {
  const flipByte = (text: string) => {
    const b = uint8ArrayFromBase64Url(text)
    b[b.length >> 1]! ^= 0x01
    return uint8ArrayToBase64Url(b)
  }

  it.each<[string, (json: EnvelopeJson) => EnvelopeJson]>([
    ['to', (j) => ({ ...j, to: flipByte(j.to) })],
    ['to (Eve as recipient)', (j) => ({ ...j, to: keyRecordFromKeySet(eve).identityPublicKey })],
    ['from (Eve as sender)', (j) => ({ ...j, from: keyRecordFromKeySet(eve).identityPublicKey })],
    ['from', (j) => ({ ...j, from: flipByte(j.from) })],
    ['ciphertext', (j) => ({ ...j, ciphertext: flipByte(j.ciphertext) })],
    ['ciphertext, one byte cut', (j) => ({ ...j, ciphertext: j.ciphertext.slice(0, -2) })],
    ['nonce', (j) => ({ ...j, nonce: flipByte(j.nonce) })],
    ['timestamp', (j) => ({ ...j, timestamp: j.timestamp + 1 })],
    ['messageId', (j) => ({ ...j, messageId: j.messageId.replace(/^./, (c) => (c === '0' ? '1' : '0')) })],
    ['messageId, upper case', (j) => ({ ...j, messageId: j.messageId.toUpperCase() })],
    ['signature', (j) => ({ ...j, signature: flipByte(j.signature ?? '') })],
  ])('altered %s: "Signature d’enveloppe invalide", before any decryption', (_name, alter) => {
    const json = seal('à ne pas modifier', alice, bob)
    const tampered = alter(json)
    expect(tampered).not.toEqual(json)
    expect(() => open(tampered, bob, alice)).toThrow(new Error(INVALID))
    // Even with a key that could not decrypt, the signature is what fails.
    expect(() => open(tampered, bob, eve)).toThrow(new Error(INVALID))
  })

  it.each<[string, Partial<Record<'signature', unknown>>]>([
    ['absent', {}],
    ['null', { signature: null }],
    ['empty', { signature: '' }],
  ])('signature %s: received without signature, opening says "Signature d’enveloppe manquante"', (_name, signature) => {
    const { signature: _dropped, ...rest } = seal('x', alice, bob)
    const received = receivedEnvelopeFromJSON({ ...rest, ...signature })
    expect(received.signature).toBeUndefined()
    expect(verifyEnvelopeSigned(received)).toBe(false)
    expect(() => openEnvelope(received, bob.encryption.secretKey, alice.encryption.publicKey)).toThrow(new Error(MISSING))
  })

  it('a wrong-sized signature or sender fails with the size text', () => {
    const json = seal('x', alice, bob)
    const signature63 = envelopeToJSON({ ...receivedEnvelopeFromJSON(json), signature: fromB64u(json.signature ?? '').slice(0, 63) })
    expect(() => open(signature63, bob, alice)).toThrow(new Error('bad signature size'))
    const from31 = envelopeToJSON({ ...receivedEnvelopeFromJSON(json), from: fromB64u(json.from).slice(0, 31) })
    expect(() => open(from31, bob, alice)).toThrow(new Error('bad public key size'))
  })

  it('padding and the standard alphabet from a relay do not break verification', () => {
    const json = seal('encodage', alice, bob)
    const standard = (text: string) => btoa(String.fromCharCode(...uint8ArrayFromBase64Url(text)))
    const rewritten = { ...json }
    for (const name of ['to', 'from', 'ciphertext', 'nonce', 'signature'] as const) rewritten[name] = standard(json[name] ?? '')
    expect(rewritten).not.toEqual(json)
    expect(open(rewritten, bob, alice)).toBe('encodage')
  })
})

describe('signing payload', () => {
  const fixed: Envelope = {
    to: new Uint8Array(32),
    from: new Uint8Array(32).fill(0xff),
    ciphertext: new Uint8Array([0xfb, 0xff]),
    nonce: new Uint8Array(24).fill(0x3e),
    timestamp: 1_700_000_000_123,
    messageId: '0f3c2b8e-4d1a-4c6e-9a7b-2e5d8c1f0a9b',
  }

  it('is the compact JSON of six members with canonical byte texts', () => {
    expect(utf8Decode(envelopeSigningPayload(fixed))).toBe(
      `{"to":"${'A'.repeat(43)}","from":"${'_'.repeat(42)}8","ciphertext":"-_8","nonce":"${'Pj4-'.repeat(8)}",` +
        '"timestamp":1700000000123,"messageId":"0f3c2b8e-4d1a-4c6e-9a7b-2e5d8c1f0a9b"}',
    )
    // A signature on the envelope is not part of what is signed.
    expect(envelopeSigningPayload({ ...fixed, signature: new Uint8Array(64) })).toEqual(envelopeSigningPayload(fixed))
  })

  it.each([
    ['quote "', '"quote \\""'],
    ['back\\slash', '"back\\\\slash"'],
    ['\b\t\n\f\r', '"\\b\\t\\n\\f\\r"'],
    ['\u0000\u001f', '"\\u0000\\u001f"'],
    ['solidus / stays', '"solidus / stays"'],
    ['\u007f\u2028é😀', '"\u007f\u2028é😀"'],
    ['lone \uD83D', '"lone \\ud83d"'],
  ])('writes message id %j as %s', (messageId, written) => {
    const text = utf8Decode(envelopeSigningPayload({ ...fixed, messageId }))
    expect(text.endsWith(`,"messageId":${written}}`)).toBe(true)
  })

  it.each([-1, 1.5, Number.NaN, 2 ** 53])('refuses to sign the timestamp %d, which has no plain decimal form', (timestamp) => {
    expect(() => envelopeSigningPayload({ ...fixed, timestamp })).toThrow(Error)
  })

  it('signEnvelope, verifyEnvelope and verifyEnvelopeSigned agree on the payload', () => {
    const signature = signEnvelope({ ...fixed, from: alice.identity.publicKey }, alice.identity.secretKey)
    const signed = { ...fixed, from: alice.identity.publicKey, signature }
    expect(verifyEnvelope(signed, signature, alice.identity.publicKey)).toBe(true)
    expect(verifyEnvelope(signed, signature, bob.identity.publicKey)).toBe(false)
    expect(verifyEnvelopeSigned(signed)).toBe(true)
    expect(verifyEnvelopeSigned({ ...signed, timestamp: fixed.timestamp + 1 })).toBe(false)
  })
})

describe('wire form', () => {
  it('round-trips a signed envelope and writes no signature member when there is none', () => {
    const json = seal('aller-retour', alice, bob)
    expect(envelopeToJSON(envelopeFromJSON(json))).toEqual(json)
    const { signature: _dropped, ...unsigned } = envelopeFromJSON(json)
    const six = envelopeToJSON(unsigned)
    expect(Object.keys(six)).toEqual(['to', 'from', 'ciphertext', 'nonce', 'timestamp', 'messageId'])
    expect(() => envelopeFromJSON(six)).toThrow(Error)
  })

  it('skips members it does not define', () => {
    const json = seal('extra', alice, bob)
    expect(open({ ...json, relayNote: 'ignored' } as EnvelopeJson, bob, alice)).toBe('extra')
  })

  const good = { to: 'AAAA', from: 'AAAA', ciphertext: 'AAAA', nonce: 'AAAA', timestamp: 1, messageId: 'id', signature: 'AAAA' }
  it.each<[string, unknown]>([
    ['not an object', 'text'],
    ['null', null],
    ['an array', [good]],
    ['to missing', { ...good, to: undefined }],
    ['from not base64url', { ...good, from: 'A' }],
    ['ciphertext a number', { ...good, ciphertext: 42 }],
    ['nonce with a bad character', { ...good, nonce: 'AA*A' }],
    ['signature not base64url', { ...good, signature: 'A' }],
    ['timestamp a text', { ...good, timestamp: '1' }],
    ['timestamp a fraction', { ...good, timestamp: 1.5 }],
    ['timestamp negative', { ...good, timestamp: -1 }],
    ['timestamp too large for an exact number', { ...good, timestamp: 2 ** 53 }],
    ['messageId missing', { ...good, messageId: undefined }],
  ])('refuses a received envelope with %s', (_name, json) => {
    expect(() => receivedEnvelopeFromJSON(json)).toThrow(/^Invalid envelope/)
    expect(() => envelopeFromJSON(json)).toThrow(/^Invalid envelope/)
  })
})

describe('against TweetNaCl and Web Crypto SHA-256', () => {
  it('an envelope sealed here opens there, and one sealed there opens here', async () => {
    const a = await referenceRecordFromPhrase(ALICE_PHRASE)
    const b = await referenceRecordFromPhrase(BOB_PHRASE)
    expect(keyRecordFromKeySet(alice)).toEqual(a)
    expect(keyRecordFromKeySet(bob)).toEqual(b)
    for (const text of ['', 'Bonjour 👋', 'x'.repeat(5000)]) {
      const ours = seal(text, alice, bob)
      expect(await referenceOpen(ours, b.encryptionSecretKey, a.encryptionPublicKey)).toBe(text)
      const theirs = await referenceSeal(text, b, a)
      expect(open(theirs, alice, bob)).toBe(text)
      // The same envelope members give the same signature byte for byte (Ed25519 is deterministic).
      const members = receivedEnvelopeFromJSON(theirs)
      expect(envelopeToJSON({ ...members, signature: signEnvelope(members, bob.identity.secretKey) })).toEqual(theirs)
    }
  })

  it('a tampered envelope fails on both sides', async () => {
    const a = await referenceRecordFromPhrase(ALICE_PHRASE)
    const b = await referenceRecordFromPhrase(BOB_PHRASE)
    const ours = { ...seal('x', alice, bob), timestamp: 1 }
    expect(await referenceOpen(ours, b.encryptionSecretKey, a.encryptionPublicKey)).toBeNull()
    expect(() => open(ours, bob, alice)).toThrow(new Error(INVALID))
  })
})
