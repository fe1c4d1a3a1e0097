// Polling: fetch the envelopes waiting for our identity, open them and file
// their texts; keep the connection status.

import { watch } from 'vue'
import {
  initCrypto,
  openEnvelopeBytes,
  publicKeyFromBase64,
  publicKeyToBase64,
  receivedEnvelopeFromJSON,
  sealEnvelopeBytes,
  sign,
  uint8ArrayFromBase64Url,
  uint8ArrayFromNumber,
  uint8ArrayToBase64Url,
  type Envelope,
  type KeyRecord,
} from '../crypto'
import { invoke, isInHost } from '../host'
import { errorText } from '../failure'
import { useAppStore, useContactsStore, useMessagesStore } from '../state'
import type { AppStore, ConnectionStatus, ContactsStore, MessagesStore } from '../state'
import type { ArrivedMessage } from '../state/messages'
import { decodeContent, encodeReceipt, isMessageId, MAX_RECEIPT_IDS } from './content'
import { afterPoll, deliverOutbox } from './outbox'
import { waitingFrom, type WaitingEnvelope } from './waiting'
import { usePollingStore, type PollingStore } from './polling'
import { firstAnswering, withRetry } from './retry'

export const POLL_INTERVAL_MS = 5000

/** The most envelopes filed in one step of the history. */
const ADD_BATCH = 500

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
 * One poll. Resolves true when a relay answered, false when there was nothing
 * to poll for (no identity, no origins, or the host receives by itself);
 * rejects, offline, when every attempt failed. `activePeer` is the identity
 * key of the open chat, or "" when none is open.
 */
export async function pollMessages(activePeer = ''): Promise<boolean> {
  const app = useAppStore()
  // The host receives by itself and tells us: a poll of ours would only take
  // envelopes from relays that hand them out once.
  if (usePollingStore().isDelivering()) return false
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

  try {
    await withRetry(() =>
      firstAnswering(() => app.origins, 'Failed to poll from ', (host, port) => {
        const { signature, timestamp } = first ?? fresh()
        first = undefined
        return pollRelay(host, port, keys.identityPublicKey, signature, timestamp)
      }),
    )
  } catch (error) {
    app.setConnectionStatus('offline')
    afterPoll(false)
    throw error
  }
  app.setConnectionStatus('online')
  afterPoll(true)

  // The host kept the batch before answering; it is filed from there, with
  // anything an earlier run left unfiled.
  await openWaiting(keys, activePeer)
  return true
}

/**
 * Opens and files the envelopes the host keeps for `keys`, in their order of
 * arrival, each at most once. Only those of contacts (and one's own) are
 * read, a page at a time; `senders` narrows that to the given keys (a contact
 * just added). An envelope from someone who is not a contact yet stays waiting
 * (sealed, in the host) until that contact is added; one that cannot be
 * opened is dropped with a log line. Runs one at a time.
 */
export function openWaiting(keys: KeyRecord | null = useAppStore().keys, activePeer = '', senders?: readonly string[]): Promise<void> {
  return usePollingStore().queueOpening(() => openWaitingNow(keys, activePeer, senders))
}

async function openWaitingNow(keys: KeyRecord | null, activePeer: string, senders?: readonly string[]): Promise<void> {
  if (keys === null) return
  const from = senders ?? [keys.identityPublicKey, ...useContactsStore().contacts.map((c) => c.identityPublicKey)]
  try {
    for await (const page of waitingFrom(from)) {
      // Not filed: they stay waiting, and the next poll reads them again.
      if (!(await openEnvelopes(keys, page, activePeer))) return
    }
  } catch (error) {
    console.error('Failed to read waiting envelopes:', error)
  }
}

/** Opens and files `waiting`; false when the history could not file them
 *  (they stay waiting in the host). */
