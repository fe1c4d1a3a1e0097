import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeHost, installHost, installStorage, removeHost, type MemoryStorage } from './testing'

type Secrets = typeof import('./secrets')

// The module keeps its store handle for the whole run: each test gets a new run.
async function freshSecrets(): Promise<Secrets> {
  vi.resetModules()
  return import('./secrets')
}

const FILE = 'vorn-secrets.json'
const RECORD = '{"encryptionPublicKey":"a","encryptionSecretKey":"b","identityPublicKey":"c","identitySecretKey":"d"}'

let storage: MemoryStorage

beforeEach(() => {
  storage = installStorage()
  globalThis.indexedDB = new IDBFactory()
})

afterEach(() => removeHost())

describe('secret storage inside the host', () => {
  let host: FakeHost
  let secrets: Secrets

  beforeEach(async () => {
    host = installHost()
    secrets = await freshSecrets()
  })

  // The host moves a plain record of earlier installations into the
  // credential store itself; the page never reads or writes the plain file.
  it('asks the credential store only, and never opens the plain file', async () => {
    host.files.set(FILE, { vorn_keys: RECORD })
    await expect(secrets.getSecret('vorn_keys')).resolves.toBeUndefined()
    host.keychain.set('vorn_keys', 'protected')
    await expect(secrets.getSecret('vorn_keys')).resolves.toBe('protected')
    await secrets.setSecret('vorn_keys', RECORD)
    await secrets.deleteSecret('vorn_keys')
    expect(host.commands()).toEqual(['keychain:get', 'keychain:get', 'keychain:set', 'keychain:delete'])
    expect(host.files.get(FILE)).toEqual({ vorn_keys: RECORD })
  })

  it('keeps an empty text as a value', async () => {
    host.keychain.set('vorn_keys', '')
    await expect(secrets.getSecret('vorn_keys')).resolves.toBe('')
  })

  it('passes a credential store failure on unchanged', async () => {
    host.failures.set('keychain:get', 'Secret Service is locked')
    await expect(secrets.getSecret('vorn_keys')).rejects.toBe('Secret Service is locked')
    expect(host.commands()).toEqual(['keychain:get'])
  })
})

describe('secret storage in a plain browser', () => {
  let secrets: Secrets

  beforeEach(async () => {
    removeHost()
    secrets = await freshSecrets()
  })

  it('writes, reads and deletes through the encrypted store', async () => {
    await expect(secrets.getSecret('vorn_keys')).resolves.toBeUndefined()
    await secrets.setSecret('vorn_keys', RECORD)
    await expect(secrets.getSecret('vorn_keys')).resolves.toBe(RECORD)
    expect(storage.getItem('vorn_keys')).toBeNull()
    await secrets.deleteSecret('vorn_keys')
    await expect(secrets.getSecret('vorn_keys')).resolves.toBeUndefined()
  })

  it('holds the record encrypted under a key that cannot be exported', async () => {
    await secrets.setSecret('vorn_keys', RECORD)
    const db = await new Promise<IDBDatabase>((resolve) => {
      const r = indexedDB.open('vorn-secrets')
      r.onsuccess = () => resolve(r.result)
    })
    const read = (store: string, key: string) =>
      new Promise<unknown>((resolve) => {
        const r = db.transaction(store).objectStore(store).get(key)
        r.onsuccess = () => resolve(r.result)
      })
    const key = (await read('key', 'aes-gcm')) as CryptoKey
    expect(key.extractable).toBe(false)
    const sealed = (await read('records', 'vorn_keys')) as { data: ArrayBuffer }
    expect(new TextDecoder().decode(sealed.data)).not.toContain('encryptionSecretKey')
    db.close()
  })

  it('reads a plain local storage item, leaves it until the next write, then removes it', async () => {
    storage.setItem('vorn_keys', 'plain')
    await expect(secrets.getSecret('vorn_keys')).resolves.toBe('plain')
    expect(storage.getItem('vorn_keys')).toBe('plain')
    await secrets.setSecret('vorn_keys', RECORD)
    expect(storage.getItem('vorn_keys')).toBeNull()
    await expect(secrets.getSecret('vorn_keys')).resolves.toBe(RECORD)
  })

  it('prefers the encrypted record over a plain item', async () => {
    await secrets.setSecret('vorn_keys', 'protected')
    storage.setItem('vorn_keys', 'plain')
    await expect(secrets.getSecret('vorn_keys')).resolves.toBe('protected')
    await secrets.deleteSecret('vorn_keys')
    expect(storage.getItem('vorn_keys')).toBeNull()
  })

  it('keeps its store key, so records written in one run open in the next', async () => {
    await Promise.all([secrets.setSecret('a', '1'), secrets.setSecret('b', '2')])
    const again = await freshSecrets()
    await expect(Promise.all([again.getSecret('a'), again.getSecret('b')])).resolves.toEqual(['1', '2'])
  })

  it('decides the mode on every call', async () => {
    await secrets.setSecret('vorn_keys', 'browser')
    const host = installHost()
    host.keychain.set('vorn_keys', 'host')
    await expect(secrets.getSecret('vorn_keys')).resolves.toBe('host')
    removeHost()
    await expect(secrets.getSecret('vorn_keys')).resolves.toBe('browser')
  })
})
