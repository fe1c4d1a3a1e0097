// Labels the views derive from stored values: times, avatar letters, names.

import type { Contact } from '../state'

const DAY_MS = 1000 * 60 * 60 * 24

/** The label of a conversation's last message, by whole 24-hour periods
 *  elapsed (not calendar days); a time in the future counts as this week. */
export function conversationTime(lastMessageAt: number, now: number, locale?: string): string {
  const days = Math.floor((now - lastMessageAt) / DAY_MS)
  const date = new Date(lastMessageAt)
  if (days === 0) return timeOfDay(lastMessageAt, locale)
  if (days === 1) return 'Hier'
  if (days < 7) return new Intl.DateTimeFormat(locale, { weekday: 'short' }).format(date)
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short' }).format(date)
}

/** Hour and minute, two digits each, in the user's locale; never a date. */
export function timeOfDay(timestamp: number, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(timestamp))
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
  return contacts instanceof Map ? contacts.get(peerPublicKey) : (contacts as readonly Contact[]).find((c) => c.identityPublicKey === peerPublicKey)
}

/** Contacts by identity key: for naming many peers at once, where a search
 *  of the list for each would grow with the square of their number. */
export type ContactIndex = ReadonlyMap<string, Contact>

export function contactIndex(contacts: readonly Contact[]): ContactIndex {
  return new Map(contacts.map((c) => [c.identityPublicKey, c]))
}

/** A peer's name as the user saved it, or `fallback` when there is none. */
export function peerName(contacts: readonly Contact[] | ContactIndex, peerPublicKey: string, fallback: string): string {
  const name = contactFor(contacts, peerPublicKey)?.name
  return name === undefined || name === '' ? fallback : name
}
