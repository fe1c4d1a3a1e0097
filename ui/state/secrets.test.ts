import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { platformSecrets, type SecretBackend } from './secrets'
import { FakeHost, installHost, installStorage, removeHost, type MemoryStorage } from './testing'

/** The secrets of a new page run: where they live is chosen as it starts. */
function freshSecrets(): SecretBackend {
  return platformSecrets()
}

const done = undefined
const found = (value: string | undefined) => value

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
  let secrets: SecretBackend

  beforeEach(async () => {
    host = installHost()
    secrets = freshSecrets()
  })

  // The host moves a plain record of earlier installations into the
  // credential store itself; the page never reads or writes the plain file.
  it('asks the credential store only, and never opens the plain file', async () => {
    host.files.set(FILE, { vorn_keys: RECORD })
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found(undefined))
    host.keychain.set('vorn_keys', 'protected')
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found('protected'))
    expect(await secrets.set('vorn_keys', RECORD)).toEqual(done)
    expect(await secrets.delete('vorn_keys')).toEqual(done)
    expect(host.commands()).toEqual(['keychain:get', 'keychain:get', 'keychain:set', 'keychain:delete'])
    expect(host.files.get(FILE)).toEqual({ vorn_keys: RECORD })
  })

  it('keeps an empty text as a value', async () => {
    host.keychain.set('vorn_keys', '')
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found(''))
  })

  it('passes a credential store failure on unchanged', async () => {
    host.failures.set('keychain:get', 'Secret Service is locked')
    await expect(secrets.get('vorn_keys')).rejects.toThrow('Secret Service is locked')
    expect(host.commands()).toEqual(['keychain:get'])
  })
})

describe('secret storage in a plain browser', () => {
  let secrets: SecretBackend

  beforeEach(async () => {
    removeHost()
    secrets = freshSecrets()
  })

  it('writes, reads and deletes through the encrypted store', async () => {
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found(undefined))
    expect(await secrets.set('vorn_keys', RECORD)).toEqual(done)
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found(RECORD))
    expect(storage.getItem('vorn_keys')).toBeNull()
    expect(await secrets.delete('vorn_keys')).toEqual(done)
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found(undefined))
  })

  it('holds the record encrypted under a key that cannot be exported', async () => {
    expect(await secrets.set('vorn_keys', RECORD)).toEqual(done)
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
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found('plain'))
    expect(storage.getItem('vorn_keys')).toBe('plain')
    expect(await secrets.set('vorn_keys', RECORD)).toEqual(done)
    expect(storage.getItem('vorn_keys')).toBeNull()
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found(RECORD))
  })

  it('prefers the encrypted record over a plain item', async () => {
    expect(await secrets.set('vorn_keys', 'protected')).toEqual(done)
    storage.setItem('vorn_keys', 'plain')
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found('protected'))
    expect(await secrets.delete('vorn_keys')).toEqual(done)
    expect(storage.getItem('vorn_keys')).toBeNull()
  })

  it('keeps its store key, so records written in one run open in the next', async () => {
    await expect(Promise.all([secrets.set('a', '1'), secrets.set('b', '2')])).resolves.toEqual([done, done])
    const again = freshSecrets()
    await expect(Promise.all([again.get('a'), again.get('b')])).resolves.toEqual([found('1'), found('2')])
  })

  it('chooses where secrets live once, as the store starts', async () => {
    expect(await secrets.set('vorn_keys', 'browser')).toEqual(done)
    const host = installHost()
    host.keychain.set('vorn_keys', 'host')
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found('browser'))
    expect(host.calls).toEqual([])
    await expect(freshSecrets().get('vorn_keys')).resolves.toEqual(found('host'))
  })

  it('reports a store that cannot be opened as a failure, and opens it on the next call', async () => {
    const working = globalThis.indexedDB
    globalThis.indexedDB = {
      open: () => {
        throw new DOMException('The operation is insecure.', 'SecurityError')
      },
    } as unknown as IDBFactory
    storage.setItem('vorn_keys', 'plain')
    await expect(secrets.get('vorn_keys')).rejects.toThrow('The operation is insecure.')
    await expect(secrets.set('vorn_keys', RECORD)).rejects.toThrow('The operation is insecure.')
    expect(storage.getItem('vorn_keys')).toBe('plain')
    globalThis.indexedDB = working
    expect(await secrets.set('vorn_keys', RECORD)).toEqual(done)
    await expect(secrets.get('vorn_keys')).resolves.toEqual(found(RECORD))
  })
})
