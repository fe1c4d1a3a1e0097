// Delivery of the outbox: every envelope the history keeps until a relay
// confirmed it, pushed oldest first, the same envelope each time. A pass
// stops at the first envelope no relay takes, so that nothing overtakes an
// older message; what it could not push is marked failed, and the outbox
// tries again on its own with a growing wait, at once when a relay answers
// a poll again, and when the user asks ("Réessayer").

import { invoke } from '../host'
import { errorText } from '../failure'
import { useAppStore, useMessagesStore } from '../state'
import type { Outgoing } from '../state/messages'
import { useOutboxRunStore } from './outboxRun'
import { firstAnswering, withRetry } from './retry'
import { backgroundWait } from './states'
import type { EnvelopeJson } from '../crypto'

/** Hands one envelope to one relay; resolves once the relay confirmed it. */
export async function pushToRelay(host: string, port: number, envelope: EnvelopeJson): Promise<void> {
  await invoke('push_envelope', {
    host,
    port,
    envelope: {
      to: envelope.to,
      from: envelope.from,
      ciphertext: envelope.ciphertext,
      nonce: envelope.nonce,
      timestamp: envelope.timestamp,
      messageId: envelope.messageId,
      signature: envelope.signature,
    },
  })
}

function pushOnce(envelope: EnvelopeJson): Promise<void> {
  const app = useAppStore()
  return firstAnswering(() => app.origins, 'Failed to push to ', (host, port) => pushToRelay(host, port, envelope))
}

/** Ids by peer, in order. */
function byPeer(items: readonly Outgoing[]): Map<string, string[]> {
  const out = new Map<string, string[]>()
  for (const item of items) out.set(item.peer, [...(out.get(item.peer) ?? []), item.id])
  return out
}

async function pass(withRetries: boolean): Promise<void> {
  const messages = useMessagesStore()
  const run = useOutboxRunStore()
  let list: Outgoing[]
  try {
    list = await messages.readOutbox()
  } catch (error) {
    console.error('Failed to read the outbox:', error)
    return
  }
  let seen = messages.removals()
  for (let i = 0; i < list.length; i++) {
    // A conversation deleted meanwhile takes its envelopes out: read again.
    if (messages.removals() !== seen) {
      seen = messages.removals()
      list = await messages.readOutbox()
      i = -1
      continue
    }
    const item = list[i]!
    try {
      await (withRetries ? withRetry(() => pushOnce(item.envelope)) : pushOnce(item.envelope))
    } catch (error) {
      const reason = errorText(error)
      console.error('Failed to send message:', error)
      for (const [peer, ids] of byPeer(list.slice(i))) {
        await messages.setState(peer, ids, 'failed', reason).catch((markError: unknown) => console.error('Failed to store history:', markError))
      }
      run.setWaiting(true)
      const wait = backgroundWait(run.failed(reason))
      run.schedule(wait, () => void deliverOutbox(false))
      return
    }
    await messages.setState(item.peer, [item.id], 'sent').catch((markError: unknown) => console.error('Failed to store history:', markError))
  }
  run.succeeded()
  run.setWaiting(false)
}

/** One pass over the outbox; with the retries of a send (three attempts,
 *  1 s then 2 s apart) or a single try for each envelope. */
export function deliverOutbox(withRetries: boolean): Promise<void> {
  return useOutboxRunStore().run(pass, withRetries)
}

/** "Réessayer": the failed message goes back to "sending" and is pushed at once. */
export async function retryNow(peerPublicKey: string, id: string): Promise<void> {
  await useMessagesStore().setState(peerPublicKey, [id], 'sending')
  await deliverOutbox(true)
}

/** A poll's outcome: a relay that answers again gets what waits at once; the
 *  first poll of a run looks in the outbox whatever its outcome. */
export function afterPoll(relayAnswered: boolean): void {
  const run = useOutboxRunStore()
  if (!run.isWaiting() || run.isRunning()) return
  const first = run.firstLook()
  if (!relayAnswered && !first) return
  void deliverOutbox(false)
}
