// Labels the views derive from stored values: times, avatar letters, names.

import type { Contact } from '../state'

const DAY_MS = 1000 * 60 * 60 * 24

/** The interface is French whatever the desktop's locale: the C locale
 *  would otherwise write "02:30 AM". */
export const LOCALE = 'fr-FR'

const timeFormat = new Intl.DateTimeFormat(LOCALE, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
const weekdayFormat = new Intl.DateTimeFormat(LOCALE, { weekday: 'short' })
const dayMonthFormat = new Intl.DateTimeFormat(LOCALE, { day: 'numeric', month: 'short' })
const longDayFormat = new Intl.DateTimeFormat(LOCALE, { weekday: 'long', day: 'numeric', month: 'long' })
const longDayYearFormat = new Intl.DateTimeFormat(LOCALE, {
  weekday: 'long',
  day: 'numeric',
  month: 'long',
  year: 'numeric',
})

/** The label of a conversation's last message, by whole 24-hour periods
 *  elapsed (not calendar days); a time in the future counts as this week. */
export function conversationTime(lastMessageAt: number, now: number): string {
  const days = Math.floor((now - lastMessageAt) / DAY_MS)
  const date = new Date(lastMessageAt)
  if (days === 0) return timeOfDay(lastMessageAt)
  if (days === 1) return 'Hier'
  if (days < 7) return weekdayFormat.format(date)
  return dayMonthFormat.format(date)
}

/** Hour and minute on the 24-hour clock, "14:30"; never a date. */
export function timeOfDay(timestamp: number): string {
  return timeFormat.format(new Date(timestamp))
}

function startOfDay(timestamp: number): number {
  const date = new Date(timestamp)
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime()
}

/** Whether two times fall on different calendar days, in local time; the
 *  first message of a list always opens a day. */
export function startsDay(previous: number | undefined, timestamp: number): boolean {
  return previous === undefined || startOfDay(previous) !== startOfDay(timestamp)
}

/** The separator above a day's first message: "Aujourd'hui", "Hier",
 *  "lundi 14 décembre", with the year when it is not the current one. */
export function dayLabel(timestamp: number, now: number): string {
  // Rounded: a day across a daylight-saving change lasts 23 or 25 hours.
  const days = Math.round((startOfDay(now) - startOfDay(timestamp)) / DAY_MS)
  if (days === 0) return "Aujourd'hui"
  if (days === 1) return 'Hier'
  const sameYear = new Date(timestamp).getFullYear() === new Date(now).getFullYear()
  return (sameYear ? longDayFormat : longDayYearFormat).format(new Date(timestamp))
}

/** Beyond this, the time a message arrived is worth telling beside the
 *  time it was sent. */
const ARRIVAL_GAP_MS = 60 * 1000

/** What a received message's hover text says of its arrival, when it came
 *  more than a minute from the time it was sent (either way: a sender's
 *  clock may be ahead): "Reçu à 14:32", with the day when that is not the
 *  day it was sent ("Reçu le mardi 15 décembre à 09:10", and the year when
 *  it is not the current one). '' when there is nothing to tell. */
export function arrivalNote(sentAt: number, receivedAt: number | undefined, now: number): string {
  if (receivedAt === undefined || Math.abs(receivedAt - sentAt) <= ARRIVAL_GAP_MS) return ''
  const time = timeOfDay(receivedAt)
  if (!startsDay(sentAt, receivedAt)) return `Reçu à ${time}`
  const sameYear = new Date(receivedAt).getFullYear() === new Date(now).getFullYear()
  return `Reçu le ${(sameYear ? longDayFormat : longDayYearFormat).format(new Date(receivedAt))} à ${time}`
}

/** The first character of `text`, upper-cased, or `fallback` when empty.
 *  A character, not a UTF-16 unit: an emoji stays whole. */
export function initial(text: string | undefined, fallback = '?'): string {
  const first = text === undefined ? undefined : [...text][0]
  return first === undefined ? fallback : first.toUpperCase()
}

/** The first two characters of an identity public key, upper-cased. */
export function identityInitials(identityPublicKey: string): string {
  return identityPublicKey.slice(0, 2).toUpperCase()
}

/** The start of a key, for a list row. */
export function keyExcerpt(key: string): string {
  return `${key.slice(0, 24)}...`
}

export function contactFor(contacts: readonly Contact[] | ContactIndex, peerPublicKey: string): Contact | undefined {
  return Array.isArray(contacts)
    ? (contacts as readonly Contact[]).find((c) => c.identityPublicKey === peerPublicKey)
    : (contacts as ContactIndex).get(peerPublicKey)
}

/** Contacts by identity key: for naming many peers at once, where a search
 *  of the list for each would grow with the square of their number. */
export interface ContactIndex {
  get(identityPublicKey: string): Contact | undefined
}

/** `entry` gives what a lookup returns for a contact found. */
export function contactIndex(contacts: readonly Contact[], entry: (contact: Contact) => Contact = (c) => c): ContactIndex {
  const byKey = new Map(contacts.map((c) => [c.identityPublicKey, c]))
  return {
    get(identityPublicKey) {
      const contact = byKey.get(identityPublicKey)
      return contact === undefined ? undefined : entry(contact)
    },
  }
}

/** What a peer who is not (or no longer) a contact is called. */
export const UNKNOWN_PEER = 'Inconnu'

/** A peer's name as the user saved it, or `fallback` when there is none. */
export function peerName(contacts: readonly Contact[] | ContactIndex, peerPublicKey: string, fallback = UNKNOWN_PEER): string {
  const name = contactFor(contacts, peerPublicKey)?.name
  return name === undefined || name === '' ? fallback : name
}
