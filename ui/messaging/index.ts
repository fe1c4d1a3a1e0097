// Messaging engine: relay origins, sending through the outbox, polling.

export { parseOrigin, withRetry } from './retry'
export { pushToRelay, queueMessage, sendMessage } from './send'
export { afterPoll, deliverOutbox, retryNow } from './outbox'
export { signPollTimestamp, pollRelay, pollMessages, pollNow, openWaiting, startPolling, stopPolling, POLL_INTERVAL_MS } from './poll'
export { STATE_LABELS, nextState, backgroundWait, type MessageState, type StateEvent } from './states'
export { decodeContent, encodeReceipt, CONTENT_MARK, type Content } from './content'

export type { Origin } from './retry'
