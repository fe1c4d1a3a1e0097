import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { KeyRecord } from '../crypto'
import { useMessagesStore } from '../state'
import type { FakeHost } from '../state/testing'
import { afterPoll, deliverOutbox, retryNow } from './outbox'
import { queueMessage } from './send'
import { endRun, freshRun, identity, recordRelay, signIn, type RelayCall } from './testing'

const A = '127.0.0.1:12000'

let alice: KeyRecord
let bob: KeyRecord
let carol: KeyRecord
let host: FakeHost
let pushes: RelayCall[]
let relayUp: boolean

beforeAll(async () => {
  alice = await identity('alice phrase for the outbox tests')
  bob = await identity('bob phrase for the outbox tests')
  carol = await identity('carol phrase for the outbox tests')
})

beforeEach(() => {
  host = freshRun(0)
  relayUp = false
  pushes = recordRelay(host, 'push_envelope', () => {
    if (!relayUp) throw 'Failed to connect: Connection refused'
    return null
  })
  signIn(alice, [A], [
    ['Bob', bob],
    ['Carol', carol],
  ])
})

afterEach(endRun)

/** Each push as [time, the message's id]. */
function pushed(): Array<[number, string]> {
  return pushes.map((p) => [p.at, (p.args.envelope as { messageId: string }).messageId])
}

function stateOf(id: string): unknown {
  return host.history.messages.find((m) => m.message.id === id)?.message.state
}

describe('the outbox', () => {
  it('tries a send three times, then again on its own with a growing wait capped at 5 minutes', async () => {
    const m = await queueMessage(bob.identityPublicKey, 'un')
    const first = deliverOutbox(true)
    await vi.advanceTimersByTimeAsync(3000)
    await first
    expect(stateOf(m.id)).toBe('failed')
    expect(host.history.messages[0]?.message.reason).toBe('Failed to connect to any relay: Failed to connect: Connection refused')
    // 4 s, 8 s, 16 s … after each failed pass, then never more than 5 minutes.
    await vi.advanceTimersByTimeAsync(4000 + 8000 + 16000 + 32000 + 64000 + 128000 + 256000 + 300000 + 300000)
    const gaps = pushed()
      .map(([at]) => at)
      .map((at, i, all) => at - (all[i - 1] ?? 0))
    expect(gaps).toEqual([0, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000])
    // The same envelope every time.
    expect(new Set(pushes.map((p) => JSON.stringify(p.args.envelope))).size).toBe(1)
    expect(stateOf(m.id)).toBe('failed')
  })

  it('sends what waits, oldest first, once a relay answers a poll again, and each once', async () => {
    const ids: string[] = []
    for (const text of ['un', 'deux', 'trois']) ids.push((await queueMessage(bob.identityPublicKey, text)).id)
    const first = deliverOutbox(true)
    await vi.advanceTimersByTimeAsync(3000)
    await first
    // The first could not go: the later ones were not offered before it.
    expect(new Set(pushed().map(([, id]) => id))).toEqual(new Set([ids[0]]))
    expect(ids.map(stateOf)).toEqual(['failed', 'failed', 'failed'])

    relayUp = true
    pushes.length = 0
    afterPoll(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(pushed().map(([, id]) => id)).toEqual(ids)
    expect(ids.map(stateOf)).toEqual(['sent', 'sent', 'sent'])
    expect(host.history.outbox).toEqual([])
    // Nothing is left to send: the scheduled pass and later polls push nothing.
    afterPoll(true)
    await vi.advanceTimersByTimeAsync(600_000)
    expect(pushes).toHaveLength(3)
  })

  it('"Réessayer" pushes at once, without waiting for the scheduled pass', async () => {
    const m = await queueMessage(bob.identityPublicKey, 'un')
    const first = deliverOutbox(true)
    await vi.advanceTimersByTimeAsync(3000)
    await first
    relayUp = true
    const retried = retryNow(bob.identityPublicKey, m.id)
    await vi.advanceTimersByTimeAsync(0)
    await retried
    expect(pushed().at(-1)).toEqual([3000, m.id])
    expect(stateOf(m.id)).toBe('sent')
    expect(useMessagesStore().getConversation(bob.identityPublicKey)?.lastState).toBe('sent')
  })

  it('never sends a message whose conversation was deleted before it went out', async () => {
    const mine = await queueMessage(bob.identityPublicKey, 'à oublier')
    const kept = await queueMessage(carol.identityPublicKey, 'à garder')
    const first = deliverOutbox(true)
    await vi.advanceTimersByTimeAsync(3000)
    await first
    useMessagesStore().deleteConversation(bob.identityPublicKey)
    relayUp = true
    pushes.length = 0
    afterPoll(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(pushed().map(([, id]) => id)).toEqual([kept.id])
    expect(pushed().map(([, id]) => id)).not.toContain(mine.id)
  })

  it('sends after a restart what an earlier run left unsent, even before a poll succeeds', async () => {
    const ids: string[] = []
    for (const text of ['un', 'deux']) ids.push((await queueMessage(bob.identityPublicKey, text)).id)
    // The run ends before any push; a new one starts over the same history.
    setActivePinia(createPinia())
    signIn(alice, [A], [['Bob', bob]])
    relayUp = true
    afterPoll(false)
    await vi.advanceTimersByTimeAsync(0)
    expect(pushed().map(([, id]) => id)).toEqual(ids)
    expect(ids.map(stateOf)).toEqual(['sent', 'sent'])
    // Later failed polls look no more.
    afterPoll(false)
    expect(pushes).toHaveLength(2)
  })
})
