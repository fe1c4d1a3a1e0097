import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defaultOrigins, useAppStore } from './app'
import { useContactsStore } from './contacts'
import { useMessagesStore } from './messages'
import { FakeHost, installHost, installStorage, removeHost, type MemoryStorage } from './testing'

const RECORD = {
  encryptionPublicKey: 'ePub',
  encryptionSecretKey: 'eSec',
  identityPublicKey: 'iPub',
  identitySecretKey: 'iSec',
}
const RECORD_TEXT = JSON.stringify(RECORD)
const PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access accident'
const RECORD_SHAPE = /^\{"encryptionPublicKey":"[\w-]{43}","encryptionSecretKey":"[\w-]{43}","identityPublicKey":"[\w-]{43}","identitySecretKey":"[\w-]{86}"\}$/

let storage: MemoryStorage
let host: FakeHost

beforeEach(() => {
  setActivePinia(createPinia())
  storage = installStorage()
  host = installHost()
})

afterEach(() => {
  removeHost()
  vi.restoreAllMocks()
})

describe('init', () => {
  it('on a first start leaves the user not onboarded, takes the default origins and writes nothing', async () => {
    const app = useAppStore()
    await app.init()
    expect(app.isOnboarded).toBe(false)
    expect(app.keys).toBeNull()
    expect(app.keysError).toBeNull()
    expect(app.origins).toEqual([`${__VORN_RELAY_HOST__}:12000`, `${__VORN_RELAY_HOST__}:12001`])
    expect(app.origins).not.toBe(defaultOrigins)
    expect(storage.log).toEqual([])
    expect(host.commands()).toEqual(['keychain:get'])
  })

  it('loads a stored key record; the derived members are the encryption and identity keys', async () => {
    host.keychain.set('vorn_keys', RECORD_TEXT)
    const app = useAppStore()
    expect([app.encryptionPublicKey, app.identityPublicKey]).toEqual(['', ''])
    const running = app.init()
    expect(app.isLoading).toBe(true)
    await running
    expect(app.isLoading).toBe(false)
    expect(app.isOnboarded).toBe(true)
    expect(app.keys).toEqual(RECORD)
    expect([app.encryptionPublicKey, app.identityPublicKey]).toEqual(['ePub', 'iPub'])
  })

  it.each([
    ['empty', '', false],
    ['not JSON', '{"encryptionPublicKey":', true],
    ['JSON but no record', '42', true],
  ])('treats a key record that is %s as missing', async (_name, stored, logged) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    host.keychain.set('vorn_keys', stored)
    const app = useAppStore()
    await app.init()
    expect(app.isOnboarded).toBe(false)
    expect(app.keys).toBeNull()
    expect(app.keysError).toBeNull()
    expect(error.mock.calls.map((c) => c[0])).toEqual(logged ? ['Failed to parse keys:'] : [])
  })

  it('keeps a failed read apart from "no identity", still reads the origins, and can be retried', async () => {
    host.failures.set('keychain:get', 'Secret Service is locked')
    storage.setItem('vorn_origins', '["relay.example:7"]')
    const app = useAppStore()
    await expect(app.init()).rejects.toThrow(new Error('Secret Service is locked'))
    expect(app.isLoading).toBe(false)
    expect(app.isOnboarded).toBe(false)
    expect(app.keysError).toBe('Secret Service is locked')
    expect(app.origins).toEqual(['relay.example:7'])

    host.failures.delete('keychain:get')
    host.keychain.set('vorn_keys', RECORD_TEXT)
    await app.init()
    expect(app.keysError).toBeNull()
    expect(app.isOnboarded).toBe(true)
  })

  it.each([
    ['missing', null, [...defaultOrigins]],
    ['empty', '', [...defaultOrigins]],
    ['an empty list', '[]', []],
    ['not JSON', '["a:1"', [...defaultOrigins]],
    ['JSON but not a list of texts', '{"origins":["a:1"]}', [...defaultOrigins]],
    ['a list with duplicates and blanks', '["b:1","b:1",""]', ['b:1', 'b:1', '']],
  ])('reads an origins item that is %s', async (_name, stored, expected) => {
    const warn = vi.spyOn(console, 'warn')
    const error = vi.spyOn(console, 'error')
    if (stored !== null) storage.setItem('vorn_origins', stored)
    const app = useAppStore()
    await app.init()
    expect(app.origins).toEqual(expected)
    expect(storage.getItem('vorn_origins')).toBe(stored)
    expect(storage.log.length).toBe(stored === null ? 0 : 1)
    expect([warn.mock.calls, error.mock.calls]).toEqual([[], []])
  })
})

