// Secret records (in practice the one key record) live in a protected store:
// the platform's credential store inside the host, an encrypted IndexedDB
// store in a plain browser. Which one is decided once, when the secrets store
// starts. Earlier installations kept records in plain form: in the host, the
// host itself moves such a record into the credential store; in a browser,
// the plain item is still read, and cleared on the next write or delete, but
// never written.

import { call, isInHost } from '../host'
import { attempt, ok, type Result } from '../result'
import { Vault } from './vault'

export interface SecretBackend {
  /** The value stored under `key`, or undefined when no location holds it. */
  get(key: string): Promise<Result<string | undefined>>
  /** Stores `value` under `key` in the protected store; any plain copy goes. */
  set(key: string, value: string): Promise<Result<void>>
  /** Removes `key` from the protected store and from every plain location. */
  delete(key: string): Promise<Result<void>>
}

/** The host's credential store, through its keychain commands. */
export function hostSecrets(): SecretBackend {
  return {
    async get(key) {
      const answer = await call<unknown>('keychain:get', { key })
      if (!answer.ok) return answer
      return ok(typeof answer.value === 'string' ? answer.value : undefined)
    },
    async set(key, value) {
      const answer = await call('keychain:set', { key, value })
      return answer.ok ? ok(undefined) : answer
    },
    async delete(key) {
      const answer = await call('keychain:delete', { key })
      return answer.ok ? ok(undefined) : answer
    },
  }
}

/** The browser's sealed IndexedDB records, over the plain local storage
 *  items of earlier installations. */
export function browserSecrets(vault: Vault = new Vault()): SecretBackend {
  return {
    async get(key) {
      const sealed = await vault.get(key)
      if (!sealed.ok || sealed.value !== undefined) return sealed
      return attempt(() => localStorage.getItem(key) ?? undefined)
    },
    async set(key, value) {
      const stored = await vault.set(key, value)
      if (!stored.ok) return stored
      return attempt(() => localStorage.removeItem(key))
    },
    async delete(key) {
      const removed = await vault.delete(key)
      if (!removed.ok) return removed
      return attempt(() => localStorage.removeItem(key))
    },
  }
}

/** Where this page's secrets live: chosen when asked, once per page run by
 *  the app store that holds it. */
export function platformSecrets(): SecretBackend {
  return isInHost() ? hostSecrets() : browserSecrets()
}
