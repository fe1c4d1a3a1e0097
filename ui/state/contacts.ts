import { defineStore } from 'pinia'
import { ref } from 'vue'
import { readItem, writeItem } from './persist'

export interface Contact {
  id: string
  identityPublicKey: string
  encryptionPublicKey: string
  name?: string
  addedAt: number
}

const CONTACTS_ITEM = 'vorn_contacts'

function isContactList(value: unknown): value is Contact[] {
  return Array.isArray(value)
}

export const useContactsStore = defineStore('contacts', () => {
  const contacts = ref<Contact[]>([])
  function loadFromStorage(): void {
    const stored = readItem(CONTACTS_ITEM, isContactList)
    if (!stored.ok) {
      console.error('Failed to load contacts:', stored.error)
      return
    }
    if (stored.value !== undefined) contacts.value = stored.value
  }

  function save(): void {
    writeItem(CONTACTS_ITEM, contacts.value)
  }

  /** Adds a contact, or updates the one with this identity key. An empty or
   *  missing name keeps the name it had. */
  function addContact(identityPublicKey: string, encryptionPublicKey: string, name?: string): void {
    const existing = contacts.value.find((c) => c.identityPublicKey === identityPublicKey)
    if (existing !== undefined) {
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

  function clearAll(): void {
    contacts.value = []
    localStorage.removeItem(CONTACTS_ITEM)
  }

  // The stored list is read as the store comes into being, so no reader (a
  // poll looking up a sender, a view) and no writer ever sees the empty list
  // of a store that has not been read yet. Views may read it again later.
  loadFromStorage()

  return { contacts, addContact, removeContact, updateContact, replaceAll, loadFromStorage, clearAll }
})

export type ContactsStore = ReturnType<typeof useContactsStore>
