import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  openEnvelopeBytes,
  receivedEnvelopeFromJSON,
  sealEnvelopeBytes,
  uint8ArrayFromBase64Url,
  uint8ArrayFromNumber,
  verify,
  type EnvelopeJson,
  type KeyRecord,
} from '../crypto'
import { decodeContent, encodeReceipt, type Content } from './content'
import { queueMessage } from './send'
import { createPinia, getActivePinia, setActivePinia } from 'pinia'
import { useAppStore, useContactsStore, useMessagesStore } from '../state'
import type { FakeHost } from '../state/testing'
import { openWaiting, pollMessages, signPollTimestamp, startPolling, stopPolling } from './poll'
import { endRun, freshRun, threePasses, holdRelay, identity, recordRelay, sealed, signIn, type RelayCall } from './testing'

const A = '127.0.0.1:12000'
const B = '127.0.0.1:12001'
const T0 = 1_700_000_000_000

let me: KeyRecord
let bob: KeyRecord
let stranger: KeyRecord
let host: FakeHost
/** What each origin answers: a list of envelopes, or an error text. */
let answers: Map<string, unknown[] | string>
let polls: RelayCall[]
let pushes: RelayCall[]

beforeAll(async () => {
  me = await identity('my phrase for the poll tests')
  bob = await identity('bob phrase for the poll tests')
  stranger = await identity('a stranger')
})

beforeEach(() => {
  host = freshRun(T0)
  answers = new Map()
  polls = recordRelay(host, 'poll_envelopes', (origin) => {
    const answer = answers.get(origin) ?? 'Failed to connect: Connection refused'
    if (typeof answer === 'string') throw answer
    return answer
  })
  pushes = recordRelay(host, 'push_envelope', () => null)
})

afterEach(() => {
  stopPolling()
  endRun()
})

function errors(): unknown[][] {
  return vi.mocked(console.error).mock.calls
}

/** What the history holds for the peer, as a chat opened now shows it. */
async function filed(peer: string): Promise<string[]> {
  const store = useMessagesStore()
  await store.settled()
  store.getMessages(peer)
  await store.settled()
  return store.getMessages(peer).map((m) => m.content)
}

describe('a poll', () => {
  it.each([
    ['without an identity', () => (useAppStore().origins = [A])],
    ['without origins', () => signIn(me, [])],
  ])('does nothing %s', async (_name, arrange) => {
    arrange()
    host.calls.length = 0 // signing in tells the host the contacts
    useAppStore().setConnectionStatus('connecting')
    await expect(pollMessages('')).resolves.toBe(false)
    expect(host.calls).toEqual([])
    expect(useAppStore().connectionStatus).toBe('connecting')
  })

  it('signs the time it began and goes online when a relay answers, even with nothing', async () => {
    signIn(me, [A])
    answers.set(A, [])
    const app = useAppStore()
    app.setConnectionStatus('connecting')
    await expect(pollMessages('')).resolves.toBe(true)
    expect(app.connectionStatus).toBe('online')
    const args = polls[0]?.args ?? {}
    expect(Object.keys(args)).toEqual(['host', 'port', 'identityPublicKey', 'signature', 'timestamp'])
    expect(args).toMatchObject({ host: '127.0.0.1', port: 12000, identityPublicKey: me.identityPublicKey, timestamp: T0 })
    expect(args.signature).toBe(signPollTimestamp(uint8ArrayFromBase64Url(me.identitySecretKey), T0))
  })

  it('goes offline after every origin failed in three attempts, signing afresh for each relay and attempt', async () => {
    signIn(me, [A, B])
    const app = useAppStore()
    app.setConnectionStatus('online')
    const result = expect(pollMessages('')).rejects.toThrow(
      new Error('Failed to connect to any relay: Failed to connect: Connection refused'),
    )
    await vi.runAllTimersAsync()
    await result
    expect(app.connectionStatus).toBe('offline')
    expect(polls.map((p) => [p.origin, p.at])).toEqual(threePasses(A, B))
    const stamps = polls.map((p) => Number(p.args.timestamp))
    expect(stamps.every((t, i) => i === 0 || t > (stamps[i - 1] ?? Infinity))).toBe(true)
    const key = uint8ArrayFromBase64Url(me.identitySecretKey)
    expect(polls.map((p) => p.args.signature)).toEqual(stamps.map((t) => signPollTimestamp(key, t)))
    expect(vi.mocked(console.warn).mock.calls[1]?.[0]).toBe(`Failed to poll from ${B}:`)
  })

  it('asks the next origin when an answer holds an element that cannot be read', async () => {
    signIn(me, [A, B], [['Bob', bob]])
    answers.set(A, [{ ...sealed('bad', bob, me), nonce: '*' }])
    answers.set(B, [sealed('good', bob, me)])
    await expect(pollMessages('')).resolves.toBe(true)
    expect(polls.map((p) => p.origin)).toEqual([A, B])
    expect(await filed(bob.identityPublicKey)).toEqual(['good'])
  })

  it('fails before any relay when the identity secret key is unusable, leaving the status', async () => {
    signIn({ ...me, identitySecretKey: me.identitySecretKey.slice(0, 43) }, [A])
    host.calls.length = 0
    useAppStore().setConnectionStatus('connecting')
    await expect(pollMessages('')).rejects.toThrow('bad secret key size')
    expect(host.calls).toEqual([])
    expect(useAppStore().connectionStatus).toBe('connecting')
  })
})

