// The retry rule shared by sending and polling, and the pass over the relay
// origins that each attempt makes.

import { errorText } from '../failure'

const ATTEMPTS = 3
const FIRST_WAIT_MS = 1000

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

/** Runs `attempt` up to three times, waiting 1000 ms after the first failure
 *  and 2000 ms after the second. Fails with the third attempt's error. */
export async function withRetry<T>(attempt: () => Promise<T>): Promise<T> {
  for (let k = 1; ; k++) {
    try {
      return await attempt()
    } catch (error) {
      if (k >= ATTEMPTS) throw error
      await wait(FIRST_WAIT_MS * 2 ** (k - 1))
    }
  }
}

export interface Origin {
  host: string
  port: number
}

/** Splits "host:port". The port is the leading number of the piece after the
 *  first colon (NaN when there is none); the host bridge refuses a port that
 *  is not a number in 0–65535, and the origin then counts as failed. */
export function parseOrigin(origin: string): Origin {
  const pieces = origin.split(':')
  const host = pieces[0] ?? ''
  const port = pieces.length > 1 ? parseInt(pieces[1] ?? '', 10) : NaN
  return { host, port }
}

/**
 * One attempt: asks the origins in list order, read afresh, until one
 * answers. Each failure is logged as `${failurePrefix}${origin}:` and the
 * error; when none answers, the attempt fails naming the last error.
 */
export async function firstAnswering<T>(
  origins: () => readonly string[],
  failurePrefix: string,
  call: (host: string, port: number) => Promise<T>,
): Promise<T> {
  // An empty list here means it was emptied while a send or poll waited
  // between attempts; there is no relay error to name.
  let last: unknown = 'No origins configured'
  for (const origin of [...origins()]) {
    const { host, port } = parseOrigin(origin)
    try {
      return await call(host, port)
    } catch (error) {
      last = error
      console.warn(`${failurePrefix}${origin}:`, error)
    }
  }
  throw new Error(`Failed to connect to any relay: ${errorText(last)}`)
}
