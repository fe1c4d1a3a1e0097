// What polling keeps between calls: the timer and the queue that files one
// batch at a time. (Which envelopes were filed is kept by the history.) Held
// by a store, so each Pinia (each run of the page, each test) starts with
// none of them.

import { defineStore } from 'pinia'
import { ref } from 'vue'

export const usePollingStore = defineStore('polling', () => {
  // Plain closure state, not store state: nothing renders from it, and the
  // timer handle and the promise chain are not data to make reactive.
  let timer: ReturnType<typeof setInterval> | undefined
  let opening: Promise<void> = Promise.resolve()

  /** Runs `tick` at once, then every `intervalMs`. False, and nothing done,
   *  when a timer already runs. */
  function startTimer(tick: () => void, intervalMs: number): boolean {
    if (timer !== undefined) return false
    tick()
    timer = setInterval(tick, intervalMs)
    return true
  }

  function stopTimer(): void {
    if (timer === undefined) return
    clearInterval(timer)
    timer = undefined
  }

  /** Runs `run` after every filing queued before it; a failed one does not
   *  stop the queue. */
  function queueOpening(run: () => Promise<void>): Promise<void> {
    const next = opening.then(run)
    opening = next.catch(() => undefined)
    return next
  }

  // The host's delivery loop, when it runs: its run number, so that a stop
  // ends the loop that was running and a later start is a new one. Refs, so
  // that a loop waiting for a sign-in also wakes when it is stopped.
  const deliveryRun = ref(0)
  const delivering = ref(false)

  /** Marks a delivery loop as running; its number, to ask `deliveryRunning`. */
  function startDelivery(): number {
    delivering.value = true
    deliveryRun.value += 1
    return deliveryRun.value
  }

  function deliveryRunning(run: number): boolean {
    return delivering.value && run === deliveryRun.value
  }

  /** True while the host tells the page what it received: then the page never polls itself. */
  function isDelivering(): boolean {
    return delivering.value
  }

  function stopDelivery(): void {
    delivering.value = false
  }

  return { startTimer, stopTimer, queueOpening, startDelivery, deliveryRunning, isDelivering, stopDelivery }
})

export type PollingStore = ReturnType<typeof usePollingStore>
