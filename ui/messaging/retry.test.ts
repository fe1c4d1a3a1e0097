import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { parseOrigin, withRetry } from './retry'

describe('parseOrigin', () => {
  it.each([
    ['relay.example:12000', 'relay.example', 12000],
    ['relay:12000abc', 'relay', 12000],
    ['relay: 42', 'relay', 42],
    ['relay:+7', 'relay', 7],
    ['relay:-1', 'relay', -1],
    ['relay:1:2', 'relay', 1],
    [':5', '', 5],
    [' relay :8', ' relay ', 8],
    ['relay:abc', 'relay', NaN],
    ['relay:', 'relay', NaN],
    ['relay', 'relay', NaN],
    ['[::1]:80', '[', NaN],
  ])('splits %j', (origin, host, port) => {
    expect(parseOrigin(origin)).toEqual({ host, port })
  })
})

describe('withRetry', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }))
  afterEach(() => vi.useRealTimers())

  function attemptsFailing(failures: number) {
    const times: number[] = []
    const attempt = async () => {
      times.push(Date.now())
      if (times.length <= failures) throw new Error(`failure ${times.length}`)
      return 'done'
    }
    return { times, attempt }
  }

  it.each([
    [0, [0], 'done'],
    [1, [0, 1000], 'done'],
    [2, [0, 1000, 3000], 'done'],
    [3, [0, 1000, 3000], 'failure 3'],
    [5, [0, 1000, 3000], 'failure 3'],
  ])('with %i failing attempts runs at %j and ends with %j', async (failures, times, outcome) => {
    const run = attemptsFailing(failures)
    const result = withRetry(run.attempt).catch((error: Error) => error.message)
    await vi.runAllTimersAsync()
    await expect(result).resolves.toBe(outcome)
    expect(run.times).toEqual(times)
    expect(vi.getTimerCount()).toBe(0)
  })
})
