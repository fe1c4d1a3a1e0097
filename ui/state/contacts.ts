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
  // Whether the stored list has been read in this run. A change made before
  // that would rewrite the item with only what is in memory and lose the rest.
  let loaded = false

  function loadFromStorage(): void {
    loaded = true
    let stored: Contact[] | undefined
    try {
      stored = readItem(CONTACTS_ITEM, isContactList)
    } catch (error) {
      console.error('Failed to load contacts:', error)
      return
    }
    if (stored !== undefined) contacts.value = stored
  }

  function ensureLoaded(): void {
    if (!loaded) loadFromStorage()
  }

  function save(): void {
    writeItem(CONTACTS_ITEM, contacts.value)
  }

  /** Adds a contact, or updates the one with this identity key. An empty or
   *  missing name keeps the name it had. */
  function addContact(identityPublicKey: string, encryptionPublicKey: string, name?: string): void {
    ensureLoaded()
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
    ensureLoaded()
    contacts.value = contacts.value.filter((c) => c.id !== id)
    save()
  }

  /** Renames a contact; an empty name removes it. Unknown ids change nothing. */
  function updateContact(id: string, name: string): void {
    ensureLoaded()
    const contact = contacts.value.find((c) => c.id === id)
    if (contact === undefined) return
    if (name !== '') contact.name = name
    else delete contact.name
    save()
  }

  function clearAll(): void {
    loaded = true
    contacts.value = []
    localStorage.removeItem(CONTACTS_ITEM)
  }

  return { contacts, addContact, removeContact, updateContact, loadFromStorage, clearAll }
})

export type ContactsStore = ReturnType<typeof useContactsStore>
