// The protected store of a plain browser (no host): IndexedDB records sealed
// with AES-GCM under a key that Web Crypto made non-extractable, so the key
// material itself never leaves the browser's key store, not even to this page.

const DB_NAME = 'vorn-secrets'
const DB_VERSION = 1
const KEY_STORE = 'key'
const RECORD_STORE = 'records'
const KEY_ID = 'aes-gcm'
const IV_BYTES = 12

interface SealedRecord {
  iv: Uint8Array
  data: ArrayBuffer
}

interface OpenVault {
  db: IDBDatabase
  key: CryptoKey
}

function settle<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result)
    request.onerror = () => reject(request.error ?? new Error('IndexedDB request failed'))
  })
}

/** Resolves once the transaction is durable, not merely once its request ran. */
function committed(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve()
    tx.onerror = () => reject(tx.error ?? new Error('IndexedDB transaction failed'))
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB transaction aborted'))
  })
}

function openDatabase(): Promise<IDBDatabase> {
  const request = indexedDB.open(DB_NAME, DB_VERSION)
  request.onupgradeneeded = () => {
    const db = request.result
    if (!db.objectStoreNames.contains(KEY_STORE)) db.createObjectStore(KEY_STORE)
    if (!db.objectStoreNames.contains(RECORD_STORE)) db.createObjectStore(RECORD_STORE)
  }
  return settle(request)
}

async function readKey(db: IDBDatabase): Promise<CryptoKey | undefined> {
  const found: unknown = await settle(db.transaction(KEY_STORE).objectStore(KEY_STORE).get(KEY_ID))
  return found instanceof CryptoKey ? found : undefined
}

async function openVault(): Promise<OpenVault> {
  const db = await openDatabase()
  const existing = await readKey(db)
  if (existing !== undefined) return { db, key: existing }
  const fresh = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, [
    'encrypt',
    'decrypt',
  ])
  // `add` refuses to replace: if another tab stored its key first, that key
  // sealed its records, so it is the one to keep.
  const tx = db.transaction(KEY_STORE, 'readwrite')
  tx.objectStore(KEY_STORE).add(fresh, KEY_ID)
  try {
    await committed(tx)
  } catch {
    // fall through to the key that won
  }
  const key = await readKey(db)
  if (key === undefined) throw new Error('Secret store key unavailable')
  return { db, key }
}

function isSealedRecord(value: unknown): value is SealedRecord {
  if (value === null || typeof value !== 'object') return false
  const record = value as Partial<SealedRecord>
  return record.iv instanceof Uint8Array && record.data instanceof ArrayBuffer
}

// The record's name is bound into the authentication tag, so a sealed value
// cannot be moved under another name and still open.
function additionalData(name: string): Uint8Array<ArrayBuffer> {
  return new TextEncoder().encode(name)
}

/** The sealed records of one page run. Inside, IndexedDB and Web Crypto fail
 *  by throwing, and each method throws what they threw. */
export class Vault {
  private opening: Promise<OpenVault> | undefined

  /** One opening per vault, shared by concurrent first callers; a failure is
   *  not kept, so the next call tries again. */
  private open(): Promise<OpenVault> {
    this.opening ??= openVault().catch((error: unknown) => {
      this.opening = undefined
      throw error
    })
    return this.opening
  }

  async get(name: string): Promise<string | undefined> {
    const { db, key } = await this.open()
    const found: unknown = await settle(db.transaction(RECORD_STORE).objectStore(RECORD_STORE).get(name))
    if (found === undefined) return undefined
    if (!isSealedRecord(found)) throw new Error(`Secret record ${name} is damaged`)
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: new Uint8Array(found.iv), additionalData: additionalData(name) },
      key,
      found.data,
    )
    return new TextDecoder().decode(plain)
  }

  async set(name: string, value: string): Promise<void> {
    const { db, key } = await this.open()
    const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES))
    const data = await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv, additionalData: additionalData(name) },
      key,
      new TextEncoder().encode(value),
    )
    const record: SealedRecord = { iv, data }
    const tx = db.transaction(RECORD_STORE, 'readwrite')
    tx.objectStore(RECORD_STORE).put(record, name)
    await committed(tx)
  }

  async delete(name: string): Promise<void> {
    const { db } = await this.open()
    const tx = db.transaction(RECORD_STORE, 'readwrite')
    tx.objectStore(RECORD_STORE).delete(name)
    await committed(tx)
  }
}
