import { describe, expect, it, vi } from 'vitest'
import {
  arrivalNote,
  contactIndex,
  conversationTime,
  dayLabel,
  identityInitials,
  initial,
  keyExcerpt,
  peerName,
  startsDay,
  timeOfDay,
} from './format'

const HOUR = 60 * 60 * 1000
// A Wednesday, 00:30 local time: 23 hours back is the previous calendar day.
const NOW = new Date(2026, 2, 11, 0, 30).getTime()
const fr = (options: Intl.DateTimeFormatOptions, at: number) => new Intl.DateTimeFormat('fr-FR', options).format(new Date(at))

describe('the time label of a conversation', () => {
  it.each([
    ['just now', 0, () => '00:30'],
    ['23 h ago, on the previous calendar day', 23 * HOUR, () => '01:30'],
    ['25 h ago', 25 * HOUR, () => 'Hier'],
    ['47 h ago', 47 * HOUR, () => 'Hier'],
    ['6 days ago', 6 * 24 * HOUR, () => fr({ weekday: 'short' }, NOW - 6 * 24 * HOUR)],
    ['7 days ago', 7 * 24 * HOUR, () => fr({ day: 'numeric', month: 'short' }, NOW - 7 * 24 * HOUR)],
    ['in the future (clock set back)', -3 * HOUR, () => fr({ weekday: 'short' }, NOW + 3 * HOUR)],
  ])('%s', (_name, ago, expected) => {
    expect(conversationTime(NOW - ago, NOW)).toBe(expected())
  })

  it('tells a weekday from a date', () => {
    expect(conversationTime(NOW - 6 * 24 * HOUR, NOW)).toBe('jeu.')
    expect(conversationTime(NOW - 7 * 24 * HOUR, NOW)).toBe('4 mars')
  })
})

const at = (year: number, month: number, day: number, hour = 12, minute = 0) =>
  new Date(year, month - 1, day, hour, minute).getTime()

describe('times and day separators in a chat', () => {
  it.each([
    ['midnight', at(2026, 12, 14, 0, 0), '00:00'],
    ['one minute before midnight', at(2026, 12, 14, 23, 59), '23:59'],
    ['the small hours', at(2026, 12, 14, 2, 30), '02:30'],
    ['the afternoon', at(2026, 12, 14, 14, 30), '14:30'],
  ])('writes %s on the 24-hour clock', (_name, time, text) => {
    expect(timeOfDay(time)).toBe(text)
  })

  it.each([
    ['the same day', at(2026, 12, 14, 0, 0), at(2026, 12, 14, 23, 59), "Aujourd'hui"],
    ['one minute before midnight, seen just after it', at(2026, 12, 13, 23, 59), at(2026, 12, 14, 0, 1), 'Hier'],
    ['two calendar days back, under 48 h', at(2026, 12, 12, 23, 0), at(2026, 12, 14, 1, 0), 'samedi 12 décembre'],
    ['the day before, across the new year', at(2026, 12, 31, 22, 0), at(2027, 1, 1, 9, 0), 'Hier'],
    ['an earlier year', at(2026, 12, 30, 9, 0), at(2027, 1, 1, 9, 0), 'mercredi 30 décembre 2026'],
    ['a day in spring, across the clock change', at(2026, 3, 28, 12, 0), at(2026, 3, 30, 12, 0), 'samedi 28 mars'],
    ['a Monday', at(2026, 12, 14, 8, 0), at(2026, 12, 20, 8, 0), 'lundi 14 décembre'],
  ])('labels %s', (_name, time, now, label) => {
    expect(dayLabel(time, now)).toBe(label)
  })

  it('opens a day at the first message and at each change of calendar day', () => {
    expect(startsDay(undefined, at(2026, 12, 14))).toBe(true)
    expect(startsDay(at(2026, 12, 14, 0, 0), at(2026, 12, 14, 23, 59))).toBe(false)
    expect(startsDay(at(2026, 12, 13, 23, 59), at(2026, 12, 14, 0, 0))).toBe(true)
    expect(startsDay(at(2026, 12, 31, 23, 59), at(2027, 1, 1, 0, 0))).toBe(true)
  })

  it.each([
    ['no arrival kept (filed by an earlier version)', at(2026, 12, 14, 9, 0), undefined, ''],
    ['a minute later, to the millisecond', at(2026, 12, 14, 9, 0), at(2026, 12, 14, 9, 1), ''],
    ['a minute and a second later', at(2026, 12, 14, 9, 0), at(2026, 12, 14, 9, 1) + 1000, 'Reçu à 09:01'],
    ['hours later, the same day', at(2026, 12, 14, 11, 5), at(2026, 12, 14, 14, 32), 'Reçu à 14:32'],
    ["a sender's clock two minutes ahead", at(2026, 12, 14, 14, 34), at(2026, 12, 14, 14, 32), 'Reçu à 14:32'],
    ['sent before midnight, in after it', at(2026, 12, 14, 23, 59), at(2026, 12, 15, 0, 3), 'Reçu le mardi 15 décembre 2026 à 00:03'],
    ['across the new year', at(2026, 12, 31, 23, 0), at(2027, 1, 1, 9, 10), 'Reçu le vendredi 1 janvier à 09:10'],
    ['in an earlier year', at(2025, 12, 31, 23, 0), at(2026, 1, 2, 8, 0), 'Reçu le vendredi 2 janvier 2026 à 08:00'],
  ])('tells the arrival of a message: %s', (_name, sentAt, receivedAt, note) => {
    const now = at(2027, 1, 1, 12, 0)
    expect(arrivalNote(sentAt, receivedAt, now)).toBe(note)
  })

  it('writes French under a desktop locale that is not (the C locale reads as en-US)', async () => {
    const Native = Intl.DateTimeFormat
    // Every formatter made without a locale gets the C locale's en-US.
    const stub = function (locales?: string | string[], options?: Intl.DateTimeFormatOptions) {
      return new Native(locales ?? 'en-US', options)
    } as unknown as typeof Intl.DateTimeFormat
    vi.stubGlobal('Intl', { ...Intl, DateTimeFormat: stub })
    vi.resetModules()
    try {
      const fresh = await import('./format')
      expect(new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' }).format(at(2026, 1, 1, 2, 30))).toBe(
        '02:30 AM',
      )
      expect(fresh.timeOfDay(at(2026, 1, 1, 2, 30))).toBe('02:30')
      expect(fresh.dayLabel(at(2026, 12, 14), at(2026, 12, 20))).toBe('lundi 14 décembre')
      expect(fresh.conversationTime(NOW - 6 * 24 * HOUR, NOW)).toBe('jeu.')
      expect(fresh.arrivalNote(at(2026, 12, 13, 23, 0), at(2026, 12, 14, 2, 30), at(2026, 12, 20))).toBe(
        'Reçu le lundi 14 décembre à 02:30',
      )
    } finally {
      vi.unstubAllGlobals()
    }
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
