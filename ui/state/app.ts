import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import {
  generateKeyPair,
  generateKeyPairFromSeed,
  initCrypto,
  keyRecordFromKeySet,
  utf8Encode,
  type IdentityKeySet,
  type KeyRecord,
} from '../crypto'
import { useContactsStore } from './contacts'
import { useMessagesStore } from './messages'
import { isArray, readItemOr, writeItem } from './persist'
import { platformSecrets } from './secrets'
import { invoke, isInHost } from '../host'
import { errorText } from '../failure'

export type ConnectionStatus = 'offline' | 'connecting' | 'online'

const KEYS_SECRET = 'vorn_keys'
const ORIGINS_ITEM = 'vorn_origins'
const RECEIPTS_ITEM = 'vorn_receipts'

function isBoolean(value: unknown): value is boolean {
  return typeof value === 'boolean'
}

/** The built-in relay origins: one relay server, two ports, tried in this order. */
export const defaultOrigins: readonly string[] = Object.freeze([...__VORN_DEFAULT_ORIGINS__])

function isOriginList(value: unknown): value is string[] {
  return isArray(value) && value.every((entry) => typeof entry === 'string')
}

/** The host keeps its own copy of the list: relay commands from the window
 *  reach only these origins. Sent whenever the user saves or resets them. */
function shareOriginsWithHost(list: readonly string[]): void {
  if (!isInHost()) return
  invoke('relays:set_origins', { origins: [...list] }).catch((error: unknown) =>
    console.error('Failed to hand the relay origins to the host:', error),
  )
}

function isRecordObject(value: unknown): value is KeyRecord {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

export const useAppStore = defineStore('app', () => {
  const isOnboarded = ref(false)
  const isLoading = ref(false)
  const keys = ref<KeyRecord | null>(null)
  const origins = ref<string[]>([])
  const connectionStatus = ref<ConnectionStatus>('offline')
  /** "Accusés de réception": whether contacts are told which of their
   *  messages were filed. Receipts from them are shown either way. */
  const receipts = ref(true)
  // The text of a failed read of the key record at start. While it is set, an
  // identity may well exist: the shell offers to retry `init` rather than
  // onboarding, which would overwrite the record that could not be read.
  const keysError = ref<string | null>(null)
  // Where the key record lives is decided once, for this page run.
  const secrets = platformSecrets()

  const encryptionPublicKey = computed(() => keys.value?.encryptionPublicKey ?? '')
  const identityPublicKey = computed(() => keys.value?.identityPublicKey ?? '')

  function setConnectionStatus(status: ConnectionStatus): void {
    connectionStatus.value = status
  }

  function loadKeys(stored: string | undefined): void {
    if (stored === undefined || stored === '') return
    try {
      const parsed: unknown = JSON.parse(stored)
      if (!isRecordObject(parsed)) throw new Error('Stored key record is not an object')
      keys.value = parsed
      isOnboarded.value = true
    } catch (error) {
      console.error('Failed to parse keys:', error)
    }
  }

  function loadOrigins(): void {
    // Unreadable origins fall back to the defaults; the item stays as it is
    // until the user saves or resets the list.
    const stored = readItemOr(ORIGINS_ITEM, isOriginList)
    origins.value = stored ?? [...defaultOrigins]
    // The saved list goes to the host at start too, so that one saved before
    // the host kept its own copy is not refused; saves and resets send theirs.
    if (stored !== undefined) shareOriginsWithHost(stored)
  }

  /** Reads the key record and the relay origins. Calling it again after a
   *  failed read of the key record is the retry. */
  async function init(): Promise<void> {
    isLoading.value = true
    keysError.value = null
    let failure: unknown
    try {
      let stored: string | undefined
      try {
        stored = await secrets.get(KEYS_SECRET)
      } catch (error) {
        failure = error
        keysError.value = errorText(error)
      }
      loadKeys(stored)
      // Origins are read even when the key record was not, so that a retry
      // that succeeds does not leave the run without relays.
      loadOrigins()
      receipts.value = readItemOr(RECEIPTS_ITEM, isBoolean) ?? true
    } finally {
      isLoading.value = false
    }
    if (failure !== undefined) throw failure
  }

  async function adopt(keySet: IdentityKeySet): Promise<void> {
    const record = keyRecordFromKeySet(keySet)
    await secrets.set(KEYS_SECRET, JSON.stringify(record))
    keys.value = record
    isOnboarded.value = true
    keysError.value = null
  }

  /** A new identity from fresh randomness. */
  async function createKeys(): Promise<void> {
    await initCrypto()
    await adopt(generateKeyPair())
  }

  /** The identity that a recovery phrase stands for, taken exactly as given. */
  async function createKeysWithSeed(phrase: string): Promise<void> {
    await initCrypto()
    await adopt(generateKeyPairFromSeed(utf8Encode(phrase)))
  }

  function setOrigins(list: string[]): void {
    origins.value = [...list]
    shareOriginsWithHost(origins.value)
    writeItem(ORIGINS_ITEM, origins.value)
  }

  function setReceipts(on: boolean): void {
    receipts.value = on
    writeItem(RECEIPTS_ITEM, on)
  }

  function resetOrigins(): void {
    origins.value = [...defaultOrigins]
    shareOriginsWithHost(origins.value)
    writeItem(ORIGINS_ITEM, origins.value)
  }

  /** Erases contacts, history, the key record and the saved origins. Update
   *  preferences and the connection status are not ours to clear. */
  async function clearAllData(): Promise<void> {
    // Every store is looked up before the first wait, while this app's
    // Pinia is surely the active one.
    const messages = useMessagesStore()
    useContactsStore().clearAll()
    await messages.clearAll()
    await secrets.delete(KEYS_SECRET)
    localStorage.removeItem(ORIGINS_ITEM)
    localStorage.removeItem(RECEIPTS_ITEM)
    receipts.value = true
    shareOriginsWithHost(defaultOrigins)
    keys.value = null
    isOnboarded.value = false
    keysError.value = null
    origins.value = [...defaultOrigins]
  }

  return {
    isOnboarded,
    isLoading,
    keys,
    origins,
    connectionStatus,
    receipts,
    keysError,
    encryptionPublicKey,
    identityPublicKey,
    setConnectionStatus,
    init,
    createKeys,
    createKeysWithSeed,
    setOrigins,
    setReceipts,
    resetOrigins,
    clearAllData,
  }
})

export type AppStore = ReturnType<typeof useAppStore>
