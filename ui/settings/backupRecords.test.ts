import { describe, expect, it } from 'vitest'
import type { Contact } from '../state'
import { collectPageRecords, mergeContacts, messagesText, percent, readPageRecords } from './backupRecords'
import { AUTOMATIC_UPDATES_ITEM, LAST_CHECK_ITEM } from '../update/desktopUpdater'

const bob: Contact = { id: 'b', identityPublicKey: 'BOB', encryptionPublicKey: 'bob-enc', name: 'Bob', addedAt: 1 }
const carol: Contact = { id: 'c', identityPublicKey: 'CAROL', encryptionPublicKey: 'carol-enc', addedAt: 2 }

describe('the page records of a backup', () => {
  it('carries contacts, origins and the settings worth moving, not this computer’s check times', () => {
    const storage = new Map([
      [AUTOMATIC_UPDATES_ITEM, 'true'],
      [LAST_CHECK_ITEM, '123'],
    ])
    const records = collectPageRecords([bob], ['a:1'], { getItem: (name) => storage.get(name) ?? null })
    expect(records).toEqual({ contacts: [bob], origins: ['a:1'], settings: { [AUTOMATIC_UPDATES_ITEM]: 'true' } })
    expect(readPageRecords(JSON.parse(JSON.stringify(records)))).toEqual(records)
  })

  it.each([
    ['null', null],
    ['an array', []],
    ['wrong shapes', { contacts: [{ id: 1 }, 'x'], origins: ['a', 2], settings: { [AUTOMATIC_UPDATES_ITEM]: true, other: 'x' } }],
  ])('keeps nothing of %s', (_, value) => {
    expect(readPageRecords(value)).toEqual({ contacts: [], origins: [], settings: {} })
  })

  it('merges contacts by identity key: those here stay, a missing name is filled, the others join', () => {
    const here: Contact = { ...bob, name: undefined, encryptionPublicKey: 'new-enc' }
    delete here.name
    const merged = mergeContacts([here], [bob, carol])
    expect(merged).toEqual([{ ...bob, encryptionPublicKey: 'new-enc' }, carol])
    expect(mergeContacts(merged, [bob, carol])).toEqual(merged)
  })

  it('keeps a verified mark only for the key it was given, and no stray members', () => {
    const checked = { ...bob, verifiedKey: 'bob-enc', keysChangedAt: 5 }
    expect(readPageRecords({ contacts: [{ ...checked, stray: 'x' }] }).contacts).toEqual([checked])
    expect(readPageRecords({ contacts: [{ ...bob, verifiedKey: 1 }] }).contacts).toEqual([])
    expect(mergeContacts([bob], [checked])[0]?.verifiedKey).toBe('bob-enc')
    expect(mergeContacts([{ ...bob, encryptionPublicKey: 'other' }], [checked])[0]?.verifiedKey).toBeUndefined()
  })

  it('says how far it is, in French', () => {
    expect(percent({ done: 0, total: 0 })).toBe(0)
    expect(percent({ done: 1, total: 3 })).toBe(33)
    expect(percent({ done: 5, total: 3 })).toBe(100)
    expect(messagesText(1)).toBe('1 message')
    expect(messagesText(12345)).toBe('12 345 messages')
  })
})
