// Where an own message stands, and what moves it. A state only moves forward
// (the history enforces the same rule): a relay's confirmation makes it
// "sent", the peer's receipt "received", whatever the order they arrive in.

export type MessageState = 'sending' | 'sent' | 'received' | 'failed'

export type StateEvent =
  /** a relay confirmed reception */
  | 'confirmed'
  /** the peer's Vorn filed it */
  | 'receipt'
  /** the retries gave up */
  | 'gaveUp'
  /** "Réessayer" */
  | 'retry'

const TABLE: Record<MessageState, Partial<Record<StateEvent, MessageState>>> = {
  sending: { confirmed: 'sent', receipt: 'received', gaveUp: 'failed' },
  failed: { confirmed: 'sent', receipt: 'received', retry: 'sending' },
  sent: { receipt: 'received' },
  received: {},
}

/** The state after `event`; the same state when the event does not apply. */
export function nextState(state: MessageState, event: StateEvent): MessageState {
  return TABLE[state][event] ?? state
}

/** The state a step to `target` reaches from `state` (as the history does it). */
export function stepTo(state: MessageState, target: MessageState): MessageState {
  const event: Record<MessageState, StateEvent> = { sending: 'retry', sent: 'confirmed', received: 'receipt', failed: 'gaveUp' }
  return nextState(state, event[target])
}

export const STATE_LABELS: Record<MessageState, string> = {
  sending: 'Envoi…',
  sent: 'Envoyé',
  received: 'Reçu',
  failed: "Échec de l'envoi",
}

export function isMessageState(value: unknown): value is MessageState {
  return value === 'sending' || value === 'sent' || value === 'received' || value === 'failed'
}

/** After the first send's retries gave up, the outbox tries again on its own
 *  after 4 s, then twice as long each time, at most 5 minutes apart. */
export const FIRST_BACKGROUND_WAIT_MS = 4000
export const MAX_BACKGROUND_WAIT_MS = 5 * 60 * 1000

/** The wait before background pass `n` (0 for the first after a failure). */
export function backgroundWait(n: number): number {
  return Math.min(FIRST_BACKGROUND_WAIT_MS * 2 ** Math.min(n, 20), MAX_BACKGROUND_WAIT_MS)
}
