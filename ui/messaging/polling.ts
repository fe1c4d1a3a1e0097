// What polling keeps between calls: the timer and the queue that files one
// batch at a time. (Which envelopes were filed is kept by the history.) Held
// by a store, so each Pinia (each run of the page, each test) starts with
// none of them.

import { defineStore } from 'pinia'

export const usePollingStore = defineStore('polling', () => {
  // Plain closure state, not store state: nothing renders from it, and the
  // timer handle and the promise chain are not data to make reactive.
  let timer: ReturnType<typeof setInterval> | undefined
  let filing: Promise<void> = Promise.resolve()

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
  function queueFiling(run: () => Promise<void>): Promise<void> {
    const next = filing.then(run)
    filing = next.catch(() => undefined)
    return next
  }

  // The host's delivery loop, when it runs: its run number, so that a stop
  // ends the loop that was running and a later start is a new one.
  let deliveryRun = 0
  let delivering = false

  /** Marks a delivery loop as running; its number, to ask `deliveryRunning`. */
  function startDelivery(): number {
    delivering = true
    deliveryRun += 1
    return deliveryRun
  }

  function deliveryRunning(run: number): boolean {
    return delivering && run === deliveryRun
  }

  /** True while the host tells the page what it received: then the page never polls itself. */
  function isDelivering(): boolean {
    return delivering
  }

  function stopDelivery(): void {
    delivering = false
  }

  return { startTimer, stopTimer, queueFiling, startDelivery, deliveryRunning, isDelivering, stopDelivery }
})
