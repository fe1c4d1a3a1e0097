// Polling: fetch the envelopes waiting for our identity, open them and file
// their texts; keep the connection status.

import {
  initCrypto,
  openEnvelope,
  publicKeyFromBase64,
  publicKeyToBase64,
  receivedEnvelopeFromJSON,
  sign,
  uint8ArrayFromBase64Url,
  uint8ArrayFromNumber,
  uint8ArrayToBase64Url,
  type Envelope,
} from '../crypto'
import { invoke } from '../host'
import { useAppStore, useContactsStore, useMessagesStore } from '../state'
import { FiledEnvelopes } from './filed'
import { firstAnswering, withRetry } from './retry'

export const POLL_INTERVAL_MS = 5000

const filedEnvelopes = new FiledEnvelopes()

/** The poll signature: Ed25519 over the timestamp as 8 big-endian bytes. */
export function signPollTimestamp(identitySecretKey: Uint8Array, timestamp: number): string {
  return uint8ArrayToBase64Url(sign(uint8ArrayFromNumber(timestamp, 8), identitySecretKey))
}

/** The envelopes one relay holds for the identity. An element that cannot be
 *  read fails the whole call, so the next origin is asked. */
export async function pollRelay(
  host: string,
  port: number,
  identityPublicKey: string,
  signature: string,
  timestamp: number,
): Promise<Envelope[]> {
  const answer = await invoke<unknown>('poll_envelopes', { host, port, identityPublicKey, signature, timestamp })
  if (!Array.isArray(answer)) throw new Error('Unexpected poll answer: not a list')
  return answer.map((element: unknown) => receivedEnvelopeFromJSON(element))
}

/**
 * One poll. Resolves true when a relay answered, false when no poll was made
 * (no identity or no origins) or every attempt failed. `activePeer` is the
 * identity key of the open chat, or "" when none is open.
 */
export async function pollMessages(activePeer = ''): Promise<boolean> {
  const app = useAppStore()
  // The identity this poll signs for is the one whose envelopes come back,
  // so the same record opens and files them even if it is replaced meanwhile.
  const keys = app.keys
  if (keys === null || app.origins.length === 0) return false

  await initCrypto()
  const secretKey = uint8ArrayFromBase64Url(keys.identitySecretKey)
  // A fresh signature for each relay and each attempt, each newer than the
  // last: a poll seen on its way to one relay, or turned away, is then
  // older than the next one this client sends anywhere.
  let lastTimestamp = 0
  const fresh = (): { signature: string; timestamp: number } => {
    const timestamp = Math.max(Date.now(), lastTimestamp + 1)
    lastTimestamp = timestamp
    return { signature: signPollTimestamp(secretKey, timestamp), timestamp }
  }
  // The first is signed here, so an unusable key fails before any relay is asked.
  let first: { signature: string; timestamp: number } | undefined = fresh()

  let batch: Envelope[]
  try {
    batch = await withRetry(() =>
      firstAnswering(() => app.origins, 'Failed to poll from ', (host, port) => {
        const { signature, timestamp } = first ?? fresh()
        first = undefined
        return pollRelay(host, port, keys.identityPublicKey, signature, timestamp)
      }),
    )
  } catch (error) {
    console.error('Failed to poll messages:', error)
    app.setConnectionStatus('offline')
    return false
  }
  app.setConnectionStatus('online')

  const contacts = useContactsStore()
  const messages = useMessagesStore()
  for (const envelope of batch) {
    try {
      // All data were cleared while the relay answered: file nothing.
      if (app.keys === null) throw new Error('Not initialized')
      const sender = publicKeyToBase64(envelope.from)
      const contact = contacts.contacts.find((c) => c.identityPublicKey === sender)
      const peerEncryptionKey = publicKeyFromBase64(contact?.encryptionPublicKey ?? keys.encryptionPublicKey)
      const text = openEnvelope(envelope, uint8ArrayFromBase64Url(keys.encryptionSecretKey), peerEncryptionKey)
      if (filedEnvelopes.first(keys.identityPublicKey, sender, envelope.messageId))
        messages.addMessage(sender, text, false, keys.identityPublicKey)
      if (activePeer !== '' && activePeer === sender) messages.markRead(sender)
    } catch (error) {
      console.error('Failed to decrypt envelope:', error)
    }
  }
  return true
}

let timer: ReturnType<typeof setInterval> | undefined

function pollNow(activePeer: () => string): void {
  // Ticks do not wait for each other; a poll that fails before reaching a
  // relay (an unusable key record) must not surface as an unhandled rejection.
  pollMessages(activePeer()).catch((error: unknown) => console.error('Failed to poll messages:', error))
}

/** Polls at once, then every 5000 ms, each time with the open chat's peer key
 *  as `activePeer` gives it at that moment. Does nothing if already running. */
export function startPolling(activePeer: () => string = () => ''): void {
  if (timer !== undefined) return
  pollNow(activePeer)
  timer = setInterval(() => pollNow(activePeer), POLL_INTERVAL_MS)
}

export function stopPolling(): void {
  if (timer === undefined) return
  clearInterval(timer)
  timer = undefined
}