describe('filing a batch', () => {
  function withoutSignature(envelope: EnvelopeJson): EnvelopeJson {
    const { signature: _dropped, ...rest } = envelope
    return rest
  }

  it('stores every envelope that opens, in order, and logs and drops the others', async () => {
    signIn(me, [A], [['Bob', bob]])
    const tampered = { ...sealed('two', bob, me), timestamp: 1 }
    answers.set(A, [
      sealed('one', bob, me),
      tampered,
      sealed('three', bob, me),
      withoutSignature(sealed('four', bob, me)),
      sealed('five', stranger, me),
    ])
    await expect(pollMessages('')).resolves.toBe(true)
    expect(await filed(bob.identityPublicKey)).toEqual(['one', 'three'])
    // The batch is filed in one step of the history.
    expect(host.commands().filter((c) => c === 'history:add_received')).toHaveLength(1)
    expect(errors()).toEqual([
      ['Failed to decrypt envelope:', new Error('Signature d’enveloppe invalide')],
      ['Failed to decrypt envelope:', new Error('Signature d’enveloppe manquante')],
    ])
    // The stranger's envelope waits, sealed, for a contact; the bad ones are gone.
    expect(host.history.pending.map((p) => p.sender)).toEqual([stranger.identityPublicKey])
    const messages = useMessagesStore()
    expect(messages.conversations.map((c) => [c.peerPublicKey, c.unread])).toEqual([[bob.identityPublicKey, 2]])
    expect(messages.getMessages(bob.identityPublicKey)[0]).toMatchObject({
      from: bob.identityPublicKey,
      to: me.identityPublicKey,
      sent: false,
      timestamp: T0,
    })
  })

  it.each([
    ['open', () => bob.identityPublicKey, 0],
    ['of someone else', () => 'someone else', 1],
    ['not', () => '', 1],
  ])('marks a message read when the chat with its sender is %s', async (_name, peer, unread) => {
    signIn(me, [A], [['Bob', bob]])
    useMessagesStore().addMessage('carol', 'earlier', false, me.identityPublicKey)
    vi.advanceTimersByTime(10)
    answers.set(A, [sealed('salut', bob, me)])
    await pollMessages(peer())
    expect(useMessagesStore().conversations.map((c) => [c.peerPublicKey, c.unread])).toEqual([
      [bob.identityPublicKey, unread],
      ['carol', 1],
    ])
  })

  it('files a message from a contact saved in an earlier run, before any view read the stores', async () => {
    signIn(me, [A], [['Bob', bob]])
    // A new run over the same local storage: fresh stores, nothing read yet.
    setActivePinia(createPinia())
    useAppStore().keys = me
    useAppStore().setOrigins([A])
    answers.set(A, [sealed('while you were away', bob, me)])
    await expect(pollMessages('')).resolves.toBe(true)
    expect(errors()).toEqual([])
    expect(await filed(bob.identityPublicKey)).toEqual(['while you were away'])
    expect(useContactsStore().contacts.map((c) => c.name)).toEqual(['Bob'])
  })

  it('keeps a sender who is not a contact waiting, then files in order of arrival once added', async () => {
    signIn(me, [A], [['Bob', bob]])
    answers.set(A, [sealed('first', stranger, me), sealed('from bob', bob, me)])
    await pollMessages('')
    answers.set(A, [sealed('second', stranger, me)])
    await pollMessages('')
    expect(await filed(stranger.identityPublicKey)).toEqual([])
    expect(useMessagesStore().conversations.map((c) => c.peerPublicKey)).toEqual([bob.identityPublicKey])

    useContactsStore().addContact(stranger.identityPublicKey, stranger.encryptionPublicKey, 'Eve')
    await openWaiting()
    await openWaiting()
    expect(await filed(stranger.identityPublicKey)).toEqual(['first', 'second'])
    expect(useMessagesStore().getConversation(stranger.identityPublicKey)?.unread).toBe(2)
    expect(host.history.pending).toEqual([])
    expect(errors()).toEqual([])
  })

  it("reads contacts' waiting envelopes a page at a time and strangers' only for a contact just added", async () => {
    signIn(me, [A], [['Bob', bob]])
    const flood = Array.from({ length: 150 }, (_, i) => sealed(`spam ${i}`, stranger, me))
    host.history.keep(flood)
    const mine = Array.from({ length: 230 }, (_, i) => sealed(`bob ${i}`, bob, me))
    host.history.keep(mine)
    host.calls.length = 0
    await openWaiting()
    const reads = host.calls.filter((c) => c.command === 'history:waiting')
    expect(reads.map((c) => c.args.limit)).toEqual([100, 100, 100])
    expect(reads.every((c) => !(c.args.senders as string[]).includes(stranger.identityPublicKey))).toBe(true)
    const kept = (peer: string): number => host.history.messages.filter((m) => m.peer === peer).length
    expect(kept(bob.identityPublicKey)).toBe(230)
    expect(host.history.pending).toHaveLength(150)

    host.calls.length = 0
    await openWaiting(me, '', [stranger.identityPublicKey])
    expect(host.calls.filter((c) => c.command === 'history:waiting').map((c) => c.args.senders)).toEqual([[stranger.identityPublicKey], [stranger.identityPublicKey]])
    expect(host.history.pending).toHaveLength(150) // not a contact: read, left waiting
    useContactsStore().addContact(stranger.identityPublicKey, stranger.encryptionPublicKey, 'Eve')
    await openWaiting(me, '', [stranger.identityPublicKey])
    expect(kept(stranger.identityPublicKey)).toBe(150)
    expect(host.history.pending).toEqual([])
  })

  it('files what an earlier run left waiting, exactly once, even with two filings at a time', async () => {
    signIn(me, [A], [['Bob', bob]])
    host.history.keep([sealed('left over', bob, me)])
    answers.set(A, [sealed('new', bob, me)])
    await Promise.all([pollMessages(''), openWaiting(), pollMessages('')])
    expect(await filed(bob.identityPublicKey)).toEqual(['left over', 'new'])
    expect(host.history.pending).toEqual([])
  })

  it('leaves an envelope waiting when the history cannot take it', async () => {
    signIn(me, [A], [['Bob', bob]])
    host.failures.set('history:add_received', 'Secret Service is locked')
    answers.set(A, [sealed('kept', bob, me)])
    await pollMessages('')
    expect(host.history.pending).toHaveLength(1)
    host.failures.delete('history:add_received')
    await openWaiting()
    expect(await filed(bob.identityPublicKey)).toEqual(['kept'])
  })

  it('files an envelope that relays hand out again once, by sender and message id', async () => {
    signIn(me, [A], [['Bob', bob]])
    const again = sealed('again', bob, me)
    const other = sealed('other', bob, me)
    answers.set(A, [again, again])
    await pollMessages('')
    answers.set(A, [again, other])
    await pollMessages('')
    expect(await filed(bob.identityPublicKey)).toEqual(['again', 'other'])
    expect(host.history.pending).toEqual([])
  })

  it('opens a batch with the identity it polled for, even if another was restored meanwhile', async () => {
    signIn(me, [A], [['Bob', bob]])
    const relay = holdRelay(host, 'poll_envelopes')
    const result = pollMessages('')
    await vi.advanceTimersByTimeAsync(0)
    useAppStore().keys = stranger
    relay.release([sealed('for me', bob, me)])
    await expect(result).resolves.toBe(true)
    await filed(bob.identityPublicKey)
    expect(useMessagesStore().getMessages(bob.identityPublicKey)[0]).toMatchObject({
      content: 'for me',
      to: me.identityPublicKey,
    })
  })

  it('files nothing when all data were cleared while the relay answered', async () => {
    signIn(me, [A], [['Bob', bob]])
    const relay = holdRelay(host, 'poll_envelopes')
    const result = pollMessages('')
    await vi.advanceTimersByTimeAsync(0)
    await useAppStore().clearAllData()
    relay.release([sealed('late', bob, me)])
    await result
    expect(useMessagesStore().conversations).toEqual([])
  })
})

