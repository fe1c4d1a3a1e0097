import { describe, expect, it } from 'vitest'
import { contactIndex, conversationTime, identityInitials, initial, keyExcerpt, peerName, timeOfDay } from './format'

const HOUR = 60 * 60 * 1000
// A Wednesday, 00:30 local time: 23 hours back is the previous calendar day.
const NOW = new Date(2026, 2, 11, 0, 30).getTime()
const fr = (options: Intl.DateTimeFormatOptions, at: number) => new Intl.DateTimeFormat('fr-FR', options).format(new Date(at))

describe('the time label of a conversation', () => {
  it.each([
    ['just now', 0, () => timeOfDay(NOW, 'fr-FR')],
    ['23 h ago, on the previous calendar day', 23 * HOUR, () => '01:30'],
    ['25 h ago', 25 * HOUR, () => 'Hier'],
    ['47 h ago', 47 * HOUR, () => 'Hier'],
    ['6 days ago', 6 * 24 * HOUR, () => fr({ weekday: 'short' }, NOW - 6 * 24 * HOUR)],
    ['7 days ago', 7 * 24 * HOUR, () => fr({ day: 'numeric', month: 'short' }, NOW - 7 * 24 * HOUR)],
    ['in the future (clock set back)', -3 * HOUR, () => fr({ weekday: 'short' }, NOW + 3 * HOUR)],
  ])('%s', (_name, ago, expected) => {
    expect(conversationTime(NOW - ago, NOW, 'fr-FR')).toBe(expected())
  })

  it('tells a weekday from a date', () => {
    expect(conversationTime(NOW - 6 * 24 * HOUR, NOW, 'fr-FR')).toBe('jeu.')
    expect(conversationTime(NOW - 7 * 24 * HOUR, NOW, 'fr-FR')).toBe('4 mars')
  })
})

describe('avatar letters and names', () => {
  it.each([
    ['alice', 'A'],
    ['élodie', 'É'],
    ['', '?'],
    [undefined, '?'],
    ['   ', ' '],
    ['🦊 fox', '🦊'],
  ])('initial(%j) is %j', (text, letter) => {
    expect(initial(text)).toBe(letter)
  })

  it('takes two upper-cased characters of an identity key, and cuts keys for rows', () => {
    expect(identityInitials('ab-cdef')).toBe('AB')
    expect(keyExcerpt('x'.repeat(43))).toBe(`${'x'.repeat(24)}...`)
  })

  it('names a peer by contact name, or the fallback when unknown or unnamed', () => {
    const contacts = [
      { id: '1', identityPublicKey: 'k1', encryptionPublicKey: 'e', name: 'Bob', addedAt: 0 },
      { id: '2', identityPublicKey: 'k2', encryptionPublicKey: 'e', addedAt: 0 },
    ]
    expect(['k1', 'k2', 'k3'].map((key) => peerName(contacts, key, 'Unknown'))).toEqual(['Bob', 'Unknown', 'Unknown'])
    const index = contactIndex(contacts)
    expect(['k1', 'k2', 'k3'].map((key) => peerName(index, key, 'Unknown'))).toEqual(['Bob', 'Unknown', 'Unknown'])
  })
})