async function openEnvelopes(keys: KeyRecord, waiting: readonly WaitingEnvelope[], activePeer: string): Promise<boolean> {
  const app = useAppStore()
  const contacts = useContactsStore()
  const messages = useMessagesStore()
  await initCrypto()
  const opened: ArrivedMessage[] = []
  const receipts: Array<{ seq: number; peer: string; ids: string[] }> = []
  const drop = (seq: number): Promise<unknown> =>
    invoke('history:drop', { seq }).catch((dropError: unknown) => console.error('Failed to drop envelope:', dropError))
  for (const item of waiting) {
    try {
      const envelope = receivedEnvelopeFromJSON(item.envelope)
      const sender = publicKeyToBase64(envelope.from)
      const contact = contacts.contacts.find((c) => c.identityPublicKey === sender)
      if (contact === undefined && sender !== keys.identityPublicKey) continue
      const peerEncryptionKey = publicKeyFromBase64(contact?.encryptionPublicKey ?? keys.encryptionPublicKey)
      const plaintext = openEnvelopeBytes(envelope, uint8ArrayFromBase64Url(keys.encryptionSecretKey), peerEncryptionKey)
      const content = decodeContent(plaintext)
      plaintext.fill(0)
      if (content.kind === 'text') {
        opened.push({ seq: item.seq, peer: sender, messageId: envelope.messageId, content: content.text, sentAt: envelope.timestamp })
      } else if (content.kind === 'receipt' && contact !== undefined) {
        receipts.push({ seq: item.seq, peer: sender, ids: content.ids })
      } else {
        // A kind this version does not know, or a receipt from oneself: nothing to show.
        console.warn('Ignored an envelope of another kind:', content.kind)
        await drop(item.seq)
      }
    } catch (error) {
      console.error('Failed to decrypt envelope:', error)
      await drop(item.seq)
    }
  }
  // A receipt turns the named own messages to "received"; it is never filed,
  // and never answered.
  for (const receipt of receipts) {
    try {
      await messages.setState(receipt.peer, receipt.ids, 'received')
    } catch (error) {
      console.error('Failed to store history:', error)
      continue
    }
    await drop(receipt.seq)
  }
  // Each batch is filed in one step of the history; the history files a
  // relay's repeat of a (sender, message id) it has filed before as nothing.
  for (let start = 0; start < opened.length; start += ADD_BATCH) {
    // All data were cleared while the relay answered: file nothing.
    if (app.keys === null) return true
    const batch = opened.slice(start, start + ADD_BATCH)
    let filed: Array<unknown>
    try {
      filed = await messages.addReceived(batch, keys.identityPublicKey)
    } catch (error) {
      // The envelopes stay waiting; the next poll tries again.
      console.error('Failed to store message:', error)
      return false
    }
    if (app.receipts) await sendReceipts(keys, batch.filter((_, i) => filed[i] !== null && filed[i] !== undefined), contacts, messages)
    if (activePeer !== '' && batch.some((f) => f.peer === activePeer)) messages.markRead(activePeer)
  }
  return true
}

/** What the host answers when it has news: the reception status, how far
 *  the page has been told, and the envelopes it kept since. */
interface Delivered {
  status: ConnectionStatus
  seen: number
  envelopes: WaitingEnvelope[]
  /** More was waiting than one answer carries: the rest is read in pages. */
  more?: boolean
}

const DELIVERY_RETRY_MS = 5000

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

/** Resolves once an identity is signed in, or delivery run `run` is stopped. */
function signedIn(run: number, app: AppStore, polling: PollingStore): Promise<void> {
  return new Promise((resolve) => {
    const stop = watch(
      () => app.keys !== null || !polling.deliveryRunning(run),
      (ready) => {
        if (!ready) return
        queueMicrotask(() => stop())
        resolve()
      },
      { immediate: true },
    )
  })
}

/**
 * Lets the host receive: it holds a waiting poll at every relay, keeps what
 * arrives, and answers `delivery:next` as soon as there is something to file
 * (or the reception status changed). Each batch costs the page two calls:
 * this one and the filing. Resolves false at once when the host has no such
 * command (the page then polls by itself).
 */