describe('signPollTimestamp', () => {
  it('signs the 8 big-endian bytes of the time', () => {
    const signature = signPollTimestamp(uint8ArrayFromBase64Url(me.identitySecretKey), 2 ** 40)
    expect(signature).toMatch(/^[\w-]{86}$/)
    const bytes = uint8ArrayFromNumber(2 ** 40, 8)
    expect(Array.from(bytes)).toEqual([0, 0, 1, 0, 0, 0, 0, 0])
    expect(verify(bytes, uint8ArrayFromBase64Url(signature), uint8ArrayFromBase64Url(me.identityPublicKey))).toBe(true)
  })
})

describe('the poll timer', () => {
  it('polls at once and every 5000 ms with the peer key current at each tick, until stopped', async () => {
    signIn(me, [A], [['Bob', bob]])
    answers.set(A, [sealed('tick', bob, me)])
    let peer = ''
    startPolling(() => peer)
    startPolling(() => peer)
    await vi.advanceTimersByTimeAsync(0)
    expect(polls).toHaveLength(1)
    expect(useMessagesStore().getConversation(bob.identityPublicKey)?.unread).toBe(1)

    peer = bob.identityPublicKey
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls.map((p) => p.at)).toEqual([0, 5000])
    expect(useMessagesStore().getConversation(bob.identityPublicKey)?.unread).toBe(0)

    stopPolling()
    await vi.advanceTimersByTimeAsync(20_000)
    expect(polls).toHaveLength(2)
  })

  it('belongs to its store, so a fresh one starts a timer of its own and stops only that', async () => {
    signIn(me, [A])
    answers.set(A, [])
    const first = getActivePinia()
    startPolling()
    await vi.advanceTimersByTimeAsync(0)
    setActivePinia(createPinia())
    signIn(me, [A])
    startPolling()
    await vi.advanceTimersByTimeAsync(0)
    expect(polls.map((p) => p.at)).toEqual([0, 0])
    stopPolling()
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls.map((p) => p.at)).toEqual([0, 0, 5000])
    setActivePinia(first)
  })

  it('starts ticks that do nothing before there is an identity', async () => {
    useAppStore().origins = [A]
    startPolling()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(host.calls).toEqual([])
    expect(useAppStore().connectionStatus).toBe('offline')
  })

  it('logs a poll that fails before reaching a relay instead of leaving it unhandled', async () => {
    signIn({ ...me, identitySecretKey: 'A' }, [A])
    startPolling()
    await vi.advanceTimersByTimeAsync(0)
    expect(errors().map((c) => c[0])).toEqual(['Failed to poll messages:'])
  })
})

