import { beforeAll, describe, expect, it } from 'vitest'
import { qrImageDataUrl } from './qr/image'
import { readQrCode } from './qr/reader'
import { plainPng, readerFromDisk } from './qr/testing'
import { contactInitials, readContactPayload, readManualEntry, writeContactPayload } from './payload'

const IDENTITY = 'A'.repeat(21) + '-_' + 'b'.repeat(20)
const ENCRYPTION = 'c'.repeat(42) + 'Z'

describe('the contact payload', () => {
  it('holds the two keys in order, without white space, in 117 characters, and reads back', () => {
    const text = writeContactPayload(IDENTITY, ENCRYPTION)
    expect(text).toBe(`{"identity":"${IDENTITY}","encryption":"${ENCRYPTION}"}`)
    expect(text).toHaveLength(117)
    expect(readContactPayload(text)).toEqual({
      kind: 'contact',
      contact: { identity: IDENTITY, encryption: ENCRYPTION, name: '' },
    })
  })

  it.each([
    ['a name', '{"identity":"i","encryption":"e","name":"petit chat"}', 'petit chat'],
    ['an empty name', '{"identity":"i","encryption":"e","name":""}', ''],
    ['a name that is no text', '{"identity":"i","encryption":"e","name":42}', ''],
    ['other members', '{"v":2,"identity":"i","x":[1],"encryption":"e"}', ''],
  ])('takes %s', (_, text, name) => {
    expect(readContactPayload(text)).toEqual({ kind: 'contact', contact: { identity: 'i', encryption: 'e', name } })
  })

  it.each([
    ['no encryption key', '{"identity":"i"}', 'invalid'],
    ['an empty key', '{"identity":"","encryption":"e"}', 'invalid'],
    ['a key that is no text', '{"identity":"i","encryption":7}', 'invalid'],
    ['an array', '["i","e"]', 'invalid'],
    ['null', 'null', 'invalid'],
    ['a bare string', '"i"', 'invalid'],
    ['text that is not JSON', 'vorn:abc', 'not-json'],
    ['an empty text', '', 'not-json'],
  ])('rejects %s', (_, text, kind) => {
    expect(readContactPayload(text).kind).toBe(kind)
  })

  it('does not let a crafted member reach the prototype', () => {
    const reading = readContactPayload('{"identity":"i","encryption":"e","__proto__":{"name":"x"}}')
    expect(reading).toEqual({ kind: 'contact', contact: { identity: 'i', encryption: 'e', name: '' } })
  })
})

describe('initials', () => {
  it.each([
    ['petit chat', 'PC'],
    ['un petit chat', 'UC'],
    ['chat', 'CH'],
    ['  chat  ', 'CH'],
    ['   ', '?'],
    ['', '?'],
    ['c', 'C'],
    ['élan bleu', 'ÉB'],
    ['😀😺 x', '😀X'],
  ])('%j gives %s', (name, initials) => {
    expect(contactInitials(name)).toBe(initials)
  })
})

describe('manual entry', () => {
  it.each([
    [{ name: '', identity: '', encryption: '' }, "Clé d'identité requise"],
    [{ name: 'x', identity: '  ', encryption: 'e' }, "Clé d'identité requise"],
    [{ name: 'x', identity: 'i', encryption: ' \t' }, 'Clé de chiffrement requise'],
  ])('refuses %j with %s', (fields, error) => {
    expect(readManualEntry(fields)).toEqual({ ok: false, error })
  })

  it('strips the keys and the name, and drops an empty name', () => {
    expect(readManualEntry({ name: '  Bob ', identity: ' i ', encryption: '\te\n' })).toEqual({
      ok: true,
      identity: 'i',
      encryption: 'e',
      name: 'Bob',
    })
    expect(readManualEntry({ name: '   ', identity: 'i', encryption: 'e' })).toMatchObject({ name: undefined })
  })
})

describe('the QR image', () => {
  beforeAll(readerFromDisk)

  it('is a 280 × 280 PNG that the reader turns back into the same 117 characters', async () => {
    const text = writeContactPayload(IDENTITY, ENCRYPTION)
    const url = await qrImageDataUrl(text)
    expect(url.startsWith('data:image/png;base64,')).toBe(true)
    const png = Buffer.from(url.slice(url.indexOf(',') + 1), 'base64')
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([280, 280])
    expect(await readQrCode(new Uint8Array(png))).toBe(text)
  })

  it.each([
    ['a plain picture', plainPng(280, 280)],
    ['bytes that are no image', Buffer.from('not a picture at all')],
    ['a truncated PNG', plainPng(64, 64).subarray(0, 40)],
  ])('finds nothing in %s', async (_, bytes) => {
    expect(await readQrCode(new Uint8Array(bytes))).toBeNull()
  })
})
