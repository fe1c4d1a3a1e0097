import { describe, expect, it } from 'vitest'
import {
  generateKeyPair,
  generateNonce,
  initCrypto,
  isCryptoReady,
  publicKeyFromBase64,
  publicKeyToBase64,
  uint8ArrayFromBase64Url,
  uint8ArrayFromNumber,
  uint8ArrayToBase64Url,
  utf8Decode,
  utf8Encode,
} from './index'
import { b64u, fromHex, toHex } from './nacl-reference'

const ascii = (text: string) => new TextEncoder().encode(text)

describe('base64url', () => {
  // RFC 4648, section 10, in the URL-safe alphabet without padding.
  it.each([
    ['', ''],
    ['f', 'Zg'],
    ['fo', 'Zm8'],
    ['foo', 'Zm9v'],
    ['foob', 'Zm9vYg'],
    ['fooba', 'Zm9vYmE'],
    ['foobar', 'Zm9vYmFy'],
  ])('RFC 4648 vector %j <-> %j', (plain, text) => {
    expect(uint8ArrayToBase64Url(ascii(plain))).toBe(text)
    expect(uint8ArrayFromBase64Url(text)).toEqual(ascii(plain))
  })

  it('uses the URL-safe alphabet and no padding', () => {
    expect(uint8ArrayToBase64Url(new Uint8Array(32))).toBe('A'.repeat(43))
    expect(uint8ArrayToBase64Url(fromHex('fbff'))).toBe('-_8')
    expect(uint8ArrayToBase64Url(new Uint8Array(64).fill(0xff))).toHaveLength(86)
    expect(uint8ArrayToBase64Url(new Uint8Array(24))).toHaveLength(32)
  })

  it.each([
    ['-_8', 'fbff'],
    ['-_8=', 'fbff'],
    ['+/8=', 'fbff'],
    ['+/8', 'fbff'],
    ['QQ', '41'],
    ['QQ=', '41'],
    ['QQ==', '41'],
    ['QR', '41'], // leftover bits are discarded whatever their value
    ['QR==', '41'],
    ['Zm9=', '666f'],
    ['', ''],
    [' Zm9vYmE', '666f6f6261'], // white space that leaves the padding count right
    ['Zm9v\tYmE', '666f6f6261'],
  ])('decodes %j to %s', (text, hex) => {
    expect(toHex(uint8ArrayFromBase64Url(text))).toBe(hex)
  })

  it.each([
    ['one letter', 'A'],
    ['five letters', 'AAAAA'],
    ['bad character', 'Zm9v*'],
    ['dot', 'Zm.v'],
    ['inner padding', 'Zg==Zg'],
    ['three padding characters', 'QQ==='],
    ['only padding', '===='],
    ['non-ASCII letter', 'Zm9é'],
    ['white space that shifts the padding', 'Zm9 v'],
    ['trailing line break', 'Zm9vYmFy\n'],
    ['one letter among white space', 'A   '],
    ['five letters among white space', 'AAA AA  '],
  ])('refuses malformed text: %s', (_name, text) => {
    expect(() => uint8ArrayFromBase64Url(text)).toThrow(Error)
  })

  it('round-trips every length and agrees with btoa on random bytes', () => {
    for (let n = 0; n < 100; n++) {
      const bytes = Uint8Array.from({ length: n }, () => Math.floor(Math.random() * 256))
      const text = uint8ArrayToBase64Url(bytes)
      expect(text).toBe(b64u(bytes))
      expect(text).toHaveLength(Math.ceil((4 * n) / 3))
      expect(uint8ArrayFromBase64Url(text)).toEqual(bytes)
    }
  })

  it('public key names are the same conversions and test no length', () => {
    const short = new Uint8Array([1, 2, 3])
    expect(publicKeyToBase64(short)).toBe('AQID')
    expect(publicKeyFromBase64('AQID')).toEqual(short)
    expect(() => publicKeyFromBase64('A')).toThrow(Error)
  })
})

describe('uint8ArrayFromNumber', () => {
  it.each([
    [1, undefined, '0000000000000001'],
    [256, 2, '0100'],
    [2 ** 16, 2, '0000'],
    [2 ** 40, 8, '0000010000000000'],
    [0, 8, '0000000000000000'],
    [2 ** 53 - 1, 8, '001fffffffffffff'],
    [1_700_000_000_000, 8, '0000018bcfe56800'],
    [-1, 4, 'ffffffff'],
    [-256, 2, 'ff00'],
    [5, 0, ''],
  ])('%d in %s bytes is %s', (value, width, hex) => {
    expect(toHex(uint8ArrayFromNumber(value, width))).toBe(hex)
  })

  it.each([Number.NaN, Number.POSITIVE_INFINITY, 1.5])('refuses %d instead of signing a wrong time', (value) => {
    expect(() => uint8ArrayFromNumber(value)).toThrow(Error)
  })
})

describe('UTF-8', () => {
  it.each([
    ['efbbbf41', 'A'],
    ['c328', '\uFFFD('],
    ['', ''],
    ['f09f9880', '😀'],
    ['ff', '\uFFFD'],
    ['eda080', '\uFFFD\uFFFD\uFFFD'], // an encoded surrogate is malformed
    ['41efbbbf', 'A\uFEFF'], // only a leading mark is dropped
  ])('decodes %s with replacement', (hex, text) => {
    expect(utf8Decode(fromHex(hex))).toBe(text)
  })

  it.each([
    ['é', 'c3a9'],
    ['\uD800', 'efbfbd'],
    ['a\uDC00b', '61efbfbd62'],
    ['😀', 'f09f9880'],
    ['e\u0301', '65cc81'], // no normalisation
    ['\uFEFF', 'efbbbf'], // a mark in the text is kept, none is added
  ])('encodes %j as %s', (text, hex) => {
    expect(toHex(utf8Encode(text))).toBe(hex)
  })
})

describe('before libsodium has started', () => {
  it('encodings work and primitives refuse with a clear error, then work after initCrypto', async () => {
    expect(isCryptoReady()).toBe(false)
    expect(uint8ArrayToBase64Url(new Uint8Array([1]))).toBe('AQ')
    expect(() => generateNonce()).toThrow('Crypto not initialized')
    expect(() => generateKeyPair()).toThrow('Crypto not initialized')
    const first = initCrypto()
    expect(initCrypto()).toBe(first)
    await first
    expect(isCryptoReady()).toBe(true)
    expect(generateNonce()).toHaveLength(24)
  })
})
