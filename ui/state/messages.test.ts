import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { PAGE_SIZE, useMessagesStore } from './messages'
import { installHost, installStorage, removeHost, FakeHost, type MemoryStorage } from './testing'

const ME = 'me'
const T0 = 1_700_000_000_000

let storage: MemoryStorage
let host: FakeHost

beforeEach(() => {
  setActivePinia(createPinia())
  storage = installStorage()
  host = installHost(new FakeHost())
  vi.useFakeTimers({ now: T0 })
})

afterEach(() => {
  removeHost()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

type Store = ReturnType<typeof useMessagesStore>

function order(store: Store): string[] {
  return store.conversations.map((c) => `${c.peerPublicKey}:${c.unread}`)
}

/** A new run of the page over the same host: fresh stores, history read back. */
async function nextRun(): Promise<Store> {
  setActivePinia(createPinia())
  const store = useMessagesStore()
  await store.settled()
  return store
}

async function shown(store: Store, peer: string): Promise<string[]> {
  await store.settled()
  store.getMessages(peer)
  await store.settled()
  return store.getMessages(peer).map((m) => m.content)
}

describe('adding messages', () => {
  it('counts received messages only, puts the newest conversation first, and stores it all', async () => {
    const store = useMessagesStore()
    await store.settled()
    store.addMessage('bob', 'to bob', true, ME)
    vi.advanceTimersByTime(10)
    store.addMessage('carol', 'from carol', false, ME)
    expect(order(store)).toEqual(['carol:1', 'bob:0'])
    vi.advanceTimersByTime(10)
    store.addMessage('bob', 'from bob', false, ME)
    store.addMessage('bob', 'from bob again', false, ME)
    vi.advanceTimersByTime(10)
    store.addMessage('bob', 'reply', true, ME)
    expect(order(store)).toEqual(['bob:2', 'carol:1'])
    expect(store.getConversation('bob')?.lastMessage).toBe('reply')
    await store.stored()

    const again = await nextRun()
    expect(order(again)).toEqual(['bob:2', 'carol:1'])
    expect(await shown(again, 'bob')).toEqual(['to bob', 'from bob', 'from bob again', 'reply'])
    expect(again.getMessages('bob').map((m) => [m.from, m.to, m.sent])).toEqual([
      [ME, 'bob', true],
      ['bob', ME, false],
      ['bob', ME, false],
      [ME, 'bob', true],
    ])
  })

  it('files a peer key such as "__proto__" like any other, and the same text twice as two messages', async () => {
    const store = useMessagesStore()
    await store.settled()
    const a = store.addMessage('__proto__', 'x', false, ME)
    const b = store.addMessage('__proto__', 'x', false, ME)
    expect(a.id).not.toBe(b.id)
    expect(await shown(store, '__proto__')).toEqual(['x', 'x'])
    expect(await shown(store, 'constructor')).toEqual([])
    await store.stored()
    expect(await shown(await nextRun(), '__proto__')).toEqual(['x', 'x'])
  })

  it('keeps the change in memory when the history refuses it, and says why', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = useMessagesStore()
    await store.settled()
    host.failures.set('history:append', 'Secret Service is locked')
    expect(await shown(store, 'bob')).toEqual([])
    store.addMessage('bob', 'x', true, ME)
    await expect(store.stored()).rejects.toThrow('Secret Service is locked')
    expect(store.getMessages('bob')).toHaveLength(1)
    expect(store.historyError).toBe('Secret Service is locked')
    expect(error).toHaveBeenCalledWith('Failed to store history:', new Error('Secret Service is locked'))
  })

  it('does not let a load that was asked before a change undo it', async () => {
    host.history.handle('history:append', { peer: 'a', message: { content: 'old', timestamp: 1, sent: false } })
    const store = useMessagesStore()
    store.addMessage('b', 'new', false, ME)
    await store.settled()
    expect(order(store)).toEqual(['b:1', 'a:1'])
  })
})

describe('reading and deleting', () => {
  it('marks read only a conversation with unread messages', async () => {
    const store = useMessagesStore()
    await store.settled()
    store.markRead('nobody')
    store.addMessage('bob', 'x', false, ME)
    store.markRead('bob')
    store.markRead('bob')
    await store.settled()
    expect(host.commands().filter((c) => c === 'history:mark_read')).toHaveLength(1)
    expect(order(await nextRun())).toEqual(['bob:0'])
  })

  it('marks a read conversation unread again, and keeps it so', async () => {
    const store = useMessagesStore()
    await store.settled()
    store.addMessage('bob', 'x', false, ME)
    store.markUnread('bob')
    store.markRead('bob')
    store.markUnread('bob')
    store.markUnread('nobody')
    await store.settled()
    expect(host.commands().filter((c) => c === 'history:mark_unread')).toHaveLength(1)
    expect(order(store)).toEqual(['bob:1'])
    expect(order(await nextRun())).toEqual(['bob:1'])
  })

  it('tells listeners of filed messages only, and adds none below pages opened around a found one', async () => {
    const store = useMessagesStore()
    await store.settled()
    for (let i = 0; i < 120; i++) store.addMessage('bob', `n${i}`, false, ME)
    await store.settled()
    const heard: string[] = []
    const stop = store.onReceived((peer, message) => heard.push(`${peer}:${message.content}`))
    await store.loadAround('bob', 10)
    expect(store.hasNewer('bob')).toBe(true)
    const shownBefore = store.getMessages('bob').length
    host.history.pending.push({ seq: 1000, sender: 'bob', envelope: {} }, { seq: 1001, sender: 'bob', envelope: {} })
    await store.addReceived(
      [
        { seq: 1000, peer: 'bob', messageId: 'e1', content: 'new', sentAt: 1 },
        { seq: 1000, peer: 'bob', messageId: 'e1', content: 'again', sentAt: 1 },
      ],
      ME,
    )
    expect(heard).toEqual(['bob:new'])
    expect(store.getMessages('bob')).toHaveLength(shownBefore)
    stop()
    store.showLatest('bob')
    expect((await shown(store, 'bob')).at(-1)).toBe('new')
  })

  it('answers an unknown peer with an empty list and creates nothing', async () => {
    const store = useMessagesStore()
    expect(await shown(store, 'bob')).toEqual([])
    expect(Object.keys(store.messages)).toEqual([])
    expect(store.getConversation('bob')).toBeUndefined()
  })

  it('deletes a conversation; a later message starts afresh', async () => {
    const store = useMessagesStore()
    await store.settled()
    store.addMessage('bob', 'old', false, ME)
    store.addMessage('carol', 'keep', false, ME)
    store.deleteConversation('bob')
    expect(order(store)).toEqual(['carol:1'])
    vi.advanceTimersByTime(10)
    store.addMessage('bob', 'new', false, ME)
    expect(await shown(store, 'bob')).toEqual(['new'])
    await store.stored()
    const again = await nextRun()
    expect(await shown(again, 'bob')).toEqual(['new'])
    expect(order(again)).toEqual(['bob:1', 'carol:1'])
  })

  it('clears the history', async () => {
    const store = useMessagesStore()
    await store.settled()
    store.addMessage('bob', 'x', false, ME)
    await store.clearAll()
    expect([store.conversations, Object.keys(store.messages)]).toEqual([[], []])
    expect(host.history.messages).toEqual([])
    expect(order(await nextRun())).toEqual([])
  })
})

describe('paging', () => {
  it('shows the latest page at once and older ones on demand, each message once', async () => {
    const total = PAGE_SIZE * 2 + 3
    for (let i = 0; i < total; i++) {
      host.history.handle('history:append', { peer: 'bob', message: { id: `${i}`, content: `m${i}`, timestamp: i, sent: false } })
    }
    const store = await nextRun()
    const latest = await shown(store, 'bob')
    expect(latest).toHaveLength(PAGE_SIZE)
    expect(latest.at(-1)).toBe(`m${total - 1}`)
    expect(store.hasOlder('bob')).toBe(true)
    expect(await store.loadOlder('bob')).toBe(PAGE_SIZE)
    expect(await store.loadOlder('bob')).toBe(3)
    expect(store.hasOlder('bob')).toBe(false)
    expect(await store.loadOlder('bob')).toBe(0)
    expect(store.getMessages('bob').map((m) => m.content)).toEqual(Array.from({ length: total }, (_, i) => `m${i}`))
    store.addMessage('bob', 'newest', true, ME)
    expect(store.getMessages('bob').at(-1)?.content).toBe('newest')
  })
})

describe('moving the old items', () => {
  const CONVERSATIONS = '[{"peerPublicKey":"a","lastMessage":"m","lastMessageAt":1,"unread":3}]'
  const MESSAGES = '{"a":[{"id":"1","content":"m","from":"a","to":"me","timestamp":1,"sent":false}]}'

  it.each([
    ['both items valid', CONVERSATIONS, MESSAGES, [], ['a:3'], ['m'], []],
    ['conversations damaged', '[{', MESSAGES, ['Failed to load conversations:'], [], ['m'], ['vorn_conversations']],
    ['messages damaged', CONVERSATIONS, 'nope', ['Failed to load messages:'], ['a:3'], [], ['vorn_messages']],
    ['messages not an object', CONVERSATIONS, '[]', ['Failed to load messages:'], ['a:3'], [], ['vorn_messages']],
  ])('moves each readable item and keeps a damaged one: %s', async (_name, conversations, messages, logs, listed, shownA, kept) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    storage.setItem('vorn_conversations', conversations)
    storage.setItem('vorn_messages', messages)
    const store = await nextRun()
    expect(order(store)).toEqual(listed)
    expect(await shown(store, 'a')).toEqual(shownA)
    expect(storage.names()).toEqual(kept)
    for (const name of kept) expect(storage.getItem(name)).toBe(name === 'vorn_messages' ? messages : conversations)
    expect(error.mock.calls.map((c) => c[0])).toEqual(logs)
    expect(store.historyError === null).toBe(logs.length === 0)
  })

  it('moves nothing twice after a crash between the write and the removal', async () => {
    storage.setItem('vorn_conversations', CONVERSATIONS)
    storage.setItem('vorn_messages', MESSAGES)
    // The earlier run wrote both into the history, then stopped.
    host.history.handle('history:import', { conversations: JSON.parse(CONVERSATIONS), messages: JSON.parse(MESSAGES) })
    const store = await nextRun()
    expect(storage.names()).toEqual([])
    expect(await shown(store, 'a')).toEqual(['m'])
    expect(order(store)).toEqual(['a:3'])
  })

  it('keeps both items when the history cannot take them', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    storage.setItem('vorn_conversations', CONVERSATIONS)
    storage.setItem('vorn_messages', MESSAGES)
    host.failures.set('history:import', 'Secret Service is locked')
    const store = await nextRun()
    expect(storage.names()).toEqual(['vorn_conversations', 'vorn_messages'])
    expect(store.historyError).toBe('Secret Service is locked')
    host.failures.delete('history:import')
    await store.loadFromStorage()
    await store.settled()
    expect(storage.names()).toEqual([])
    expect(order(store)).toEqual(['a:3'])
  })
})
