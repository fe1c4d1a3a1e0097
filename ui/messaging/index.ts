// Messaging engine: relay origins, sending with retry, polling.

export { parseOrigin, withRetry } from './retry'
export { pushToRelay, sendMessage } from './send'
export { signPollTimestamp, pollRelay, pollMessages, fileWaiting, startPolling, stopPolling, POLL_INTERVAL_MS } from './poll'

export type { Origin } from './retry'
