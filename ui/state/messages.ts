import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { EnvelopeJson } from '../crypto'
import { invoke } from '../host'
import { stepTo, type MessageState } from '../messaging/states'
import { errorText } from '../failure'
import { isArray, isPlainObject, readItem } from './persist'

export interface Message {
  id: string
  content: string
  from: string
  to: string
  /** When it was sent, by the sender's clock (the envelope's time). */
  timestamp: number
  sent: boolean
  /** Received messages: when this computer filed it, by its own clock.
   *  Absent on messages filed before it was kept. */
  receivedAt?: number
  /** Own messages: where the message stands. */
  state?: MessageState
  /** Why the last push failed, while `failed`. */
  reason?: string
}

export interface Conversation {
  peerPublicKey: string
  lastMessage: string
  lastMessageAt: number
  unread: number
  /** The state of the last message, when it is one's own. */
  lastState?: MessageState
  /** What was typed in the chat and not sent. */
  draft?: string
}

/** Message lists by peer key. Peer keys are outside text, so the map has no
 *  prototype: a key such as "__proto__" is an ordinary entry. */
export type MessageMap = Record<string, Message[]>

/** How many messages a chat shows at once, and loads each time the user
 *  scrolls up to the oldest one shown. */
export const PAGE_SIZE = 50

/** The local storage items of earlier versions, moved to the history once. */
export const OLD_CONVERSATIONS_ITEM = 'vorn_conversations'
export const OLD_MESSAGES_ITEM = 'vorn_messages'

/** The opened text of the waiting envelope `seq`, the sender's own id for
 *  it, and the time the sender gave it. */
export interface ArrivedMessage {
  seq: number
  peer: string
  messageId: string
  content: string
  sentAt: number
}

/** An envelope in the outbox, with the id it carries. */
export interface Outgoing {
  peer: string
  id: string
  envelope: EnvelopeJson
}

interface HistoryPage {
  messages: Message[]
  older: number | null
}

interface LaterPage {
  messages: Message[]
  newer: number | null
}

interface AroundPage {
  messages: Message[]
  older: number | null
  newer: number | null
}

/** Told of each message a poll filed, once it is in the history. */
export type ReceivedListener = (peerPublicKey: string, message: Message) => void

interface Imported {
  conversations: number
  messages: number
  doneBefore: boolean
}

function emptyMap(): MessageMap {
  return Object.create(null) as MessageMap
}

function countMessages(map: Record<string, unknown>): number {
  return Object.values(map).reduce<number>((n, list) => n + (Array.isArray(list) ? list.length : 0), 0)
}

/**
 * Moves the two old items into the history: both are written in one
 * transaction and counted back, and only then removed. A damaged item is
 * kept as it is and reported; the other one still moves.
 */
export async function migrateOldItems(report: (text: string) => void): Promise<void> {
  const args: Record<string, unknown> = {}
  const moved: string[] = []
  let expectedConversations = 0
  let expectedMessages = 0
  // Each item is read on its own: a damaged one is reported and kept, and
  // does not hold the other back.
  const readOld = <T>(name: string, accept: (value: unknown) => value is T, what: string): T | undefined => {
    try {
      return readItem(name, accept)
    } catch (error) {
      console.error(`Failed to load ${what}:`, error)
      report(`Failed to load ${what}: ${errorText(error)}`)
      return undefined
    }
  }
  const conversations = readOld(OLD_CONVERSATIONS_ITEM, isArray, 'conversations')
  if (conversations !== undefined) {
    args.conversations = conversations
    expectedConversations = conversations.length
    moved.push(OLD_CONVERSATIONS_ITEM)
  }
  const messages = readOld(OLD_MESSAGES_ITEM, isPlainObject, 'messages')
  if (messages !== undefined) {
    args.messages = messages
    expectedMessages = countMessages(messages)
    moved.push(OLD_MESSAGES_ITEM)
  }
  if (moved.length === 0) return
  const done = await invoke<Imported>('history:import', args)
  const checked =
    done.doneBefore ||
    ((args.conversations === undefined || done.conversations <= expectedConversations) &&
      (args.messages === undefined || done.messages === expectedMessages))
  if (!checked) throw new Error('The moved history did not read back whole')
  for (const name of moved) localStorage.removeItem(name)
}

