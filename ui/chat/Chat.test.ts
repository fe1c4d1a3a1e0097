// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { KeyRecord } from '../crypto'
import { pollMessages, sendMessage } from '../messaging'
import { holdRelay, identity, recordRelay, sealed, signIn } from '../messaging/testing'
import { useMessagesStore } from '../state'
import { PAGE_SIZE } from '../state/messages'
import Chat from './Chat.vue'
import { endPage, freshPage, settle, texts, type Page } from '../kit/testing'

vi.mock('../messaging', async (importOriginal) => {
  const original = await importOriginal<typeof import('../messaging')>()
  return { ...original, sendMessage: vi.fn(original.sendMessage) }
})

const RELAY = '127.0.0.1:12000'
let me: KeyRecord
let bob: KeyRecord
let page: Page
let chat: VueWrapper

beforeAll(async () => {
  me = await identity('chat test me')
  bob = await identity('chat test bob')
})

beforeEach(() => {
  page = freshPage()
})

afterEach(() => {
  chat?.unmount()
  endPage()
})

function open(peer: string): VueWrapper {
  chat = mount(Chat, { props: { peerPublicKey: peer }, global: { plugins: [page.pinia] }, attachTo: document.body })
  return chat
}

const field = () => chat.get<HTMLInputElement>('.message-input')
const stored = (peer = bob.identityPublicKey) => useMessagesStore().getMessages(peer).map((m) => [m.content, m.sent])

describe('sending from the chat', () => {
  it('records the trimmed text at once, sends it once however often Enter is pressed, and keeps what was typed meanwhile', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    const held = holdRelay(page.host, 'push_envelope')
    open(bob.identityPublicKey)
    await field().setValue('  hello  world \n')
    await field().trigger('keyup', { key: 'Enter' })
    await settle()
    expect(stored()).toEqual([['hello  world', true]])
    expect(texts('.message.sent .message-bubble')).toEqual(['hello  world'])
    expect(chat.find('.btn-send .send-spinner').exists()).toBe(true)
    expect(chat.get('.btn-send').attributes('disabled')).toBeDefined()

    await field().setValue('  hello  world \nand more')
    await field().trigger('keyup', { key: 'Enter' })
    await chat.get('.btn-send').trigger('click')
    await settle()
    held.release(null)
    await settle()
    expect(page.host.commands().filter((c) => c === 'push_envelope')).toHaveLength(1)
    expect(stored()).toHaveLength(1)
    expect(field().element.value).toBe('and more')
    expect(chat.find('.send-spinner').exists()).toBe(false)
  })

  it.each([['   '], ['\t \n']])('does nothing with white space only (%j)', async (text) => {
    signIn(me, [RELAY], [['Bob', bob]])
    open(bob.identityPublicKey)
    await field().setValue(text)
    await field().trigger('keyup', { key: 'Enter' })
    await settle()
    expect(chat.get('.btn-send').attributes('disabled')).toBeDefined()
    expect(stored()).toEqual([])
  })

  it('shows why a send failed, keeps the message and the text, and clears the error on the next send', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    signIn(me, [RELAY], [['Bob', bob]])
    recordRelay(page.host, 'push_envelope', () => {
      throw 'Failed to connect: Connection refused'
    })
    open(bob.identityPublicKey)
    await field().setValue('lost?')
    await chat.get('.btn-send').trigger('click')
    await vi.runAllTimersAsync()
    await settle()
    expect(texts('.send-error')).toEqual(['Failed to connect to any relay: Failed to connect: Connection refused'])
    expect(stored()).toEqual([['lost?', true]])
    expect(field().element.value).toBe('lost?')

    recordRelay(page.host, 'push_envelope', () => null)
    await chat.get('.btn-send').trigger('click')
    await vi.runAllTimersAsync()
    await settle()
    expect(texts('.send-error')).toEqual([])
    expect(stored()).toEqual([
      ['lost?', true],
      ['lost?', true],
    ])
  })

  it('shows "Échec de l\'envoi" for a failure without a message', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    vi.mocked(sendMessage).mockRejectedValueOnce(new Error(''))
    open(bob.identityPublicKey)
    await field().setValue('x')
    await chat.get('.btn-send').trigger('click')
    await settle()
    expect(texts('.send-error')).toEqual(["Échec de l'envoi"])
  })

  it('names a peer who is not a contact "Inconnu", and sending to it says "Contact not found"', async () => {
    signIn(me, [RELAY])
    open(bob.identityPublicKey)
    expect(chat.get('.chat-name').text()).toBe('Inconnu')
    expect(chat.get('.chat-avatar').text()).toBe('I')
    await field().setValue('hi')
    await chat.get('.btn-send').trigger('click')
    await settle()
    expect(stored()).toEqual([['hi', true]])
    expect(texts('.send-error')).toEqual(['Contact not found'])
  })
})

describe('reading in the chat', () => {
  it('shows the first message of a peer as it arrives, and keeps the conversation read', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    open(bob.identityPublicKey)
    expect(texts('.no-messages p')).toEqual(['Aucun message', 'Envoyez un message pour commencer la conversation'])

    recordRelay(page.host, 'poll_envelopes', () => [sealed('first!', bob, me), sealed('second', bob, me)])
    await pollMessages(bob.identityPublicKey)
    await settle()
    expect(chat.find('.no-messages').exists()).toBe(false)
    expect(texts('.message.received .message-bubble')).toEqual(['first!', 'second'])
    expect(useMessagesStore().getConversation(bob.identityPublicKey)?.unread).toBe(0)
  })

  it('keeps hostile text as text', async () => {
    signIn(me, [RELAY], [['<b>Bob</b>', bob]])
    const hostile = '<img src=x onerror="document.title=\'pwned\'">'
    useMessagesStore().addMessage(bob.identityPublicKey, hostile, false, me.identityPublicKey)
    open(bob.identityPublicKey)
    await useMessagesStore().settled()
    await settle()
    expect(chat.get('.message-bubble').text()).toBe(hostile)
    expect(chat.find('.message-bubble img').exists()).toBe(false)
    expect(chat.get('.chat-name').text()).toBe('<b>Bob</b>')
  })

  it('shows the latest page of a long history, and older pages as the user scrolls to the top', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    const total = PAGE_SIZE * 3 + 7
    for (let i = 0; i < total; i++) {
      page.host.history.handle('history:append', {
        peer: bob.identityPublicKey,
        message: { id: `m${i}`, content: `n°${i}`, from: bob.identityPublicKey, to: me.identityPublicKey, timestamp: i, sent: false },
      })
    }
    open(bob.identityPublicKey)
    const bubbles = () => chat.findAll('.message-bubble').map((b) => b.text())
    const loaded = async () => {
      await useMessagesStore().settled()
      await settle()
      return bubbles()
    }
    // The latest page, then one more above it: a view too short to scroll fills itself.
    const first = await loaded()
    expect(first).toHaveLength(PAGE_SIZE * 2)
    expect(first.at(-1)).toBe(`n°${total - 1}`)
    const area = chat.get<HTMLElement>('.messages')
    area.element.scrollTop = 0
    await area.trigger('scroll')
    await area.trigger('scroll')
    expect(await loaded()).toHaveLength(PAGE_SIZE * 3)
    await area.trigger('scroll')
    const all = await loaded()
    expect(all).toEqual(Array.from({ length: total }, (_, i) => `n°${i}`))
    await area.trigger('scroll')
    expect(await loaded()).toHaveLength(total)
  })
})
