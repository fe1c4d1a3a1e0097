import { createPinia, setActivePinia } from 'pinia'
import { computed } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { peerName } from '../kit/format'
import { isVerified, useContactsStore } from './contacts'
import { FakeHost, installHost, installStorage, removeHost, type MemoryStorage } from './testing'

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

let storage: MemoryStorage

beforeEach(() => {
  setActivePinia(createPinia())
  storage = installStorage()
  vi.useFakeTimers({ now: 1_700_000_000_000 })
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

function stored(): unknown {
  return JSON.parse(storage.getItem('vorn_contacts') ?? 'null')
}

describe('contacts', () => {
  it('names peers through the index as contacts are added, renamed, replaced and removed', () => {
    const store = useContactsStore()
    const names = computed(() => ['idA', 'idB'].map((key) => peerName(store.byIdentity, key, '?')).join(' '))
    expect(names.value).toBe('? ?')
    store.addContact('idA', 'encA', 'Alice')
    expect(names.value).toBe('Alice ?')
    store.updateContact(store.contacts[0]!.id, 'Alice B.')
    expect(names.value).toBe('Alice B. ?')
    store.replaceAll([{ id: 'b', identityPublicKey: 'idB', encryptionPublicKey: 'encB', name: 'Bob', addedAt: 0 }])
    expect(names.value).toBe('? Bob')
    store.removeContact('b')
    expect(names.value).toBe('? ?')
  })

  it('appends new contacts and writes the whole list, with no name member when none was given', () => {
    const store = useContactsStore()
    store.addContact('idA', 'encA')
    store.addContact('idB', 'encB', 'Bob')
    store.addContact(' idA', 'encC', '')
    const [a, b] = store.contacts
    expect(a?.id).toMatch(UUID)
    expect(storage.getItem('vorn_contacts')).toBe(
      `[{"id":"${a?.id}","identityPublicKey":"idA","encryptionPublicKey":"encA","addedAt":1700000000000},` +
        `{"id":"${b?.id}","identityPublicKey":"idB","encryptionPublicKey":"encB","name":"Bob","addedAt":1700000000000},` +
        `{"id":"${store.contacts[2]?.id}","identityPublicKey":" idA","encryptionPublicKey":"encC","addedAt":1700000000000}]`,
    )
  })

  it.each([
    ['no name', undefined, 'Bob'],
    ['an empty name', '', 'Bob'],
    ['a new name', 'Robert', 'Robert'],
  ])('updates a known identity key given %s: new encryption key, same id, time and place', (_n, name, expected) => {
    const store = useContactsStore()
    store.addContact('idA', 'encA', 'Alice')
    store.addContact('idB', 'encB', 'Bob')
    const before = { ...store.contacts[1] }
    vi.advanceTimersByTime(5000)
    store.addContact('idB', 'encB2', name)
    expect(store.contacts).toHaveLength(2)
    expect(store.contacts[1]).toEqual({ ...before, encryptionPublicKey: 'encB2', name: expected, keysChangedAt: 1_700_000_005_000 })
    expect(stored()).toEqual(store.contacts)
  })

  it('renames, removes a name with an empty text, and ignores unknown ids', () => {
    const store = useContactsStore()
    store.addContact('idA', 'encA', 'Alice')
    const id = store.contacts[0]?.id ?? ''
    store.updateContact(id, ' Al ')
    expect(store.contacts[0]?.name).toBe(' Al ')
    store.updateContact(id, '')
    expect(storage.getItem('vorn_contacts')).not.toContain('name')
    const writes = storage.log.length
    store.updateContact('no-such-id', 'X')
    expect(storage.log.length).toBe(writes)
  })

  it('removes by id and writes even when nothing matched', () => {
    const store = useContactsStore()
    store.addContact('idA', 'encA')
    store.addContact('idB', 'encB')
    store.removeContact(store.contacts[0]?.id ?? '')
    expect(store.contacts.map((c) => c.identityPublicKey)).toEqual(['idB'])
    const writes = storage.log.length
    store.removeContact('no-such-id')
    expect(storage.log.length).toBe(writes + 1)
  })

  it('keeps the change in memory when the write fails', () => {
    const store = useContactsStore()
    storage.failWrites = new Error('QuotaExceededError')
    expect(() => store.addContact('idA', 'encA')).toThrow('QuotaExceededError')
    expect(store.contacts).toHaveLength(1)
  })
})

describe('the verified mark', () => {
  it('holds for the checked keys only: other keys void it and are noted, the same keys again keep it', () => {
    const store = useContactsStore()
    store.addContact('idB', 'encB', 'Bob')
    expect(store.markVerified('idB', 'stale')).toBe(false)
    expect(store.markVerified('nobody', 'encB')).toBe(false)
    expect(isVerified(store.contacts[0]!)).toBe(false)
    expect(store.markVerified('idB', 'encB')).toBe(true)
    expect(isVerified(store.contacts[0]!)).toBe(true)
    expect(stored()).toEqual(store.contacts)

    store.addContact('idB', 'encB', 'Bobby')
    expect(isVerified(store.contacts[0]!)).toBe(true)
    expect(store.contacts[0]?.keysChangedAt).toBeUndefined()

    vi.advanceTimersByTime(1000)
    store.addContact('idB', 'encX')
    expect(isVerified(store.contacts[0]!)).toBe(false)
    expect(store.contacts[0]).toMatchObject({ keysChangedAt: 1_700_000_001_000 })
    expect(store.contacts[0]).not.toHaveProperty('verifiedKey')
    // Checked again: the note of the change goes with the new mark.
    expect(store.markVerified('idB', 'encX')).toBe(true)
    expect(store.contacts[0]).not.toHaveProperty('keysChangedAt')
    expect(stored()).toEqual(store.contacts)
  })
})

describe('loading contacts', () => {
  it.each([
    ['missing', null, false],
    ['empty', '', false],
    ['not JSON', '[{"id":', true],
    ['JSON but not a list', 'null', true],
  ])('leaves the list in memory as it is when the item is %s', (_name, item, logged) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = useContactsStore()
    store.loadFromStorage()
    store.addContact('idA', 'encA')
    if (item === null) storage.removeItem('vorn_contacts')
    else storage.setItem('vorn_contacts', item)
    store.loadFromStorage()
    expect(store.contacts.map((c) => c.identityPublicKey)).toEqual(['idA'])
    expect(error.mock.calls.map((c) => c[0])).toEqual(logged ? ['Failed to load contacts:'] : [])
  })

  it('takes a stored list as it is', () => {
    storage.setItem('vorn_contacts', '[{"addedAt":1,"encryptionPublicKey":"e","identityPublicKey":"i","id":"x","extra":true}]')
    const store = useContactsStore()
    store.loadFromStorage()
    expect(store.contacts).toEqual([{ addedAt: 1, encryptionPublicKey: 'e', identityPublicKey: 'i', id: 'x', extra: true }])
  })

  it('reads the stored list before a first change, so the change cannot drop it', () => {
    storage.setItem('vorn_contacts', '[{"id":"x","identityPublicKey":"old","encryptionPublicKey":"e","addedAt":1}]')
    const store = useContactsStore()
    store.addContact('new', 'e2')
    expect((stored() as Array<{ identityPublicKey: string }>).map((c) => c.identityPublicKey)).toEqual(['old', 'new'])
  })

  it('clears the list and its item', () => {
    const store = useContactsStore()
    store.addContact('idA', 'encA')
    store.clearAll()
    expect(store.contacts).toEqual([])
    expect(storage.getItem('vorn_contacts')).toBeNull()
  })
})

describe('contacts in the host', () => {
  afterEach(() => removeHost())

  it('tells the host who the contacts are when loaded and whenever the keys change, not on a rename', async () => {
    storage.setItem('vorn_contacts', JSON.stringify([{ id: 'x', identityPublicKey: 'k2', encryptionPublicKey: 'e', addedAt: 1 }]))
    const host = installHost(new FakeHost())
    const store = useContactsStore()
    await vi.runAllTimersAsync()
    expect(host.history.contacts).toEqual(['k2'])
    store.addContact('k1', 'e1', 'Alice')
    store.addContact('k1', 'e1b')
    await vi.runAllTimersAsync()
    expect(host.history.contacts).toEqual(['k1', 'k2'])
    const calls = host.calls.filter((c) => c.command === 'history:contacts').length
    store.updateContact(store.contacts.find((c) => c.identityPublicKey === 'k1')?.id ?? '', 'Alice B')
    await vi.runAllTimersAsync()
    expect(host.calls.filter((c) => c.command === 'history:contacts')).toHaveLength(calls)
    store.removeContact('x')
    store.clearAll()
    await vi.runAllTimersAsync()
    expect(host.history.contacts).toEqual([])
  })

  it('tells one list after the other, so that a slow older one never ends up applied', async () => {
    const host = installHost(new FakeHost())
    const applied: string[][] = []
    host.handlers.set('history:contacts', async (args) => {
      const { peers } = args as { peers: string[] }
      // The first list is the slowest to land.
      await new Promise((resolve) => setTimeout(resolve, peers.length === 1 ? 50 : 0))
      applied.push(peers)
      return null
    })
    const store = useContactsStore()
    store.addContact('k1', 'e1')
    store.addContact('k2', 'e2')
    let known = false
    void store.hostKnows().then(() => (known = true))
    await vi.runAllTimersAsync()
    expect(applied.slice(-2)).toEqual([['k1'], ['k1', 'k2']])
    expect(known).toBe(true)
  })

  it('tries again at the next change when the host refused', async () => {
    const host = installHost(new FakeHost())
    host.failures.set('history:contacts', 'History database is locked')
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = useContactsStore()
    store.addContact('k1', 'e1')
    await vi.runAllTimersAsync()
    expect(errors).toHaveBeenCalled()
    host.failures.delete('history:contacts')
    store.updateContact(store.contacts[0]?.id ?? '', 'Alice')
    await vi.runAllTimersAsync()
    expect(host.history.contacts).toEqual(['k1'])
  })
})