describe("the host's own receiving", () => {
  it('files each batch the host kept with one more call, follows its status, and never polls itself', async () => {
    signIn(me, [A], [['Bob', bob]])
    const kept = [sealed('one', bob, me), sealed('two', bob, me)]
    host.history.pending.push(
      ...kept.map((envelope, i) => ({ seq: i + 1, sender: bob.identityPublicKey, envelope })),
    )
    const asked: unknown[] = []
    host.handlers.set('delivery:next', (args) => {
      asked.push(args)
      if (asked.length === 1) return { status: 'connecting', seen: 1, envelopes: [] }
      if (asked.length === 2)
        return {
          status: 'online',
          seen: 2,
          envelopes: host.history.pending.map((p) => ({ ...p })),
        }
      return new Promise(() => undefined) // held: nothing new
    })
    startPolling(() => bob.identityPublicKey)
    await vi.advanceTimersByTimeAsync(1000)
    expect(asked).toEqual([
      { identityPublicKey: me.identityPublicKey, seen: 0 },
      { identityPublicKey: me.identityPublicKey, seen: 1 },
      { identityPublicKey: me.identityPublicKey, seen: 2 },
    ])
    expect(await filed(bob.identityPublicKey)).toEqual(['one', 'two'])
    expect(useAppStore().connectionStatus).toBe('online')
    expect(useMessagesStore().getConversation(bob.identityPublicKey)?.unread).toBe(0)
    // Receiving alone: the receipts for what was filed go out through the outbox.
    const receiving = new Set(['delivery:next', 'history:waiting', 'history:add_received', 'poll_envelopes'])
    const commands = host.calls.map((c) => c.command).filter((c) => receiving.has(c))
    expect(commands).toEqual(['delivery:next', 'delivery:next', 'history:add_received', 'delivery:next'])
    expect(polls).toEqual([])
  })

  it('reads the rest of a long waiting list in pages when the host says there is more', async () => {
    signIn(me, [A], [['Bob', bob]])
    host.history.pending.push(
      ...['one', 'two', 'three'].map((text, i) => ({ seq: i + 1, sender: bob.identityPublicKey, envelope: sealed(text, bob, me) })),
    )
    let asked = 0
    host.handlers.set('delivery:next', () => {
      if (++asked > 1) return new Promise(() => undefined)
      return { status: 'online', seen: 1, envelopes: [{ ...host.history.pending[0] }], more: true }
    })
    startPolling()
    await vi.advanceTimersByTimeAsync(1000)
    expect(await filed(bob.identityPublicKey)).toEqual(['one', 'two', 'three'])
    expect(host.calls.map((c) => c.command)).toContain('history:waiting')
  })

  it('asks again after a failure, from everything still waiting', async () => {
    signIn(me, [A])
    const asked: Array<Record<string, unknown>> = []
    host.handlers.set('delivery:next', (args) => {
      asked.push(args)
      if (asked.length === 1) throw 'Not initialized'
      return new Promise(() => undefined)
    })
    startPolling()
    await vi.advanceTimersByTimeAsync(0)
    expect(useAppStore().connectionStatus).toBe('offline')
    expect(errors()).toEqual([['Failed to poll messages:', new Error('Not initialized')]])
    await vi.advanceTimersByTimeAsync(5000)
    expect(asked.map((a) => a.seen)).toEqual([0, 0])
  })
})

