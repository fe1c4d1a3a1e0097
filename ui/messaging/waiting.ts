// The envelopes the host keeps until they are filed, read a page at a time
// and only from the senders asked for: strangers may have left a great deal.

import { invoke } from '../host'

export interface WaitingEnvelope {
  seq: number
  sender: string
  envelope: unknown
}

/** Envelopes read in one call: each holds at most 96 KiB of text, so a page
 *  stays near 10 MB whatever waits. */
export const WAITING_PAGE = 100

/** The envelopes the host keeps from `senders`, oldest first, in pages. */
export async function* waitingFrom(senders: readonly string[]): AsyncGenerator<WaitingEnvelope[]> {
  if (senders.length === 0) return
  let after = 0
  for (;;) {
    const page = await invoke<WaitingEnvelope[]>('history:waiting', { senders: [...senders], after, limit: WAITING_PAGE })
    const last = page.at(-1)
    if (last !== undefined) yield page
    if (last === undefined || page.length < WAITING_PAGE) return
    after = last.seq
  }
}
