import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useMessagesStore } from './messages'
import { installStorage, type MemoryStorage } from './testing'

const ME = 'me'
const T0 = 1_700_000_000_000

let storage: MemoryStorage

beforeEach(() => {
  setActivePinia(createPinia())
  storage = installStorage()
  vi.useFakeTimers({ now: T0 })
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

function order(store: ReturnType<typeof useMessagesStore>): string[] {
  return store.conversations.map((c) => `${c.peerPublicKey}:${c.unread}`)
}

describe('adding messages', () => {
  it('writes both items in full, conversations first, with their exact members', () => {
    const store = useMessagesStore()
    const message = store.addMessage('bob', 'salut', false, ME)
    expect(storage.log).toEqual(['set vorn_conversations', 'set vorn_messages'])
    expect(storage.getItem('vorn_conversations')).toBe(
      `[{"peerPublicKey":"bob","lastMessage":"salut","lastMessageAt":${T0},"unread":1}]`,
    )
    expect(storage.getItem('vorn_messages')).toBe(
      `{"bob":[{"id":"${message.id}","content":"salut","from":"bob","to":"me","timestamp":${T0},"sent":false}]}`,
    )
  })

  it('counts received messages only, and puts the newest conversation first', () => {
    const store = useMessagesStore()
    store.addMessage('bob', 'to bob', true, ME)
    vi.advanceTimersByTime(10)
    store.addMessage('carol', 'from carol', false, ME)
    expect(order(store)).toEqual(['carol:1', 'bob:0'])
    vi.advanceTimersByTime(10)
    store.addMessage('bob', 'from bob', false, ME)
    store.addMessage('bob', 'from bob again', false, ME)
    expect(order(store)).toEqual(['bob:2', 'carol:1'])
    vi.advanceTimersByTime(10)
    store.addMessage('bob', 'reply', true, ME)
    expect(order(store)).toEqual(['bob:2', 'carol:1'])
    expect(store.getConversation('bob')?.lastMessage).toBe('reply')
    expect(store.getMessages('bob').map((m) => [m.content, m.from, m.to, m.sent])).toEqual([
      ['to bob', ME, 'bob', true],
      ['from bob', 'bob', ME, false],
      ['from bob again', 'bob', ME, false],
      ['reply', ME, 'bob', true],
    ])
  })

  it('stores the same text twice as two messages', () => {
    const store = useMessagesStore()
    const a = store.addMessage('bob', 'x', false, ME)
    const b = store.addMessage('bob', 'x', false, ME)
    expect(a.id).not.toBe(b.id)
    expect(store.getMessages('bob')).toHaveLength(2)
  })

  it('files a peer key such as "__proto__" like any other', () => {
    const store = useMessagesStore()
    store.addMessage('__proto__', 'x', false, ME)
    expect(store.getMessages('__proto__').map((m) => m.content)).toEqual(['x'])
    expect(store.getMessages('constructor')).toEqual([])
    expect(storage.getItem('vorn_messages')).toContain('{"__proto__":[{')
  })

  it('keeps the change in memory when the write fails', () => {
    const store = useMessagesStore()
    storage.failWrites = new Error('QuotaExceededError')
    expect(() => store.addMessage('bob', 'x', false, ME)).toThrow('QuotaExceededError')
    expect(store.getMessages('bob')).toHaveLength(1)
  })
})

describe('reading and deleting', () => {
  it('marks read only a conversation with unread messages', () => {
    const store = useMessagesStore()
    store.markRead('nobody')
    store.addMessage('bob', 'x', false, ME)
    storage.log.length = 0
    store.markRead('bob')
    expect(store.getConversation('bob')?.unread).toBe(0)
    expect(storage.log).toEqual(['set vorn_conversations', 'set vorn_messages'])
    store.markRead('bob')
    expect(storage.log).toHaveLength(2)
  })

  it('answers an unknown peer with an empty list and creates nothing', () => {
    const store = useMessagesStore()
    expect(store.getMessages('bob')).toEqual([])
    expect(Object.keys(store.messages)).toEqual([])
    expect(store.getConversation('bob')).toBeUndefined()
  })

  it('deletes a conversation; a later message starts afresh', () => {
    const store = useMessagesStore()
    store.addMessage('bob', 'old', false, ME)
    store.addMessage('carol', 'keep', false, ME)
    store.deleteConversation('bob')
    expect(order(store)).toEqual(['carol:1'])
    expect(storage.getItem('vorn_messages')).not.toContain('old')
    store.addMessage('bob', 'new', false, ME)
    expect(store.getMessages('bob').map((m) => m.content)).toEqual(['new'])
    expect(store.getConversation('bob')?.unread).toBe(1)
  })

  it('clears both members and both items', () => {
    const store = useMessagesStore()
    store.addMessage('bob', 'x', false, ME)
    store.clearAll()
    expect([store.conversations, Object.keys(store.messages)]).toEqual([[], []])
    expect(storage.names()).toEqual([])
  })
})

describe('loading history', () => {
  const CONVERSATIONS = '[{"peerPublicKey":"a","lastMessage":"m","lastMessageAt":1,"unread":3}]'
  const MESSAGES = '{"a":[{"id":"1","content":"m","from":"a","to":"me","timestamp":1,"sent":false}]}'

  it.each([
    ['both items valid', CONVERSATIONS, MESSAGES, [], ['a'], ['a']],
    ['both missing', null, null, [], ['z'], ['z']],
    ['both empty', '', '', [], ['z'], ['z']],
    ['conversations unreadable', '[{', MESSAGES, ['Failed to load conversations:'], ['z'], ['a']],
    ['messages unreadable', CONVERSATIONS, 'nope', ['Failed to load messages:'], ['a'], ['z']],
    ['messages not an object', CONVERSATIONS, '[]', ['Failed to load messages:'], ['a'], ['z']],
  ])('loads each item on its own: %s', (_name, conversations, messages, logs, peers, messagePeers) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = useMessagesStore()
    store.loadFromStorage()
    store.addMessage('z', 'in memory', false, ME)
    for (const [name, value] of [
      ['vorn_conversations', conversations],
      ['vorn_messages', messages],
    ] as const) {
      if (value === null) storage.removeItem(name)
      else storage.setItem(name, value)
    }
    store.loadFromStorage()
    expect(store.conversations.map((c) => c.peerPublicKey)).toEqual(peers)
    expect(Object.keys(store.messages)).toEqual(messagePeers)
    expect(error.mock.calls.map((c) => c[0])).toEqual(logs)
  })

  it('reads the stored history before a first change, so the change cannot drop it', () => {
    storage.setItem('vorn_conversations', CONVERSATIONS)
    storage.setItem('vorn_messages', MESSAGES)
    const store = useMessagesStore()
    store.addMessage('b', 'new', false, ME)
    expect(order(store)).toEqual(['b:1', 'a:3'])
    expect(Object.keys(JSON.parse(storage.getItem('vorn_messages') ?? '{}'))).toEqual(['a', 'b'])
  })
})