describe('identities', () => {
  it('stores the compact record before adopting it; the same phrase gives the same identity under both names', async () => {
    const app = useAppStore()
    let release = (): void => {}
    host.handlers.set('keychain:set', (args) => {
      host.keychain.set(String(args.key), String(args.value))
      return new Promise<null>((resolve) => (release = () => resolve(null)))
    })
    const creating = app.createKeysWithSeed(PHRASE)
    await vi.waitFor(() => expect(host.keychain.has('vorn_keys')).toBe(true))
    expect(app.keys).toBeNull()
    expect(app.isOnboarded).toBe(false)
    release()
    await creating

    const stored = host.keychain.get('vorn_keys') ?? ''
    expect(stored).toMatch(RECORD_SHAPE)
    expect(app.keys).toEqual(JSON.parse(stored))
    expect(app.isOnboarded).toBe(true)

    host.handlers.delete('keychain:set')
    await app.createKeysWithSeed(PHRASE)
    expect(host.keychain.get('vorn_keys')).toBe(stored)
    await app.createKeysWithSeed(PHRASE.toUpperCase())
    expect(host.keychain.get('vorn_keys')).not.toBe(stored)
    await app.createKeys()
    expect(app.keys?.identitySecretKey).toHaveLength(86)
  })

  it('keeps the previous identity when the record cannot be stored', async () => {
    host.keychain.set('vorn_keys', RECORD_TEXT)
    const app = useAppStore()
    await app.init()
    host.failures.set('keychain:set', 'Secret Service is locked')
    await expect(app.createKeysWithSeed(PHRASE)).rejects.toThrow(new Error('Secret Service is locked'))
    expect(app.keys).toEqual(RECORD)
    expect(app.isOnboarded).toBe(true)
    expect(host.keychain.get('vorn_keys')).toBe(RECORD_TEXT)
  })
})

describe('origins', () => {
  it('stores the given list exactly, and fresh defaults on reset', () => {
    const app = useAppStore()
    app.setOrigins(['b:1', 'b:1', ''])
    expect(storage.getItem('vorn_origins')).toBe('["b:1","b:1",""]')
    app.setOrigins([])
    expect(storage.getItem('vorn_origins')).toBe('[]')
    expect(app.origins).toEqual([])

    app.resetOrigins()
    expect(storage.getItem('vorn_origins')).toBe(JSON.stringify([...defaultOrigins]))
    app.origins.push('c:3')
    expect(defaultOrigins).toHaveLength(2)
  })

  it('hands every saved or reset list to the host, which keeps its own copy', async () => {
    const app = useAppStore()
    app.setOrigins(['b:1', ''])
    await Promise.resolve()
    expect(host.relayOrigins).toEqual(['b:1', ''])
    app.resetOrigins()
    await Promise.resolve()
    expect(host.relayOrigins).toEqual([...defaultOrigins])
    app.setOrigins([])
    await app.clearAllData()
    expect(host.relayOrigins).toEqual([...defaultOrigins])
  })

  it('hands a list saved by an earlier version to the host at start', async () => {
    storage.setItem('vorn_origins', '["saved:1"]')
    await useAppStore().init()
    await Promise.resolve()
    expect(host.relayOrigins).toEqual(['saved:1'])
  })

  it('keeps and stores a list the host refused, logging the refusal', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    host.failures.set('relays:set_origins', 'Invalid origin')
    const app = useAppStore()
    app.setOrigins(['b:1'])
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('Failed to hand the relay origins to the host:', new Error('Invalid origin')))
    expect(app.origins).toEqual(['b:1'])
    expect(storage.getItem('vorn_origins')).toBe('["b:1"]')
  })

  it('uses a new list for the run even when storing it fails', () => {
    const app = useAppStore()
    storage.failWrites = new Error('QuotaExceededError')
    expect(() => app.setOrigins(['d:4'])).toThrow('QuotaExceededError')
    expect(app.origins).toEqual(['d:4'])
  })
})

describe('clearAllData', () => {
  async function onboardedWithHistory() {
    host.keychain.set('vorn_keys', RECORD_TEXT)
    const app = useAppStore()
    await app.init()
    app.setOrigins(['a:1'])
    useContactsStore().addContact('peer', 'peerEnc', 'Bob')
    useMessagesStore().addMessage('peer', 'hello', true, 'iPub')
    storage.setItem('vorn.automatic-updates', 'true')
    storage.setItem('vorn.last-update-check', '1700000000000')
    app.setConnectionStatus('online')
    storage.log.length = 0
    return app
  }

  it('empties contacts, then messages, then deletes the key record, then the origins item', async () => {
    const app = await onboardedWithHistory()
    host.handlers.set('keychain:delete', (args) => {
      storage.log.push('keychain:delete')
      host.keychain.delete(String(args.key))
      return null
    })
    host.handlers.set('history:clear', (args) => {
      storage.log.push('history:clear')
      return host.history.handle('history:clear', args)
    })
    await app.clearAllData()
    expect(storage.log).toEqual([
      'remove vorn_contacts',
      'history:clear',
      'keychain:delete',
      'remove vorn_origins',
      'remove vorn_receipts',
    ])
    expect(host.history.messages).toEqual([])
    expect(storage.names()).toEqual(['vorn.automatic-updates', 'vorn.last-update-check'])
    expect(host.keychain.has('vorn_keys')).toBe(false)
    expect(app.keys).toBeNull()
    expect(app.isOnboarded).toBe(false)
    expect(app.origins).toEqual([...defaultOrigins])
    expect(app.connectionStatus).toBe('online')
    expect(useContactsStore().contacts).toEqual([])
    expect(useMessagesStore().conversations).toEqual([])
  })

  it('when the key record cannot be deleted, keeps identity and origins but not the history', async () => {
    const app = await onboardedWithHistory()
    host.failures.set('keychain:delete', 'Secret Service is locked')
    await expect(app.clearAllData()).rejects.toThrow(new Error('Secret Service is locked'))
    expect(storage.names()).toEqual(['vorn.automatic-updates', 'vorn.last-update-check', 'vorn_origins'])
    expect(app.isOnboarded).toBe(true)
    expect(app.keys).toEqual(RECORD)
    expect(app.origins).toEqual(['a:1'])
  })
})