export const useMessagesStore = defineStore('messages', () => {
  const conversations = ref<Conversation[]>([])
  /** The loaded part of each conversation: its latest messages, and older
   *  pages as the user scrolls up. */
  const messages = ref<MessageMap>(emptyMap())
  /** Per loaded peer: the cursor of the messages before the loaded ones, or
   *  null when the oldest are loaded. */
  const older = ref<Record<string, number | null>>(Object.create(null) as Record<string, number | null>)
  /** Per peer opened at a found message: the cursor of the messages after
   *  the loaded ones, or null (or absent) when the latest are loaded. */
  const newer = ref<Record<string, number | null>>(Object.create(null) as Record<string, number | null>)
  const receivedListeners = new Set<ReceivedListener>()
  /** The last failure of the history (a locked keyring, a damaged old item). */
  const historyError = ref<string | null>(null)

  // Host calls run one after the other, in the order the changes were made.
  let queue: Promise<unknown> = Promise.resolve()
  let changes = 0
  const loading = new Set<string>()
  /** Peers read back with no messages, so reading them again asks nothing. */
  const knownEmpty = new Set<string>()
  /** Counts deletions, so that a delivery in progress sees one happen. */
  let removed = 0

  function enqueue<T>(work: () => Promise<T>): Promise<T> {
    const next = queue.then(work, work)
    queue = next.catch(() => undefined)
    return next
  }

  function report(error: unknown): void {
    historyError.value = errorText(error)
  }

  function write(command: string, args: Record<string, unknown>): Promise<void> {
    changes += 1
    return enqueue(async () => {
      await invoke(command, args)
    }).catch((error: unknown) => {
      console.error('Failed to store history:', error)
      report(error)
      throw error
    })
  }

  /** Resolves once every host call asked for so far has answered (and any
   *  it started in turn). */
  async function settled(): Promise<void> {
    let seen: Promise<unknown> | undefined
    while (seen !== queue) {
      seen = queue
      await queue
      await Promise.resolve()
    }
  }

  /** Resolves when every change made so far is in the history; rejects with
   *  the failure of the last one that failed. */
  let lastWrite: Promise<void> = Promise.resolve()
  function stored(): Promise<void> {
    return lastWrite
  }

  function track(write: Promise<void>): void {
    lastWrite = write
    write.catch(() => undefined)
  }

  let migrated: Promise<void> | undefined
  function migrate(): Promise<void> {
    migrated ??= enqueue(() => migrateOldItems(report)).catch((error: unknown) => {
      console.error('Failed to move the history:', error)
      report(error)
      migrated = undefined
    })
    return migrated
  }

  /** Reads the conversations from the history. A change made meanwhile
   *  reads them again, so the answer never undoes it. */
  function loadFromStorage(): Promise<void> {
    void migrate()
    const asked = changes
    return enqueue(() => invoke<Conversation[]>('history:conversations')).then(
      (list) => {
        if (asked !== changes) return loadFromStorage()
        conversations.value = list
        return undefined
      },
      (error: unknown) => {
        console.error('Failed to load conversations:', error)
        report(error)
      },
    )
  }

  /** Forgets what was loaded and reads the conversations again: the history
   *  changed under the page (a backup was imported). */
  function reload(): Promise<void> {
    changes += 1
    messages.value = emptyMap()
    older.value = Object.create(null) as Record<string, number | null>
    knownEmpty.clear()
    return loadFromStorage()
  }

  function getConversation(peerPublicKey: string): Conversation | undefined {
    return conversations.value.find((c) => c.peerPublicKey === peerPublicKey)
  }

  function loadLatest(peerPublicKey: string): void {
    if (loading.has(peerPublicKey)) return
    loading.add(peerPublicKey)
    const asked = changes
    enqueue(() => invoke<HistoryPage>('history:messages', { peer: peerPublicKey, limit: PAGE_SIZE }))
      .then((page) => {
        loading.delete(peerPublicKey)
        if (peerPublicKey in messages.value) return
        if (asked !== changes) return loadLatest(peerPublicKey)
        // A peer with no messages gets no member: reading creates nothing.
        if (page.messages.length === 0) {
          knownEmpty.add(peerPublicKey)
          return
        }
        messages.value[peerPublicKey] = page.messages
        older.value[peerPublicKey] = page.older
      })
      .catch((error: unknown) => {
        loading.delete(peerPublicKey)
        console.error('Failed to load messages:', error)
        report(error)
      })
  }

  /** The loaded messages of the peer, oldest first; loads the latest page
   *  when none are loaded yet (the list then fills in). Creates nothing.
   *  `in` rather than `Object.hasOwn`: the reactive map tracks `in`. */
  function getMessages(peerPublicKey: string): Message[] {
    if (peerPublicKey in messages.value) return messages.value[peerPublicKey] ?? []
    if (!knownEmpty.has(peerPublicKey)) loadLatest(peerPublicKey)
    return []
  }

  /** Loads the pages on both sides of the message at `seq` (a search
   *  result's) in place of the loaded ones; resolves once they are in. */
  async function loadAround(peerPublicKey: string, seq: number): Promise<void> {
    loading.add(peerPublicKey)
    try {
      const page = await enqueue(() =>
        invoke<AroundPage>('history:around', { peer: peerPublicKey, seq, limit: PAGE_SIZE }),
      )
      messages.value[peerPublicKey] = page.messages
      older.value[peerPublicKey] = page.older
      newer.value[peerPublicKey] = page.newer
      knownEmpty.delete(peerPublicKey)
    } catch (error) {
      console.error('Failed to load messages:', error)
      report(error)
    } finally {
      loading.delete(peerPublicKey)
    }
  }

  /** Forgets pages loaded around a found message, so that the chat shows
   *  the latest ones again. */
  function showLatest(peerPublicKey: string): void {
    if (!hasNewer(peerPublicKey)) return
    delete messages.value[peerPublicKey]
    delete older.value[peerPublicKey]
    delete newer.value[peerPublicKey]
  }

  /** Whether the peer has messages newer than the loaded ones. */
  function hasNewer(peerPublicKey: string): boolean {
    const cursor = newer.value[peerPublicKey]
    return cursor !== undefined && cursor !== null
  }

  /** Loads the page after the newest loaded message; resolves with how many
   *  were added at the bottom. */
  async function loadNewer(peerPublicKey: string): Promise<number> {
    const cursor = newer.value[peerPublicKey]
    if (cursor === undefined || cursor === null || loading.has(peerPublicKey)) return 0
    loading.add(peerPublicKey)
    try {
      const page = await enqueue(() =>
        invoke<LaterPage>('history:messages', { peer: peerPublicKey, after: cursor, limit: PAGE_SIZE }),
      )
      const list = messages.value[peerPublicKey]
      if (list === undefined || newer.value[peerPublicKey] !== cursor) return 0
      list.push(...page.messages)
      newer.value[peerPublicKey] = page.newer
      return page.messages.length
    } catch (error) {
      console.error('Failed to load messages:', error)
      report(error)
      return 0
    } finally {
      loading.delete(peerPublicKey)
    }
  }

  /** Whether the peer has messages older than the loaded ones. */
  function hasOlder(peerPublicKey: string): boolean {
    const cursor = older.value[peerPublicKey]
    return cursor !== undefined && cursor !== null
  }

  /** Loads the page before the oldest loaded message; resolves with how many
   *  were added at the top. */
  async function loadOlder(peerPublicKey: string): Promise<number> {
    const cursor = older.value[peerPublicKey]
    if (cursor === undefined || cursor === null || loading.has(peerPublicKey)) return 0
    loading.add(peerPublicKey)
    try {
      const page = await enqueue(() =>
        invoke<HistoryPage>('history:messages', { peer: peerPublicKey, before: cursor, limit: PAGE_SIZE }),
      )
      const list = messages.value[peerPublicKey]
      if (list === undefined || older.value[peerPublicKey] !== cursor) return 0
      list.unshift(...page.messages)
      older.value[peerPublicKey] = page.older
      return page.messages.length
    } catch (error) {
      console.error('Failed to load messages:', error)
      report(error)
      return 0
    } finally {
      loading.delete(peerPublicKey)
    }
  }

  function makeMessage(peerPublicKey: string, content: string, sent: boolean, ownPublicKey: string): Message {
    return {
      id: crypto.randomUUID(),
      content,
      from: sent ? ownPublicKey : peerPublicKey,
      to: sent ? peerPublicKey : ownPublicKey,
      timestamp: Date.now(),
      sent,
    }
  }

  /** Newest first; Array sort is stable: equal times keep their order. */
  function sortConversations(): void {
    conversations.value.sort((a, b) => b.lastMessageAt - a.lastMessageAt)
  }

  /** The change in memory that filing `message` makes; `sort` false leaves
   *  the conversations' order to the caller, which files several at once. */
  function apply(peerPublicKey: string, message: Message, sort = true): void {
    const conversation = getConversation(peerPublicKey)
    const list = messages.value[peerPublicKey]
    // A list not loaded yet is read from the history, which has this message;
    // so is a list that stops short of the latest (opened at a found one).
    if (list !== undefined) {
      if (!hasNewer(peerPublicKey)) list.push(message)
    }
    else if (knownEmpty.delete(peerPublicKey)) {
      messages.value[peerPublicKey] = [message]
      older.value[peerPublicKey] = null
    }
    const lastState = message.sent ? message.state : undefined
    // A received message places its conversation by when it arrived: the
    // sender's clock neither sinks nor pins it.
    const at = message.receivedAt ?? message.timestamp
    if (conversation !== undefined) {
      conversation.lastMessage = message.content
      conversation.lastMessageAt = at
      conversation.lastState = lastState
      if (!message.sent) conversation.unread += 1
    } else {
      conversations.value.push({
        peerPublicKey,
        lastMessage: message.content,
        lastMessageAt: at,
        unread: message.sent ? 0 : 1,
        ...(lastState === undefined ? {} : { lastState }),
      })
    }
    if (sort) sortConversations()
  }

  /** Files one message, sent by us or received from the peer, and moves its
   *  conversation up to its place among the newest. The history is written
   *  after the change in memory; `stored()` tells when it is. */
  function addMessage(peerPublicKey: string, content: string, sent: boolean, ownPublicKey: string): Message {
    const message = makeMessage(peerPublicKey, content, sent, ownPublicKey)
    apply(peerPublicKey, message)
    track(write('history:append', { peer: peerPublicKey, message }))
    return message
  }

  /**
   * Files an own message with its sealed envelope, "sending", in one step of
   * the history that also keeps `draft` (what stays in the field); resolves
   * once it is stored, before anything is pushed. The message takes the
   * envelope's id and time, so a receipt names it.
   */
  async function queueOutgoing(peerPublicKey: string, content: string, envelope: EnvelopeJson, draft: string): Promise<Message> {
    const message: Message = {
      id: envelope.messageId,
      content,
      from: envelope.from,
      to: peerPublicKey,
      timestamp: envelope.timestamp,
      sent: true,
      state: 'sending',
    }
    const { state: _state, ...record } = message
    const done = write('history:enqueue', { peer: peerPublicKey, envelope, message: record, draft })
    track(done)
    await done
    apply(peerPublicKey, message)
    const conversation = getConversation(peerPublicKey)
    if (conversation !== undefined) setDraftInMemory(conversation, draft)
    return message
  }

  /** Keeps an envelope that carries no message (a receipt) until a relay takes it. */
  function queueEnvelope(peerPublicKey: string, envelope: EnvelopeJson): Promise<void> {
    const done = write('history:enqueue', { peer: peerPublicKey, envelope })
    track(done)
    return done
  }

  /**
   * Moves own messages of the peer towards `target` where that is a step
   * forward, in memory and in the history. Ids that are not own messages
   * sent to this peer change nothing.
   */
  async function setState(peerPublicKey: string, ids: readonly string[], target: MessageState, reason = ''): Promise<void> {
    if (ids.length === 0) return
    const args: Record<string, unknown> = { peer: peerPublicKey, ids: [...ids], state: target }
    if (target === 'failed') args.reason = reason
    const done = write('history:mark', args)
    track(done)
    await done
    const list = messages.value[peerPublicKey]
    if (list === undefined) {
      // The summary's state comes from the history.
      await loadFromStorage()
      return
    }
    for (const message of list) {
      if (!message.sent || message.state === undefined || !ids.includes(message.id)) continue
      const next = stepTo(message.state, target)
      if (next === message.state) continue
      message.state = next
      if (next === 'failed') message.reason = reason
      else delete message.reason
    }
    const last = list.at(-1)
    const conversation = getConversation(peerPublicKey)
    if (conversation !== undefined && last !== undefined) conversation.lastState = last.sent ? last.state : undefined
  }

  function setDraftInMemory(conversation: Conversation, text: string): void {
    if (text === '') delete conversation.draft
    else conversation.draft = text
  }

  /** What was typed for the peer and not sent ("" when nothing). */
  async function draftFor(peerPublicKey: string): Promise<string> {
    const text = await enqueue(() => invoke<string | null>('history:draft', { peer: peerPublicKey }))
    return text ?? ''
  }

  /** Keeps what is typed for the peer; "" forgets it. */
  function saveDraft(peerPublicKey: string, text: string): Promise<void> {
    const conversation = getConversation(peerPublicKey)
    if (conversation !== undefined) setDraftInMemory(conversation, text)
    const done = write('history:set_draft', { peer: peerPublicKey, text })
    track(done)
    return done
  }

  /** The envelopes no relay confirmed yet, oldest first, read after every
   *  change asked for so far. */
  function readOutbox(): Promise<Outgoing[]> {
    return enqueue(() => invoke<Outgoing[]>('history:outbox'))
  }

  /** How many deletions were made so far in this run. */
  function removals(): number {
    return removed
  }

  /**
   * Files the opened texts of waiting envelopes and forgets the envelopes,
   * in one step of the history. Resolves with each filed message, or null
   * for one that was filed already (by another poll or an earlier run, or a
   * relay's repeat of the same sender's message id).
   */
  async function addReceived(filings: readonly ArrivedMessage[], ownPublicKey: string): Promise<Array<Message | null>> {
    if (filings.length === 0) return []
    const made = filings.map((f) => ({
      seq: f.seq,
      peer: f.peer,
      messageId: f.messageId,
      message: { ...makeMessage(f.peer, f.content, false, ownPublicKey), timestamp: f.sentAt },
    }))
    changes += 1
    const filed = await enqueue(() => invoke<boolean[]>('history:add_received', { received: made }))
    // The host times the filing by the same clock; shown at once, before it is read back.
    const arrived = Date.now()
    for (const f of made) f.message.receivedAt = arrived
    // Sorting a reactive list costs a change per move: once for the batch.
    const out = made.map((f, i) => {
      if (filed[i] !== true) return null
      apply(f.peer, f.message, false)
      return f.message
    })
    if (out.some((m) => m !== null)) sortConversations()
    made.forEach((f, i) => {
      if (out[i] === null) return
      for (const listener of receivedListeners) listener(f.peer, f.message)
    })
    return out
  }

  function markRead(peerPublicKey: string): void {
    const conversation = getConversation(peerPublicKey)
    if (conversation === undefined || !(conversation.unread > 0)) return
    conversation.unread = 0
    track(write('history:mark_read', { peer: peerPublicKey }))
  }

  /** Sets a read conversation back to one unread message. */
  function markUnread(peerPublicKey: string): void {
    const conversation = getConversation(peerPublicKey)
    if (conversation === undefined || conversation.unread > 0) return
    conversation.unread = 1
    track(write('history:mark_unread', { peer: peerPublicKey }))
  }

  /** Calls `listener` with each message a poll files from now on; returns
   *  the way to stop. */
  function onReceived(listener: ReceivedListener): () => void {
    receivedListeners.add(listener)
    return () => receivedListeners.delete(listener)
  }

  function deleteConversation(peerPublicKey: string): void {
    removed += 1
    conversations.value = conversations.value.filter((c) => c.peerPublicKey !== peerPublicKey)
    delete messages.value[peerPublicKey]
    delete older.value[peerPublicKey]
    delete newer.value[peerPublicKey]
    knownEmpty.add(peerPublicKey)
    track(write('history:delete_conversation', { peer: peerPublicKey }))
  }

  /** Empties the history; resolves when the database is empty. */
  function clearAll(): Promise<void> {
    removed += 1
    conversations.value = []
    knownEmpty.clear()
    messages.value = emptyMap()
    older.value = Object.create(null) as Record<string, number | null>
    newer.value = Object.create(null) as Record<string, number | null>
    const done = write('history:clear', {})
    track(done)
    return done
  }

  // Read as the store comes into being: see the contacts store.
  void loadFromStorage()

  return {
    conversations,
    messages,
    historyError,
    getConversation,
    getMessages,
    hasOlder,
    loadOlder,
    hasNewer,
    loadNewer,
    loadAround,
    showLatest,
    addMessage,
    queueOutgoing,
    queueEnvelope,
    setState,
    draftFor,
    saveDraft,
    removals,
    readOutbox,
    addReceived,
    markRead,
    markUnread,
    onReceived,
    loadFromStorage,
    reload,
    deleteConversation,
    clearAll,
    stored,
    settled,
  }
})

export type MessagesStore = ReturnType<typeof useMessagesStore>