describe('receipts', () => {
  function receiptFrom(from: KeyRecord, to: KeyRecord, ids: string[]): EnvelopeJson {
    const b = uint8ArrayFromBase64Url
    return sealEnvelopeBytes(
      encodeReceipt(ids),
      b(from.identitySecretKey),
      b(from.encryptionSecretKey),
      b(to.identityPublicKey),
      b(to.encryptionPublicKey),
      b(from.identityPublicKey),
    )
  }

  function openedPush(call: RelayCall, by: KeyRecord, from: KeyRecord): Content {
    const envelope = receivedEnvelopeFromJSON(call.args.envelope)
    return decodeContent(
      openEnvelopeBytes(envelope, uint8ArrayFromBase64Url(by.encryptionSecretKey), uint8ArrayFromBase64Url(from.encryptionPublicKey)),
    )
  }

  it('tell a contact, in one envelope per batch, which of their messages were filed', async () => {
    signIn(me, [A], [['Bob', bob]])
    const one = sealed('one', bob, me)
    const two = sealed('two', bob, me)
    answers.set(A, [one, two, sealed('from a stranger', stranger, me)])
    await pollMessages('')
    await vi.advanceTimersByTimeAsync(0)
    expect(pushes).toHaveLength(1)
    expect(pushes[0]?.args.envelope).toMatchObject({ to: bob.identityPublicKey, from: me.identityPublicKey })
    expect(openedPush(pushes[0]!, bob, me)).toEqual({ kind: 'receipt', ids: [one.messageId, two.messageId] })
    // A relay's repeat of the same envelopes files nothing and tells nothing.
    await pollMessages('')
    await vi.advanceTimersByTimeAsync(0)
    expect(pushes).toHaveLength(1)
    expect(host.history.outbox).toEqual([])
  })

  it('are not sent when "Accusés de réception" is off', async () => {
    signIn(me, [A], [['Bob', bob]])
    useAppStore().setReceipts(false)
    answers.set(A, [sealed('one', bob, me)])
    await pollMessages('')
    await vi.advanceTimersByTimeAsync(0)
    expect(await filed(bob.identityPublicKey)).toEqual(['one'])
    expect(pushes).toEqual([])
  })

  it('turn the named own messages to "received", show nothing, answer nothing, and ignore ids never sent', async () => {
    signIn(me, [A], [['Bob', bob]])
    answers.set(A, [])
    const mine = await queueMessage(bob.identityPublicKey, 'à Bob')
    const other = await queueMessage(bob.identityPublicKey, 'encore à Bob')
    const unknown = '0f8fad5b-d9cb-469f-a165-70867728950e'
    answers.set(A, [receiptFrom(bob, me, [mine.id, unknown])])
    await pollMessages('')
    await vi.advanceTimersByTimeAsync(0)
    const messages = useMessagesStore()
    expect(await filed(bob.identityPublicKey)).toEqual(['à Bob', 'encore à Bob'])
    expect(messages.getMessages(bob.identityPublicKey).map((m) => m.state)).toEqual(['received', 'sent'])
    expect(host.history.pending).toEqual([])
    // Only the two messages went out: no receipt answers a receipt.
    expect(pushes.map((p) => (p.args.envelope as EnvelopeJson).messageId)).toEqual([mine.id, other.id])
    expect(messages.getConversation(bob.identityPublicKey)?.unread).toBe(0)
  })

  it.each([
    ['a receipt written as text', (id: string) => `{"kind":"receipt","ids":["${id}"]}`],
    ['the mark as a character', (id: string) => `\u00ff{"kind":"receipt","ids":["${id}"]}`],
    ['a replacement character first', (id: string) => `\ufffd{"kind":"receipt","ids":["${id}"]}`],
    ['U+FFFF first', (id: string) => `\uffff{"kind":"receipt","ids":["${id}"]}`],
    ['a NUL first', (id: string) => `\u0000{"kind":"receipt","ids":["${id}"]}`],
  ])('a text that looks like one (%s) is a message like any other', async (_name, text) => {
    signIn(me, [A], [['Bob', bob]])
    answers.set(A, [])
    const mine = await queueMessage(bob.identityPublicKey, 'à Bob')
    answers.set(A, [sealed(text(mine.id), bob, me)])
    await pollMessages('')
    await vi.advanceTimersByTimeAsync(0)
    expect(await filed(bob.identityPublicKey)).toEqual(['à Bob', text(mine.id)])
    expect(useMessagesStore().getMessages(bob.identityPublicKey)[0]?.state).toBe('sent')
  })

  it('that cannot be read, or of a later kind, are dropped without a trace in the chat', async () => {
    signIn(me, [A], [['Bob', bob]])
    const b = uint8ArrayFromBase64Url
    const raw = (bytes: Uint8Array): EnvelopeJson =>
      sealEnvelopeBytes(bytes, b(bob.identitySecretKey), b(bob.encryptionSecretKey), b(me.identityPublicKey), b(me.encryptionPublicKey), b(bob.identityPublicKey))
    const marked = (text: string): Uint8Array => new Uint8Array([0xff, ...new TextEncoder().encode(text)])
    answers.set(A, [raw(marked('{"kind":"receipt","ids":"all"}')), raw(marked('{"kind":"reaction","emoji":"👍"}')), raw(marked('nonsense'))])
    await pollMessages('')
    expect(await filed(bob.identityPublicKey)).toEqual([])
    expect(host.history.pending).toEqual([])
    expect(useMessagesStore().conversations).toEqual([])
  })
})
