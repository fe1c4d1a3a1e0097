// Identities and envelopes for the unit tests of the messaging engine.

import { createPinia, setActivePinia } from 'pinia'
import { vi } from 'vitest'
import {
  generateKeyPairFromSeed,
  initCrypto,
  keyRecordFromKeySet,
  sealEnvelope,
  uint8ArrayFromBase64Url,
  utf8Encode,
  type EnvelopeJson,
  type KeyRecord,
} from '../crypto'
import type { HostArgs } from '../host'
import { useAppStore, useContactsStore } from '../state'
import { installHost, installStorage, removeHost, type FakeHost } from '../state/testing'

export async function identity(phrase: string): Promise<KeyRecord> {
  await initCrypto()
  return keyRecordFromKeySet(generateKeyPairFromSeed(utf8Encode(phrase)))
}

/** An envelope sealed by `from` for `to`, as a relay would hand it out. */
export function sealed(text: string, from: KeyRecord, to: KeyRecord): EnvelopeJson {
  const b = uint8ArrayFromBase64Url
  return sealEnvelope(
    text,
    b(from.identitySecretKey),
    b(from.encryptionSecretKey),
    b(to.identityPublicKey),
    b(to.encryptionPublicKey),
    b(from.identityPublicKey),
  )
}

/** Makes `me` the identity of the active stores, with these origins and contacts. */
export function signIn(me: KeyRecord, origins: string[], contacts: Array<[string, KeyRecord]> = []): void {
  const app = useAppStore()
  app.keys = me
  app.isOnboarded = true
  // The run's list, as if read at start: saving it would also tell the host.
  app.origins = [...origins]
  const book = useContactsStore()
  for (const [name, peer] of contacts) book.addContact(peer.identityPublicKey, peer.encryptionPublicKey, name)
}

export interface RelayCall {
  origin: string
  /** ms since the recorder was installed */
  at: number
  args: HostArgs
}

/** Answers the relay command `command` with `answer(origin, n)` for the n-th
 *  call (throw a text to fail it), and records every call. */
export function recordRelay(host: FakeHost, command: string, answer: (origin: string, n: number) => unknown): RelayCall[] {
  const calls: RelayCall[] = []
  const start = Date.now()
  host.handlers.set(command, (args) => {
    const origin = `${String(args.host)}:${String(args.port)}`
    calls.push({ origin, at: Date.now() - start, args })
    return answer(origin, calls.length)
  })
  return calls
}

/** Makes the next answers to `command` wait until `release` is called. */
export function holdRelay(host: FakeHost, command: string): { release: (result: unknown) => void } {
  const held = { release: (_result: unknown): void => {} }
  host.handlers.set(command, () => new Promise((resolve) => (held.release = resolve)))
  return held
}

/** Fresh stores, storage and host, the clock at `now` and the console quiet
 *  (tests read what it was told through the spies). */
export function freshRun(now: number): FakeHost {
  setActivePinia(createPinia())
  installStorage()
  vi.useFakeTimers({ now })
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  return installHost()
}

export function endRun(): void {
  removeHost()
  vi.useRealTimers()
  vi.restoreAllMocks()
}

/** Where and when (ms) calls go when both origins fail every attempt:
 *  a pass over the list, 1000 ms, a pass, 2000 ms, a pass. */
export function threePasses(first: string, second: string): Array<[string, number]> {
  return [
    [first, 0],
    [second, 0],
    [first, 1000],
    [second, 1000],
    [first, 3000],
    [second, 3000],
  ]
}
