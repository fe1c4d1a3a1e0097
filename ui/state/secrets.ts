// Secret records (in practice the one key record) live in a protected store:
// the platform's credential store inside the host, an encrypted IndexedDB
// store in a plain browser. Earlier installations kept them in plain form;
// those places are still read, and cleared on the next write or delete, but
// never written. Where we run is decided on every call.

import { invoke, isInHost } from '../host'
import { vaultDelete, vaultGet, vaultSet } from './vault'

const PLAIN_STORE_FILE = 'vorn-secrets.json'

let plainStore: Promise<number> | undefined

/** The host store holding plain records of earlier installations, opened once
 *  per run. The one handle, or the one failure, serves every later call. */
function openPlainStore(): Promise<number> {
  plainStore ??= invoke<number>('store:load', { path: PLAIN_STORE_FILE })
  return plainStore
}

async function readPlainInHost(key: string): Promise<string | undefined> {
  const rid = await openPlainStore()
  const answer = await invoke<unknown>('store:get', { rid, key })
  if (!Array.isArray(answer) || answer[1] !== true) return undefined
  const value: unknown = answer[0]
  if (typeof value === 'string') return value
  // Not the form we wrote, but still the user's record: hand it on as text
  // rather than report it absent and invite an overwrite.
  return value === null || value === undefined ? undefined : JSON.stringify(value)
}

async function clearPlainInHost(key: string): Promise<void> {
  const rid = await openPlainStore()
  const removed = await invoke<unknown>('store:delete', { rid, key })
  // Only a file that held the member needs writing back; one that never
  // existed must not be created.
  if (removed === true) await invoke('store:save', { rid })
}

/** The value stored under `key`, or undefined when no location holds it. */
export async function getSecret(key: string): Promise<string | undefined> {
  if (isInHost()) {
    const value = await invoke<unknown>('keychain:get', { key })
    if (typeof value === 'string') return value
    return readPlainInHost(key)
  }
  const value = await vaultGet(key)
  if (value !== undefined) return value
  return localStorage.getItem(key) ?? undefined
}

/** Stores `value` under `key` in the protected store, then clears any plain copy. */
export async function setSecret(key: string, value: string): Promise<void> {
  if (isInHost()) {
    await invoke('keychain:set', { key, value })
    await clearPlainInHost(key)
    return
  }
  await vaultSet(key, value)
  localStorage.removeItem(key)
}

/** Removes `key` from the protected store and from every plain location. */
export async function deleteSecret(key: string): Promise<void> {
  if (isInHost()) {
    await invoke('keychain:delete', { key })
    await clearPlainInHost(key)
    return
  }
  await vaultDelete(key)
  localStorage.removeItem(key)
}
