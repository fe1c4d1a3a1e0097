import { defineStore } from 'pinia'
import { ref } from 'vue'
import { isArray, isPlainObject, readItem, writeItem } from './persist'

export interface Message {
  id: string
  content: string
  from: string
  to: string
  timestamp: number
  sent: boolean
}

export interface Conversation {
  peerPublicKey: string
  lastMessage: string
  lastMessageAt: number
  unread: number
}

/** Message lists by peer key. Peer keys are outside text, so the map has no
 *  prototype: a key such as "__proto__" is an ordinary entry. */
export type MessageMap = Record<string, Message[]>

const CONVERSATIONS_ITEM = 'vorn_conversations'
const MESSAGES_ITEM = 'vorn_messages'

function emptyMap(): MessageMap {
  return Object.create(null) as MessageMap
}

function toMessageMap(stored: Record<string, unknown>): MessageMap {
  return Object.assign(emptyMap(), stored) as MessageMap
}

export const useMessagesStore = defineStore('messages', () => {
  const conversations = ref<Conversation[]>([])
  const messages = ref<MessageMap>(emptyMap())
  function loadFromStorage(): void {
    try {
      const stored = readItem(CONVERSATIONS_ITEM, isArray)
      if (stored !== undefined) conversations.value = stored as Conversation[]
    } catch (error) {
      console.error('Failed to load conversations:', error)
    }
    try {
      const stored = readItem(MESSAGES_ITEM, isPlainObject)
      if (stored !== undefined) messages.value = toMessageMap(stored)
    } catch (error) {
      console.error('Failed to load messages:', error)
    }
  }

  function save(): void {
    writeItem(CONVERSATIONS_ITEM, conversations.value)
    writeItem(MESSAGES_ITEM, messages.value)
  }

  function getConversation(peerPublicKey: string): Conversation | undefined {
    return conversations.value.find((c) => c.peerPublicKey === peerPublicKey)
  }

  /** The peer's messages in the order they were added; creates nothing.
   *  `in` rather than `Object.hasOwn`: the reactive map tracks `in`, so a
   *  reader of a peer with no messages yet sees the first one arrive. The map
   *  has no prototype, so `in` finds own entries only. */
  function getMessages(peerPublicKey: string): Message[] {
    return peerPublicKey in messages.value ? (messages.value[peerPublicKey] ?? []) : []
  }

  /** Files one message, sent by us or received from the peer, and moves its
   *  conversation up to its place among the newest. */
  function addMessage(peerPublicKey: string, content: string, sent: boolean, ownPublicKey: string): Message {
    const timestamp = Date.now()
    const message: Message = {
      id: crypto.randomUUID(),
      content,
      from: sent ? ownPublicKey : peerPublicKey,
      to: sent ? peerPublicKey : ownPublicKey,
      timestamp,
      sent,
    }
    const list = getMessages(peerPublicKey)
    list.push(message)
    messages.value[peerPublicKey] = list

    const conversation = getConversation(peerPublicKey)
    if (conversation !== undefined) {
      conversation.lastMessage = content
      conversation.lastMessageAt = timestamp
      if (!sent) conversation.unread += 1
    } else {
      conversations.value.push({ peerPublicKey, lastMessage: content, lastMessageAt: timestamp, unread: sent ? 0 : 1 })
    }
    // Array sort is stable: equal times keep their order.
    conversations.value.sort((a, b) => b.lastMessageAt - a.lastMessageAt)
    save()
    return message
  }

  function markRead(peerPublicKey: string): void {
    const conversation = getConversation(peerPublicKey)
    if (conversation === undefined || !(conversation.unread > 0)) return
    conversation.unread = 0
    save()
  }

  function deleteConversation(peerPublicKey: string): void {
    conversations.value = conversations.value.filter((c) => c.peerPublicKey !== peerPublicKey)
    delete messages.value[peerPublicKey]
    save()
  }

  function clearAll(): void {
    conversations.value = []
    messages.value = emptyMap()
    localStorage.removeItem(CONVERSATIONS_ITEM)
    localStorage.removeItem(MESSAGES_ITEM)
  }

  // Read as the store comes into being: see the contacts store.
  loadFromStorage()

  return {
    conversations,
    messages,
    getConversation,
    getMessages,
    addMessage,
    markRead,
    loadFromStorage,
    deleteConversation,
    clearAll,
  }
})

export type MessagesStore = ReturnType<typeof useMessagesStore>
