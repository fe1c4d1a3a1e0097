// When a received message makes a desktop notification, and what it says.

import type { Contact, Conversation } from '../state'
import type { NotificationPreferences } from './preferences'

export interface Notice {
  peer: string
  title: string
  body: string
}

export interface NoticeContext {
  contacts: readonly Contact[]
  ownPublicKey: string
  /** The chat shown now ('' for another view). */
  activePeer: string
  focused: boolean
  preferences: NotificationPreferences
}

export interface ReceivedMessage {
  content: string
  from: string
  sent: boolean
}

export function contactName(contact: Contact): string {
  const name = contact.name?.trim() ?? ''
  return name === '' ? 'Contact sans nom' : name
}

/** The notice for a message a poll filed, or null when none is due: none
 *  when they are off, for our own messages, for someone who is not a
 *  contact, or for the chat the user is looking at. */
export function noticeFor(peer: string, message: ReceivedMessage, context: NoticeContext): Notice | null {
  if (!context.preferences.enabled || message.sent) return null
  if (message.from !== peer || peer === context.ownPublicKey) return null
  if (context.focused && context.activePeer === peer) return null
  const contact = context.contacts.find((c) => c.identityPublicKey === peer)
  if (contact === undefined) return null
  const name = contactName(contact)
  return context.preferences.showText
    ? { peer, title: name, body: message.content }
    : { peer, title: `Nouveau message de ${name}`, body: '' }
}

export function unreadTotal(conversations: readonly Conversation[]): number {
  return conversations.reduce((total, c) => total + (c.unread > 0 ? c.unread : 0), 0)
}

/** "Vorn (3)", or "Vorn" with nothing unread. */
export function pageTitle(total: number): string {
  return total > 0 ? `Vorn (${total})` : 'Vorn'
}
