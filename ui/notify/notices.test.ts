import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import type { Contact } from '../state'
import { installStorage, type MemoryStorage } from '../state/testing'
import { noticeFor, pageTitle, unreadTotal, type NoticeContext } from './notices'
import { NOTIFICATIONS_ITEM, readPreferences, useNotificationPreferences } from './preferences'

const alice: Contact = { id: '1', identityPublicKey: 'alice', encryptionPublicKey: 'a', name: 'Alice', addedAt: 0 }
const unnamed: Contact = { id: '2', identityPublicKey: 'bob', encryptionPublicKey: 'b', addedAt: 0 }

function context(change: Partial<NoticeContext> = {}): NoticeContext {
  return {
    contacts: [alice, unnamed],
    ownPublicKey: 'me',
    activePeer: '',
    focused: true,
    preferences: { enabled: true, showText: true },
    ...change,
  }
}

const fromAlice = { content: 'Salut !', from: 'alice', sent: false }

describe('notices', () => {
  it.each([
    ['on Home, focused', {}, { peer: 'alice', title: 'Alice', body: 'Salut !' }],
    ['in another chat', { activePeer: 'bob' }, { peer: 'alice', title: 'Alice', body: 'Salut !' }],
    ['in her chat, window unfocused', { activePeer: 'alice', focused: false }, { peer: 'alice', title: 'Alice', body: 'Salut !' }],
    ['in her chat, focused', { activePeer: 'alice' }, null],
    ['texts hidden', { preferences: { enabled: true, showText: false } }, { peer: 'alice', title: 'Nouveau message de Alice', body: '' }],
    ['notifications off', { preferences: { enabled: false, showText: true } }, null],
    ['not a contact', { contacts: [unnamed] }, null],
  ])('a message from Alice %s', (_name, change, notice) => {
    expect(noticeFor('alice', fromAlice, context(change))).toEqual(notice)
  })

  it('makes none for our own messages, notes to self or a sender that is not the peer', () => {
    expect(noticeFor('alice', { ...fromAlice, sent: true }, context())).toBeNull()
    expect(noticeFor('me', { ...fromAlice, from: 'me' }, context({ contacts: [{ ...alice, identityPublicKey: 'me' }] }))).toBeNull()
    expect(noticeFor('alice', { ...fromAlice, from: 'mallory' }, context())).toBeNull()
  })

  it('names a contact without a name', () => {
    expect(noticeFor('bob', { ...fromAlice, from: 'bob' }, context())?.title).toBe('Contact sans nom')
  })

  it('counts unread messages into the title', () => {
    const conversations = [
      { peerPublicKey: 'a', lastMessage: '', lastMessageAt: 0, unread: 2 },
      { peerPublicKey: 'b', lastMessage: '', lastMessageAt: 0, unread: 0 },
      { peerPublicKey: 'c', lastMessage: '', lastMessageAt: 0, unread: 1 },
    ]
    expect(unreadTotal(conversations)).toBe(3)
    expect(pageTitle(3)).toBe('Vorn (3)')
    expect(pageTitle(unreadTotal([]))).toBe('Vorn')
  })
})

describe('notification preferences', () => {
  let storage: MemoryStorage
  beforeEach(() => {
    setActivePinia(createPinia())
    storage = installStorage()
  })

  it('are kept across runs', () => {
    expect(readPreferences()).toEqual({ enabled: true, showText: true })
    const preferences = useNotificationPreferences()
    preferences.setShowText(false)
    preferences.setEnabled(false)
    setActivePinia(createPinia())
    const again = useNotificationPreferences()
    expect([again.enabled, again.showText]).toEqual([false, false])
  })

  it.each([
    ['not JSON', '{'],
    ['not an object', '[true]'],
    ['wrong types', '{"enabled":"no","showText":1}'],
  ])('fall back to the defaults when the item is %s', (_name, text) => {
    storage.setItem(NOTIFICATIONS_ITEM, text)
    expect(readPreferences()).toEqual({ enabled: true, showText: true })
  })
})
