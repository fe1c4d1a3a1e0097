// Secret records (in practice the one key record) live in a protected store:
// the platform's credential store inside the host, an encrypted IndexedDB
// store in a plain browser. Which one is decided once, when the secrets store
// starts. Earlier installations kept records in plain form: in the host, the
// host itself moves such a record into the credential store; in a browser,
// the plain item is still read, and cleared on the next write or delete, but
// never written.

import { invoke, isInHost } from '../host'
import { Vault } from './vault'

export interface SecretBackend {
  /** The value stored under `key`, or undefined when no location holds it. */
  get(key: string): Promise<string | undefined>
  /** Stores `value` under `key` in the protected store; any plain copy goes. */
  set(key: string, value: string): Promise<void>
  /** Removes `key` from the protected store and from every plain location. */
  delete(key: string): Promise<void>
}

/** The host's credential store, through its keychain commands. */
export function hostSecrets(): SecretBackend {
  return {
    async get(key) {
      const answer = await invoke<unknown>('keychain:get', { key })
      return typeof answer === 'string' ? answer : undefined
    },
    async set(key, value) {
      await invoke('keychain:set', { key, value })
    },
    async delete(key) {
      await invoke('keychain:delete', { key })
    },
  }
}

/** The browser's sealed IndexedDB records, over the plain local storage
 *  items of earlier installations. */
export function browserSecrets(vault: Vault = new Vault()): SecretBackend {
  return {
    async get(key) {
      return (await vault.get(key)) ?? localStorage.getItem(key) ?? undefined
    },
    async set(key, value) {
      await vault.set(key, value)
      localStorage.removeItem(key)
    },
    async delete(key) {
      await vault.delete(key)
      localStorage.removeItem(key)
    },
  }
}

/** Where this page's secrets live: chosen when asked, once per page run by
 *  the app store that holds it. */
export function platformSecrets(): SecretBackend {
  return isInHost() ? hostSecrets() : browserSecrets()
}
