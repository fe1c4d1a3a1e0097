import nacl from 'tweetnacl'
import { beforeAll, describe, expect, it } from 'vitest'
import { decrypt, deriveKey, encrypt, generateNonce, getSharedSecret, initCrypto, sign, verify } from './index'
import { fromHex, sha256, toHex } from './nacl-reference'

beforeAll(() => initCrypto())

const bytes = (length: number, fill = 1) => new Uint8Array(length).fill(fill)

// RFC 8032, section 7.1, tests 1 to 3: seed, public key, message, signature.
const ED25519 = [
  [
    '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60',
    'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a',
    '',
    'e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b',
  ],
  [
    '4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb',
    '3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c',
    '72',
    '92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00',
  ],
  [
    'c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7',
    'fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025',
    'af82',
    '6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a',
  ],
] as const

describe('sign and verify (Ed25519)', () => {
  it.each(ED25519)('RFC 8032 vector with seed %s', (seed, publicKey, message, signature) => {
    const secretKey = fromHex(seed + publicKey)
    expect(toHex(sign(fromHex(message), secretKey))).toBe(signature)
    expect(verify(fromHex(message), fromHex(signature), fromHex(publicKey))).toBe(true)
  })

  it('rejects a signature over any altered message, signature or key', () => {
    const [, publicKey, message, signature] = ED25519[2]
    const cases: [Uint8Array, Uint8Array, Uint8Array][] = []
    const flip = (hex: string, at: number) => {
      const b = fromHex(hex)
      b[at]! ^= 1
      return b
    }
    cases.push([flip(message, 0), fromHex(signature), fromHex(publicKey)])
    cases.push([fromHex(message + '00'), fromHex(signature), fromHex(publicKey)])
    for (const at of [0, 31, 32, 63]) cases.push([fromHex(message), flip(signature, at), fromHex(publicKey)])
    cases.push([fromHex(message), fromHex(signature), flip(publicKey, 0)])
    cases.push([fromHex(message), fromHex(signature), fromHex(ED25519[0][1])])
    for (const [m, s, k] of cases) expect(verify(m, s, k)).toBe(false)
  })

  it('matches TweetNaCl byte for byte on random keys and messages', () => {
    for (let i = 0; i < 20; i++) {
      const pair = nacl.sign.keyPair()
      const message = nacl.randomBytes(i * 13)
      const signature = sign(message, pair.secretKey)
      expect(signature).toEqual(nacl.sign.detached(message, pair.secretKey))
      expect(verify(message, signature, pair.publicKey)).toBe(true)
    }
  })
})

describe('key agreement', () => {
  // RFC 7748, section 6.1; the box precomputation of these keys is NaCl's own test value.
  const alice = fromHex('77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a')
  const alicePublic = fromHex('8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a')
  const bob = fromHex('5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb')
  const bobPublic = fromHex('de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f')
  const before = '1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389'

  it('gives the same precomputation from both sides', async () => {
    expect(toHex(getSharedSecret(alice, bobPublic))).toBe(before)
    expect(toHex(getSharedSecret(bob, alicePublic))).toBe(before)
    expect(deriveKey(fromHex(before))).toEqual(await sha256(fromHex(before)))
  })

  it('matches TweetNaCl box.before on random pairs', () => {
    for (let i = 0; i < 20; i++) {
      const a = nacl.box.keyPair()
      const b = nacl.box.keyPair()
      expect(getSharedSecret(a.secretKey, b.publicKey)).toEqual(nacl.box.before(b.publicKey, a.secretKey))
    }
  })

  it('refuses a low-order public key, whose message key anyone could compute', () => {
    expect(() => getSharedSecret(alice, new Uint8Array(32))).toThrow('weak public key')
  })
})

describe('encrypt and decrypt (secretbox)', () => {
  const key = fromHex('1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389')

  it('matches TweetNaCl secretbox and opens what it seals', () => {
    for (const length of [0, 1, 15, 16, 17, 64, 1000]) {
      const plaintext = nacl.randomBytes(length)
      const nonce = generateNonce()
      const box = encrypt(plaintext, key, nonce)
      expect(box.nonce).toBe(nonce)
      expect(box.ciphertext).toHaveLength(length + 16)
      expect(box.ciphertext).toEqual(nacl.secretbox(plaintext, nonce, key))
      expect(decrypt(box, key)).toEqual(plaintext)
    }
  })

  it('gives fresh random nonces', () => {
    expect(generateNonce()).toHaveLength(24)
    expect(generateNonce()).not.toEqual(generateNonce())
  })

  it('fails with "Decryption failed" on any alteration, a wrong key or a short ciphertext', () => {
    const box = encrypt(new TextEncoder().encode('bonjour'), key, generateNonce())
    const altered = (which: 'ciphertext' | 'nonce', at: number) => {
      const copy = { ciphertext: box.ciphertext.slice(), nonce: box.nonce.slice() }
      copy[which][at]! ^= 0x80
      return copy
    }
    const cases = [
      altered('ciphertext', 0),
      altered('ciphertext', 15),
      altered('ciphertext', 16),
      altered('ciphertext', box.ciphertext.length - 1),
      altered('nonce', 0),
      altered('nonce', 23),
      { ciphertext: box.ciphertext.slice(0, -1), nonce: box.nonce },
      { ciphertext: box.ciphertext.slice(0, 15), nonce: box.nonce },
      { ciphertext: new Uint8Array(0), nonce: box.nonce },
    ]
    for (const tampered of cases) expect(() => decrypt(tampered, key)).toThrow(/^Decryption failed$/)
    expect(() => decrypt(box, bytes(32))).toThrow(/^Decryption failed$/)
  })
})

describe('sizes are checked before libsodium sees the bytes', () => {
  const ok32 = bytes(32)
  const nonce = bytes(24)
  it.each([
    ['getSharedSecret, public key 31', () => getSharedSecret(ok32, bytes(31)), 'bad public key size'],
    ['getSharedSecret, public key 33', () => getSharedSecret(ok32, bytes(33)), 'bad public key size'],
    ['getSharedSecret, both wrong', () => getSharedSecret(bytes(31), bytes(31)), 'bad public key size'],
    ['getSharedSecret, secret key 64', () => getSharedSecret(bytes(64), ok32), 'bad secret key size'],
    ['sign, secret key 32', () => sign(bytes(3), ok32), 'bad secret key size'],
    ['sign, secret key 65', () => sign(bytes(3), bytes(65)), 'bad secret key size'],
    ['verify, signature 63', () => verify(bytes(3), bytes(63), ok32), 'bad signature size'],
    ['verify, both wrong', () => verify(bytes(3), bytes(65), bytes(31)), 'bad signature size'],
    ['verify, public key 31', () => verify(bytes(3), bytes(64), bytes(31)), 'bad public key size'],
    ['encrypt, key 16', () => encrypt(bytes(3), bytes(16), nonce), 'bad key size'],
    ['encrypt, both wrong', () => encrypt(bytes(3), bytes(16), bytes(8)), 'bad key size'],
    ['encrypt, nonce 23', () => encrypt(bytes(3), ok32, bytes(23)), 'bad nonce size'],
    ['decrypt, key 0', () => decrypt({ ciphertext: bytes(20), nonce }, bytes(0)), 'bad key size'],
    ['decrypt, nonce 25', () => decrypt({ ciphertext: bytes(20), nonce: bytes(25) }, ok32), 'bad nonce size'],
  ])('%s', (_name, call, text) => {
    expect(call).toThrow(new Error(text))
  })
})
