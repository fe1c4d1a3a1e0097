// Secret records (in practice the one key record) live in a protected store:
// the platform's credential store inside the host, an encrypted IndexedDB
// store in a plain browser. Earlier installations kept them in plain form: in
// the host, the host itself moves such a record into the credential store; in
// a browser, the plain item is still read, and cleared on the next write or
// delete, but never written. Where we run is decided on every call.

import { invoke, isInHost } from '../host'
import { vaultDelete, vaultGet, vaultSet } from './vault'

/** The value stored under `key`, or undefined when no location holds it. */
export async function getSecret(key: string): Promise<string | undefined> {
  if (isInHost()) {
    const value = await invoke<unknown>('keychain:get', { key })
    return typeof value === 'string' ? value : undefined
  }
  const value = await vaultGet(key)
  if (value !== undefined) return value
  return localStorage.getItem(key) ?? undefined
}

/** Stores `value` under `key` in the protected store; any plain copy goes. */
export async function setSecret(key: string, value: string): Promise<void> {
  if (isInHost()) {
    await invoke('keychain:set', { key, value })
    return
  }
  await vaultSet(key, value)
  localStorage.removeItem(key)
}

/** Removes `key` from the protected store and from every plain location. */
export async function deleteSecret(key: string): Promise<void> {
  if (isInHost()) {
    await invoke('keychain:delete', { key })
    return
  }
  await vaultDelete(key)
  localStorage.removeItem(key)
}
