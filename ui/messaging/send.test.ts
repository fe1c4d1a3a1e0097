import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { openEnvelope, receivedEnvelopeFromJSON, uint8ArrayFromBase64Url, type KeyRecord } from '../crypto'
import { useAppStore, useContactsStore, useMessagesStore } from '../state'
import type { FakeHost } from '../state/testing'
import { sendMessage } from './send'
import { endRun, freshRun, threePasses, identity, recordRelay, signIn, type RelayCall } from './testing'

const A = '127.0.0.1:12000'
const B = '127.0.0.1:12001'

let alice: KeyRecord
let bob: KeyRecord
let host: FakeHost
let pushes: RelayCall[]
let refused: Set<string>

beforeAll(async () => {
  alice = await identity('alice phrase for the send tests')
  bob = await identity('bob phrase for the send tests')
})

beforeEach(() => {
  host = freshRun(0)
  refused = new Set()
  pushes = recordRelay(host, 'push_envelope', (origin, n) => {
    if (refused.has(origin)) throw `Failed to connect: Connection refused (call ${n})`
    return null
  })
})

afterEach(endRun)

function settle(promise: Promise<void>): Promise<string> {
  return promise.then(
    () => 'sent',
    (error: Error) => error.message,
  )
}

describe('sendMessage fails at once', () => {
  it.each([
    ['without an identity', 'Not initialized', () => useContactsStore().addContact(bob.identityPublicKey, bob.encryptionPublicKey)],
    [
      'to a peer with a conversation but no contact',
      'Contact not found',
      () => {
        signIn(alice, [A])
        useMessagesStore().addMessage(bob.identityPublicKey, 'hi', true, alice.identityPublicKey)
      },
    ],
    ['without origins', 'No origins configured', () => signIn(alice, [], [['Bob', bob]])],
    [
      'when the contact key decodes to 31 bytes',
      'bad public key size',
      () => {
        signIn(alice, [A])
        useContactsStore().addContact(bob.identityPublicKey, bob.encryptionPublicKey.slice(0, 42))
      },
    ],
  ])('%s', async (_name, text, arrange) => {
    arrange()
    await expect(sendMessage(bob.identityPublicKey, 'bonjour')).rejects.toThrow(new Error(text))
    // No relay was asked (the history keeps the sent message).
    expect(host.calls.filter((c) => !c.command.startsWith('history:'))).toEqual([])
  })

  it('when an own key does not decode', async () => {
    signIn({ ...alice, identitySecretKey: 'A' }, [A], [['Bob', bob]])
    await useContactsStore().hostKnows()
    host.calls.length = 0 // adding Bob told the host its contacts
    await expect(sendMessage(bob.identityPublicKey, 'bonjour')).rejects.toThrow()
    expect(host.calls).toEqual([])
  })
})

describe('sendMessage through the relays', () => {
  it('with every origin refusing: six calls around waits of 1000 and 2000 ms, then the last error', async () => {
    signIn(alice, [A, B], [['Bob', bob]])
    refused = new Set([A, B])
    const outcome = settle(sendMessage(bob.identityPublicKey, 'bonjour'))
    // The outbox tries again later on its own: only the send's own schedule runs here.
    await vi.advanceTimersByTimeAsync(3000)
    expect(await outcome).toBe('Failed to connect to any relay: Failed to connect: Connection refused (call 6)')
    expect(pushes.map((p) => [p.origin, p.at])).toEqual(threePasses(A, B))
    expect(vi.mocked(console.warn).mock.calls[0]).toEqual([
      `Failed to push to ${A}:`,
      new Error('Failed to connect: Connection refused (call 1)'),
    ])
    expect(console.warn).toHaveBeenCalledTimes(6)
  })

  it('with the first origin refusing: the second takes it, with no wait', async () => {
    signIn(alice, [A, B], [['Bob', bob]])
    refused = new Set([A])
    await expect(settle(sendMessage(bob.identityPublicKey, 'bonjour'))).resolves.toBe('sent')
    expect(pushes.map((p) => p.origin)).toEqual([A, B])
    expect(console.warn).toHaveBeenCalledTimes(1)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('offers one envelope in every attempt, to the origins read afresh per attempt', async () => {
    signIn(alice, ['a:1'], [['Bob', bob]])
    refused = new Set(['a:1', 'b:2'])
    const outcome = settle(sendMessage(bob.identityPublicKey, 'bonjour'))
    await vi.advanceTimersByTimeAsync(0)
    useAppStore().setOrigins(['b:2', 'c:3'])
    await vi.runAllTimersAsync()
    expect(await outcome).toBe('sent')
    expect(pushes.map((p) => [p.origin, p.at])).toEqual([
      ['a:1', 0],
      ['b:2', 1000],
      ['c:3', 1000],
    ])
    const [first, ...later] = pushes.map((p) => p.args.envelope as Record<string, unknown>)
    for (const envelope of later) expect(envelope).toEqual(first)
    expect(Object.keys(first ?? {})).toEqual(['to', 'from', 'ciphertext', 'nonce', 'timestamp', 'messageId', 'signature'])
    expect(pushes[2]?.args).toMatchObject({ host: 'c', port: 3 })

    const received = receivedEnvelopeFromJSON(first)
    const text = openEnvelope(
      received,
      uint8ArrayFromBase64Url(bob.encryptionSecretKey),
      uint8ArrayFromBase64Url(alice.encryptionPublicKey),
    )
    expect(text).toBe('bonjour')
    expect(first).toMatchObject({ to: bob.identityPublicKey, from: alice.identityPublicKey })
  })

  it('names the emptied list when no origin was left to try', async () => {
    signIn(alice, [A], [['Bob', bob]])
    refused = new Set([A])
    const outcome = settle(sendMessage(bob.identityPublicKey, 'bonjour'))
    await vi.advanceTimersByTimeAsync(0)
    useAppStore().setOrigins([])
    await vi.advanceTimersByTimeAsync(3000)
    expect(await outcome).toBe('Failed to connect to any relay: No origins configured')
    expect(pushes).toHaveLength(1)
  })
})
