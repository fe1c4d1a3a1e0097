// What the outbox's delivery keeps between passes: the one pass running, the
// timer of the next background pass, and how many passes failed in a row.
// Held by a store, so each Pinia (each run of the page, each test) starts
// with none of them.

import { defineStore } from 'pinia'

export const useOutboxRunStore = defineStore('outboxRun', () => {
  // Plain closure state: nothing renders from it.
  let running: Promise<void> | undefined
  let again: { withRetries: boolean } | undefined
  let timer: ReturnType<typeof setTimeout> | undefined
  let failures = 0
  /** Whether envelopes may be waiting: unknown at start, so the first look
   *  reads the outbox. */
  let waiting = true
  let looked = false
  let lastError = ''

  /** Runs `pass` now, or once after the running one when one runs (the
   *  requests made meanwhile merge into that one). */
  function run(pass: (withRetries: boolean) => Promise<void>, withRetries: boolean): Promise<void> {
    if (running !== undefined) {
      again = { withRetries: withRetries || (again?.withRetries ?? false) }
      return running
    }
    cancelTimer()
    running = (async () => {
      try {
        let next: { withRetries: boolean } | undefined = { withRetries }
        while (next !== undefined) {
          again = undefined
          await pass(next.withRetries)
          next = again
        }
      } finally {
        running = undefined
      }
    })()
    return running
  }

  function schedule(ms: number, tick: () => void): void {
    cancelTimer()
    timer = setTimeout(() => {
      timer = undefined
      tick()
    }, ms)
  }

  function cancelTimer(): void {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  return {
    run,
    schedule,
    cancelTimer,
    isRunning: () => running !== undefined,
    /** Counts a failed pass; gives how many failed in a row before it. */
    failed: (error: string) => {
      lastError = error
      return failures++
    },
    lastError: () => lastError,
    succeeded: () => {
      failures = 0
    },
    setWaiting: (value: boolean) => {
      waiting = value
    },
    isWaiting: () => waiting,
    /** True the first time only. */
    firstLook: () => {
      const first = !looked
      looked = true
      return first
    },
  }
})
