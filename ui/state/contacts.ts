import { defineStore } from 'pinia'
import { computed, reactive, ref, toRaw } from 'vue'
import { contactIndex, type ContactIndex } from '../kit/format'
import { invoke, isInHost } from '../host'
import { readItem, writeItem } from './persist'

export interface Contact {
  id: string
  identityPublicKey: string
  encryptionPublicKey: string
  name?: string
  addedAt: number
  /** The encryption key the user checked with the safety number; the mark
   *  holds only while it is still the contact's key. */
  verifiedKey?: string
  /** When the contact was added again with other keys than the stored ones. */
  keysChangedAt?: number
}

/** Whether the user checked this contact's current keys. */
export function isVerified(contact: Contact): boolean {
  return contact.verifiedKey !== undefined && contact.verifiedKey === contact.encryptionPublicKey
}

const CONTACTS_ITEM = 'vorn_contacts'

function isContactList(value: unknown): value is Contact[] {
  return Array.isArray(value)
}

/** The identity keys the host is told are contacts: sorted, each once. */
export function contactKeys(list: readonly Contact[]): string[] {
  return [...new Set(list.map((c) => c.identityPublicKey))].sort()
}

export const useContactsStore = defineStore('contacts', () => {
  const contacts = ref<Contact[]>([])
  /** Contacts by identity key, for naming the peers of long lists. Built from
   *  the plain list: read through the reactive one, each of thousands of
   *  contacts would become a dependency of whatever names one peer. A lookup
   *  gives the reactive contact, so a rename still reaches every name shown;
   *  the index follows the list being replaced, grown or shrunk. */
  const byIdentity = computed<ContactIndex>(() => {
    void contacts.value.length
    return contactIndex(toRaw(contacts.value), (contact) => reactive(contact) as Contact)
  })
  // What the host was last told, so a rename costs no call.
  let told: string | undefined
  // The lists go one after the other: the host runs calls on several
  // threads, and an older list applied last would make a contact a stranger.
  let telling: Promise<void> = Promise.resolve()
  let inFlight = 0

  /** The host keeps strangers' envelopes within bounds of their own, and
   *  hands the page only what contacts sent; it must know who they are. */
  function tellHost(): void {
    if (!isInHost()) return
    const peers = contactKeys(contacts.value)
    const text = peers.join('\n')
    if (text === told) return
    told = text
    const send = (): Promise<void> => {
      inFlight++
      return invoke('history:contacts', { peers })
        .then(
          () => undefined,
          (error: unknown) => {
            told = undefined
            console.error('Failed to tell the host the contacts:', error)
          },
        )
        .finally(() => inFlight--)
    }
    telling = inFlight === 0 ? send() : telling.then(send)
  }

  /** Resolves once the host knows the contacts as they are now. */
  function hostKnows(): Promise<void> {
    return telling
  }

  function loadFromStorage(): void {
    let stored: Contact[] | undefined
    try {
      stored = readItem(CONTACTS_ITEM, isContactList)
    } catch (error) {
      console.error('Failed to load contacts:', error)
      return
    }
    if (stored !== undefined) contacts.value = stored
    tellHost()
  }

  function save(): void {
    writeItem(CONTACTS_ITEM, contacts.value)
    tellHost()
  }

  /** Adds a contact, or updates the one with this identity key. An empty or
   *  missing name keeps the name it had. */
  function addContact(identityPublicKey: string, encryptionPublicKey: string, name?: string): void {
    const existing = contacts.value.find((c) => c.identityPublicKey === identityPublicKey)
    if (existing !== undefined) {
      if (existing.encryptionPublicKey !== encryptionPublicKey) {
        // Other keys for the same person: whatever was checked is void.
        existing.keysChangedAt = Date.now()
        delete existing.verifiedKey
      }
      existing.encryptionPublicKey = encryptionPublicKey
      if (name !== undefined && name !== '') existing.name = name
    } else {
      const id = crypto.randomUUID()
      const addedAt = Date.now()
      // Member order is the stored order; an absent name has no member at all.
      contacts.value.push(
        name !== undefined && name !== ''
          ? { id, identityPublicKey, encryptionPublicKey, name, addedAt }
          : { id, identityPublicKey, encryptionPublicKey, addedAt },
      )
    }
    save()
  }

  function removeContact(id: string): void {
    contacts.value = contacts.value.filter((c) => c.id !== id)
    save()
  }

  /** Renames a contact; an empty name removes it. Unknown ids change nothing. */
  function updateContact(id: string, name: string): void {
    const contact = contacts.value.find((c) => c.id === id)
    if (contact === undefined) return
    if (name !== '') contact.name = name
    else delete contact.name
    save()
  }

  /** Replaces the list in one write (a restored backup's merge). */
  function replaceAll(list: Contact[]): void {
    contacts.value = list
    save()
  }

  /** Marks the contact verified for `encryptionPublicKey`, which must still
   *  be its key; false when it is not (or the contact is gone). */
  function markVerified(identityPublicKey: string, encryptionPublicKey: string): boolean {
    const contact = contacts.value.find((c) => c.identityPublicKey === identityPublicKey)
    if (contact === undefined || contact.encryptionPublicKey !== encryptionPublicKey) return false
    contact.verifiedKey = encryptionPublicKey
    delete contact.keysChangedAt
    save()
    return true
  }

  function clearAll(): void {
    contacts.value = []
    localStorage.removeItem(CONTACTS_ITEM)
    tellHost()
  }

  // The stored list is read as the store comes into being, so no reader (a
  // poll looking up a sender, a view) and no writer ever sees the empty list
  // of a store that has not been read yet. Views may read it again later.
  loadFromStorage()

  return {
    contacts,
    byIdentity,
    addContact,
    removeContact,
    updateContact,
    markVerified,
    replaceAll,
    hostKnows,
    loadFromStorage,
    clearAll,
  }
})

export type ContactsStore = ReturnType<typeof useContactsStore>