async function deliver(run: number, activePeer: () => string): Promise<boolean> {
  const polling = usePollingStore()
  const app = useAppStore()
  let seen = 0
  while (polling.deliveryRunning(run)) {
    const keys = app.keys
    if (keys === null) {
      await signedIn(run, app, polling)
      continue
    }
    let answer: Delivered
    try {
      answer = await invoke<Delivered>('delivery:next', { identityPublicKey: keys.identityPublicKey, seen })
    } catch (error) {
      if (errorText(error).startsWith('Command delivery:next not found')) return false
      console.error('Failed to poll messages:', error)
      app.setConnectionStatus('offline')
      seen = 0
      await pause(DELIVERY_RETRY_MS)
      continue
    }
    if (!polling.deliveryRunning(run) || app.keys?.identityPublicKey !== keys.identityPublicKey) continue
    app.setConnectionStatus(answer.status)
    seen = answer.seen
    if (answer.envelopes.length > 0 || answer.more === true) {
      // Not filed: the next call asks for everything still waiting.
      await polling.queueOpening(async () => {
        if (!(await openEnvelopes(keys, answer.envelopes, activePeer()))) seen = 0
        else if (answer.more === true) await openWaitingNow(keys, activePeer())
      })
    }
  }
  return true
}

/** Tells each contact which of their messages were filed, one receipt per
 *  contact and batch, through the outbox like a message. */
async function sendReceipts(
  keys: KeyRecord,
  filed: readonly ArrivedMessage[],
  contacts: ContactsStore,
  messages: MessagesStore,
): Promise<void> {
  const ids = new Map<string, string[]>()
  for (const filing of filed.filter((f) => isMessageId(f.messageId))) ids.set(filing.peer, [...(ids.get(filing.peer) ?? []), filing.messageId])
  let queued = false
  for (const [peer, list] of ids) {
    const contact = contacts.contacts.find((c) => c.identityPublicKey === peer)
    if (contact === undefined || peer === keys.identityPublicKey) continue
    for (let start = 0; start < list.length; start += MAX_RECEIPT_IDS) {
      try {
        const b = uint8ArrayFromBase64Url
        const envelope = sealEnvelopeBytes(
          encodeReceipt(list.slice(start, start + MAX_RECEIPT_IDS)),
          b(keys.identitySecretKey),
          b(keys.encryptionSecretKey),
          b(contact.identityPublicKey),
          b(contact.encryptionPublicKey),
          b(keys.identityPublicKey),
        )
        await messages.queueEnvelope(peer, envelope)
        queued = true
      } catch (error) {
        console.error('Failed to send a receipt:', error)
      }
    }
  }
  if (queued) void deliverOutbox(false)
}

/** One poll nobody waits for (a timer's tick, a sign-in): its failure is
 *  logged here, since ticks do not wait for each other. */
export function pollNow(activePeer: string): void {
  pollMessages(activePeer).catch((error: unknown) => console.error('Failed to poll messages:', error))
}

/** Polls at once, then every 5000 ms, each time with the open chat's peer key
 *  as `activePeer` gives it at that moment. Does nothing if already running. */
export function startPolling(activePeer: () => string = () => ''): void {
  const polling = usePollingStore()
  if (!isInHost()) {
    polling.startTimer(() => pollNow(activePeer()), POLL_INTERVAL_MS)
    return
  }
  if (polling.isDelivering()) return
  const run = polling.startDelivery()
  deliver(run, activePeer)
    .then((delivered) => {
      if (delivered || !polling.deliveryRunning(run)) return
      // A host without its own receiving: the page polls every 5 seconds.
      polling.stopDelivery()
      polling.startTimer(() => pollNow(activePeer()), POLL_INTERVAL_MS)
    })
    .catch((error: unknown) => console.error('Failed to poll messages:', error))
}

export function stopPolling(): void {
  const polling = usePollingStore()
  polling.stopDelivery()
  polling.stopTimer()
}
