// What a backup carries of the page's own records (the history travels in
// the host): contacts, relay origins and the settings worth moving.

import type { Contact } from '../state'
import { AUTOMATIC_UPDATES_ITEM } from '../update/items'

/** The settings a new computer should take over; the times of this one's
 *  own checks stay behind. */
export const MOVED_SETTINGS: readonly string[] = [AUTOMATIC_UPDATES_ITEM]

export interface PageRecords {
  contacts: Contact[]
  origins: string[]
  settings: Record<string, string>
}

export interface Progress {
  done: number
  total: number
}

export function collectPageRecords(
  contacts: readonly Contact[],
  origins: readonly string[],
  storage: Pick<Storage, 'getItem'>,
): PageRecords {
  const settings: Record<string, string> = {}
  for (const name of MOVED_SETTINGS) {
    const value = storage.getItem(name)
    if (value !== null) settings[name] = value
  }
  return { contacts: contacts.map((c) => ({ ...c })), origins: [...origins], settings }
}

function isContact(value: unknown): value is Contact {
  if (value === null || typeof value !== 'object') return false
  const c = value as Record<string, unknown>
  return (
    typeof c.id === 'string' &&
    typeof c.identityPublicKey === 'string' &&
    typeof c.encryptionPublicKey === 'string' &&
    (c.name === undefined || typeof c.name === 'string') &&
    typeof c.addedAt === 'number' &&
    (c.verifiedKey === undefined || typeof c.verifiedKey === 'string') &&
    (c.keysChangedAt === undefined || typeof c.keysChangedAt === 'number')
  )
}

/** Only the members a contact has, whatever else the record holds. */
function contactOf(c: Contact): Contact {
  const out: Contact = {
    id: c.id,
    identityPublicKey: c.identityPublicKey,
    encryptionPublicKey: c.encryptionPublicKey,
    addedAt: c.addedAt,
  }
  if (c.name !== undefined) out.name = c.name
  if (c.verifiedKey !== undefined) out.verifiedKey = c.verifiedKey
  if (c.keysChangedAt !== undefined) out.keysChangedAt = c.keysChangedAt
  return out
}

/** The records of a backup, keeping only what has the right shape. */
export function readPageRecords(value: unknown): PageRecords {
  const out: PageRecords = { contacts: [], origins: [], settings: {} }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return out
  const page = value as Record<string, unknown>
  if (Array.isArray(page.contacts)) out.contacts = page.contacts.filter(isContact).map(contactOf)
  if (Array.isArray(page.origins) && page.origins.every((o) => typeof o === 'string')) out.origins = [...page.origins]
  if (page.settings !== null && typeof page.settings === 'object') {
    const settings = page.settings as Record<string, unknown>
    for (const name of MOVED_SETTINGS) {
      const v = settings[name]
      if (typeof v === 'string') out.settings[name] = v
    }
  }
  return out
}

/** The contacts after an import: those here stay as they are (a name given
 *  on the backup's side fills a missing one, and its verified mark counts
 *  while it names the key here); the backup's others join at the end, with
 *  their own id, name, date and mark. */
export function mergeContacts(current: readonly Contact[], incoming: readonly Contact[]): Contact[] {
  const merged = current.map((c) => ({ ...c }))
  for (const contact of incoming) {
    const here = merged.find((c) => c.identityPublicKey === contact.identityPublicKey)
    if (here === undefined) {
      merged.push({ ...contact })
      continue
    }
    if (here.name === undefined && contact.name !== undefined && contact.name !== '') here.name = contact.name
    if (here.verifiedKey !== here.encryptionPublicKey && contact.verifiedKey === here.encryptionPublicKey) {
      here.verifiedKey = contact.verifiedKey
    }
  }
  return merged
}

/** The share of the work done, 0 to 100. */
export function percent(progress: Progress): number {
  if (progress.total <= 0) return 0
  return Math.min(100, Math.round((progress.done / progress.total) * 100))
}

/** "12 345": French grouping, with a plain space the fonts all have. */
export function countText(count: number): string {
  return new Intl.NumberFormat('fr-FR').format(count).replace(/\u202f|\u00a0/g, ' ')
}

/** "1 message", "12 345 messages". */
export function messagesText(count: number): string {
  return `${countText(count)} message${count > 1 ? 's' : ''}`
}
