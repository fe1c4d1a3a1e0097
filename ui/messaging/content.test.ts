import { beforeAll, describe, expect, it } from 'vitest'
import { initCrypto, utf8Encode } from '../crypto'
import { CONTENT_MARK, decodeContent, encodeReceipt, MAX_RECEIPT_IDS } from './content'

const ID1 = '0f8fad5b-d9cb-469f-a165-70867728950e'
const ID2 = '7c9e6679-7425-40de-944b-e07fc1f90ae7'

function marked(text: string): Uint8Array {
  return new Uint8Array([CONTENT_MARK, ...utf8Encode(text)])
}

beforeAll(initCrypto)

describe('receipts', () => {
  it('round-trip, each id once', () => {
    const bytes = encodeReceipt([ID1, ID2])
    expect(bytes[0]).toBe(0xff)
    expect(decodeContent(bytes)).toEqual({ kind: 'receipt', ids: [ID1, ID2] })
    expect(decodeContent(marked(`{"kind":"receipt","ids":["${ID1}","${ID1}"]}`))).toEqual({ kind: 'receipt', ids: [ID1] })
  })

  it('are made only of message ids', () => {
    expect(() => encodeReceipt([])).toThrow('Invalid receipt')
    expect(() => encodeReceipt(['not an id'])).toThrow('Invalid receipt')
    expect(() => encodeReceipt(Array<string>(MAX_RECEIPT_IDS + 1).fill(ID1))).toThrow('Invalid receipt')
  })

  it.each([
    ['no JSON', marked('receipt')],
    ['JSON that is not an object', marked('["receipt"]')],
    ['no kind', marked(`{"ids":["${ID1}"]}`)],
    ['an empty kind', marked('{"kind":""}')],
    ['no ids', marked('{"kind":"receipt"}')],
    ['no id at all', marked('{"kind":"receipt","ids":[]}')],
    ['an id that is not a UUID', marked('{"kind":"receipt","ids":["x"]}')],
    ['an id that is a number', marked('{"kind":"receipt","ids":[1]}')],
    ['an upper-case id', marked(`{"kind":"receipt","ids":["${ID1.toUpperCase()}"]}`)],
    ['another member', marked(`{"kind":"receipt","ids":["${ID1}"],"more":1}`)],
    ['too many ids', marked(JSON.stringify({ kind: 'receipt', ids: Array<string>(MAX_RECEIPT_IDS + 1).fill(ID1) }))],
    ['bytes that are not UTF-8', new Uint8Array([CONTENT_MARK, 0x7b, 0xff, 0x7d])],
    ['nothing after the mark', new Uint8Array([CONTENT_MARK])],
    ['a huge body', marked(`{"kind":"receipt","ids":["${ID1}"],"pad":"${'x'.repeat(70_000)}"}`)],
    ['a deep body', marked('['.repeat(100_000))],
  ])('with %s are refused, never read as text', (_name, bytes) => {
    expect(() => decodeContent(bytes)).toThrow('Invalid content')
  })
})

describe('texts', () => {
  it.each([
    ['a receipt written out', `{"kind":"receipt","ids":["${ID1}"]}`],
    ['the mark as a character', `\u00ff{"kind":"receipt","ids":["${ID1}"]}`],
    ['the replacement character first', `\ufffd{"kind":"receipt","ids":["${ID1}"]}`],
    ['U+FFFF first', `\uffff{"kind":"receipt","ids":["${ID1}"]}`],
    ['an empty text', ''],
  ])('are texts whatever they look like: %s', (_name, text) => {
    // Whatever a user types is UTF-8, and UTF-8 never holds the byte 0xFF.
    const bytes = utf8Encode(text)
    expect(bytes.includes(CONTENT_MARK)).toBe(false)
    expect(decodeContent(bytes)).toEqual({ kind: 'text', text })
  })
})

describe('later kinds', () => {
  it('are told apart by their kind, without being shown', () => {
    expect(decodeContent(marked('{"kind":"reaction","to":"x","emoji":"👍"}'))).toEqual({ kind: 'unknown', name: 'reaction' })
  })
})
