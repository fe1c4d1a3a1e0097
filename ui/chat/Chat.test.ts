// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { KeyRecord } from '../crypto'
import { pollMessages, queueMessage } from '../messaging'
import { holdRelay, identity, recordRelay, sealed, signIn } from '../messaging/testing'
import { useMessagesStore } from '../state'
import { PAGE_SIZE } from '../state/messages'
import Chat from './Chat.vue'
import { DRAFT_WAIT_MS } from './compose'
import { arrivalNote, timeOfDay } from '../kit/format'
import { endPage, freshPage, settle, texts, type Page } from '../kit/testing'

vi.mock('../messaging', async (importOriginal) => {
  const original = await importOriginal<typeof import('../messaging')>()
  return { ...original, queueMessage: vi.fn(original.queueMessage) }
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

const field = () => chat.get<HTMLTextAreaElement>('.message-input')
const stored = (peer = bob.identityPublicKey) => useMessagesStore().getMessages(peer).map((m) => [m.content, m.sent])

describe('sending from the chat', () => {
  const states = () => texts('.message-state')
  const pushed = () => page.host.calls.filter((c) => c.command === 'push_envelope').map((c) => (c.args.envelope as { messageId: string }).messageId)

  it('files the trimmed text "sending" at once, clears the field, sends it once however often Enter is pressed', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    const held = holdRelay(page.host, 'push_envelope')
    open(bob.identityPublicKey)
    await field().setValue('  hello  world \n')
    await field().trigger('keydown', { key: 'Enter' })
    await settle()
    expect(stored()).toEqual([['hello  world', true]])
    expect(texts('.message.sent .message-bubble')).toEqual(['hello  world'])
    expect(states()).toEqual(['État du message : Envoi…'])
    expect(field().element.value).toBe('')
    // The envelope waits in the outbox with its message until a relay confirms it.
    expect(page.host.history.outbox).toHaveLength(1)

    await field().trigger('keydown', { key: 'Enter' })
    await chat.get('.btn-send').trigger('click')
    await settle()
    held.release(null)
    await settle()
    expect(pushed()).toHaveLength(1)
    expect(stored()).toHaveLength(1)
    expect(states()).toEqual(['État du message : Envoyé'])
    expect(page.host.history.outbox).toEqual([])
  })

  it.each([['   '], ['\t \n']])('does nothing with white space only (%j)', async (text) => {
    signIn(me, [RELAY], [['Bob', bob]])
    open(bob.identityPublicKey)
    await field().setValue(text)
    await field().trigger('keydown', { key: 'Enter' })
    await settle()
    expect(chat.get('.btn-send').attributes('disabled')).toBeDefined()
    expect(stored()).toEqual([])
  })

  it('shows a failed send under its bubble with the reason, and "Réessayer" sends the same envelope at once', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    signIn(me, [RELAY], [['Bob', bob]])
    recordRelay(page.host, 'push_envelope', () => {
      throw 'Failed to connect: Connection refused'
    })
    open(bob.identityPublicKey)
    await field().setValue('lost?')
    await chat.get('.btn-send').trigger('click')
    await settle()
    expect(states()).toEqual(['État du message : Envoi…'])
    await vi.advanceTimersByTimeAsync(3000)
    await settle()
    expect(states()).toEqual(["État du message : Échec de l'envoi"])
    expect(texts('.failure-reason')).toEqual([
      "Aucun relais n'a répondu : vérifiez votre connexion ou les relais dans Paramètres, puis réessayez.",
    ])
    expect(texts('.send-error')).toEqual([])
    expect(stored()).toEqual([['lost?', true]])

    recordRelay(page.host, 'push_envelope', () => null)
    await chat.get('.btn-retry').trigger('click')
    await settle()
    expect(states()).toEqual(['État du message : Envoyé'])
    expect(chat.find('.btn-retry').exists()).toBe(false)
    // No second copy: one message, and one envelope offered every time.
    expect(stored()).toEqual([['lost?', true]])
    expect(new Set(pushed()).size).toBe(1)
  })

  it('shows "Échec de l\'envoi" for a failure it has no words for, and keeps the text', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    vi.mocked(queueMessage).mockRejectedValueOnce(new Error(''))
    open(bob.identityPublicKey)
    await field().setValue('x')
    await chat.get('.btn-send').trigger('click')
    await settle()
    expect(texts('.send-error')).toEqual(["Échec de l'envoi. Réessayez dans un instant."])
    expect(field().element.value).toBe('x')
  })

  it('names a peer who is not a contact "Inconnu", and sending to it says the contact is gone, storing nothing', async () => {
    signIn(me, [RELAY])
    open(bob.identityPublicKey)
    expect(chat.get('.chat-name').text()).toBe('Inconnu')
    expect(chat.get('.chat-avatar').text()).toBe('I')
    await field().setValue('hi')
    await chat.get('.btn-send').trigger('click')
    await settle()
    expect(stored()).toEqual([])
    expect(field().element.value).toBe('hi')
    expect(texts('.send-error')).toEqual(["Ce contact n'existe plus : ajoutez-le de nouveau pour lui écrire."])
  })

  it('keeps the draft of each conversation and gives it back when the chat opens again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    signIn(me, [RELAY], [['Bob', bob]])
    useMessagesStore().addMessage(bob.identityPublicKey, 'earlier', false, me.identityPublicKey)
    open(bob.identityPublicKey)
    await field().setValue('à moitié écrit')
    await vi.advanceTimersByTimeAsync(DRAFT_WAIT_MS)
    await settle()
    expect(page.host.history.drafts.get(bob.identityPublicKey)).toBe('à moitié écrit')
    expect(useMessagesStore().getConversation(bob.identityPublicKey)?.draft).toBe('à moitié écrit')
    // Closed before the pause: the last keystrokes are kept too.
    await field().setValue('à moitié écrit, puis fini')
    chat.unmount()
    await settle()
    open(bob.identityPublicKey)
    await settle()
    expect(field().element.value).toBe('à moitié écrit, puis fini')
    chat.unmount()
    open('someone else')
    await settle()
    expect(field().element.value).toBe('')
  })
  it('keeps no sent text as the draft when typing paused while the send was being kept', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    signIn(me, [RELAY], [['Bob', bob]])
    open(bob.identityPublicKey)
    const history = page.host.history
    const kept = holdRelay(page.host, 'history:enqueue')
    await field().setValue('envoyé')
    await chat.get('.btn-send').trigger('click')
    await vi.advanceTimersByTimeAsync(DRAFT_WAIT_MS * 2)
    page.host.handlers.delete('history:enqueue')
    kept.release(await history.handle('history:enqueue', page.host.calls.at(-1)!.args))
    await vi.advanceTimersByTimeAsync(DRAFT_WAIT_MS * 2)
    await settle()
    expect(field().element.value).toBe('')
    expect(history.drafts.get(bob.identityPublicKey) ?? '').toBe('')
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
    // Screen readers hear what comes in, once, and not the list: scrolling draws rows into it.
    expect(chat.find('.messages').attributes('aria-live')).toBeUndefined()
    const announcement = () => chat.get('.chat-announcement')
    expect(announcement().attributes('aria-live')).toBe('polite')
    recordRelay(page.host, 'poll_envelopes', () => [sealed('third', bob, me)])
    await pollMessages(bob.identityPublicKey)
    await settle()
    expect(announcement().text()).toBe('Bob : third')
  })

  it('shows when a message was sent, and when it arrived if over a minute later, on hover and to screen readers', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    open(bob.identityPublicKey)
    const written = Date.now() - 3 * 60 * 60 * 1000
    const clock = vi.spyOn(Date, 'now').mockReturnValueOnce(written)
    const late = sealed('écrit hors ligne', bob, me)
    clock.mockRestore()
    recordRelay(page.host, 'poll_envelopes', () => [late, sealed('tout de suite', bob, me)])
    await pollMessages(bob.identityPublicKey)
    await settle()
    expect(texts('.message-bubble')).toEqual(['écrit hors ligne', 'tout de suite'])
    const arrived = useMessagesStore().getMessages(bob.identityPublicKey)[0]!.receivedAt!
    const note = arrivalNote(written, arrived, Date.now())
    expect(note).toMatch(/^Reçu (à|le .+ à) \d\d:\d\d$/)
    const [first, second] = chat.findAll('.message')
    expect(first!.attributes('title')).toBe(note)
    expect(first!.get('.message-time').text()).toBe(timeOfDay(written))
    expect(first!.get('.message-arrival').text()).toBe(`(${note})`)
    expect(second!.attributes('title')).toBeUndefined()
    expect(second!.find('.message-arrival').exists()).toBe(false)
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

describe('finding in the chat', () => {
  function fill(total: number): void {
    for (let i = 0; i < total; i++) {
      page.host.history.handle('history:append', {
        peer: bob.identityPublicKey,
        message: { id: `m${i}`, content: i === 30 ? "Rendez-vous à l'École" : `n°${i}`, from: bob.identityPublicKey, to: me.identityPublicKey, timestamp: i, sent: false },
      })
    }
  }

  async function loaded(): Promise<string[]> {
    await useMessagesStore().settled()
    await settle()
    return chat.findAll('.message-bubble').map((b) => b.text())
  }

  it('opens at a found message, highlighted, with the pages on both sides, and loads the newer ones below', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    const total = PAGE_SIZE * 3
    fill(total)
    chat = mount(Chat, {
      props: { peerPublicKey: bob.identityPublicKey, target: { seq: 31, id: 'm30' } },
      global: { plugins: [page.pinia] },
      attachTo: document.body,
    })
    const shown = await loaded()
    expect(shown).toContain("Rendez-vous à l'École")
    expect(shown.at(-1)).toBe(`n°${30 + PAGE_SIZE}`)
    expect(chat.get('.message.highlighted .message-bubble').text()).toBe("Rendez-vous à l'École")
    expect(useMessagesStore().hasNewer(bob.identityPublicKey)).toBe(true)
    // Without layout the view is at its top and its bottom at once: each
    // scroll loads a page above or below, one at a time.
    for (let i = 0; i < 3; i++) {
      await chat.get('.messages').trigger('scroll')
      await loaded()
    }
    const more = await loaded()
    expect(more.at(-1)).toBe(`n°${total - 1}`)
    expect(useMessagesStore().hasNewer(bob.identityPublicKey)).toBe(false)
  })

  it('searches this conversation with Ctrl+F, says when nothing matches, and opens a result', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    signIn(me, [RELAY], [['Bob', bob]])
    fill(40)
    open(bob.identityPublicKey)
    await loaded()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true }))
    await settle()
    const input = chat.get<HTMLInputElement>('.chat-search .search-input')
    expect(document.activeElement).toBe(input.element)
    await input.setValue('ECOLE')
    await vi.advanceTimersByTimeAsync(300)
    await settle()
    expect(chat.get('.result-snippet mark').text()).toBe('École')
    await input.setValue('introuvable')
    await vi.advanceTimersByTimeAsync(300)
    await settle()
    expect(chat.get('.search-empty').text()).toBe('Aucun résultat')
    await input.setValue('ecole')
    await vi.advanceTimersByTimeAsync(300)
    await settle()
    await chat.get('.search-result').trigger('click')
    expect(chat.emitted('open')).toEqual([[bob.identityPublicKey, { seq: 31, id: 'm30' }]])
    await input.trigger('keydown', { key: 'Escape' })
    expect(chat.find('.chat-search').exists()).toBe(false)
  })
})

describe('the chat and the keyboard', () => {
  it('focuses the message field on opening; Shift+Enter is a new line, Enter sends both lines', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    recordRelay(page.host, 'push_envelope', () => null)
    open(bob.identityPublicKey)
    expect(document.activeElement).toBe(field().element)
    await field().setValue('one')
    await field().trigger('keydown', { key: 'Enter', shiftKey: true })
    await settle()
    expect(stored()).toEqual([])
    await field().setValue('one\ntwo')
    await field().trigger('keydown', { key: 'Enter' })
    await settle()
    expect(stored()).toEqual([['one\ntwo', true]])
    expect(chat.get('.message-bubble').element.textContent).toBe('one\ntwo')
  })

  it.each([
    ['Escape', { key: 'Escape' }],
    ['Alt+Left', { key: 'ArrowLeft', altKey: true }],
  ])('goes back to Home on %s, but not while a dialog is open', async (_name, init) => {
    signIn(me, [RELAY], [['Bob', bob]])
    open(bob.identityPublicKey)
    window.dispatchEvent(new KeyboardEvent('keydown', { ...init, cancelable: true }))
    expect(chat.emitted('back')).toHaveLength(1)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', cancelable: true }))
    const dialog = document.body.appendChild(document.createElement('div'))
    dialog.setAttribute('aria-modal', 'true')
    window.dispatchEvent(new KeyboardEvent('keydown', { ...init, cancelable: true }))
    dialog.remove()
    expect(chat.emitted('back')).toHaveLength(1)
  })

  it('copies a message text from its button', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    useMessagesStore().addMessage(bob.identityPublicKey, 'ligne 1\nligne 2', false, me.identityPublicKey)
    open(bob.identityPublicKey)
    await useMessagesStore().settled()
    await settle()
    await chat.get('.btn-copy-text').trigger('click')
    await settle()
    expect(page.clipboard).toEqual(['ligne 1\nligne 2'])
    expect(texts('.copy-feedback')).toEqual(['Texte copié'])
  })

  it('puts a day separator above the first message of each calendar day', async () => {
    signIn(me, [RELAY], [['Bob', bob]])
    const now = new Date()
    const today = (h: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate(), h, 5).getTime()
    const DAY = 86_400_000
    const times = [today(9) - 9 * DAY, today(10) - 9 * DAY, today(11) - DAY, today(0)]
    times.forEach((timestamp, i) =>
      page.host.history.handle('history:append', {
        peer: bob.identityPublicKey,
        message: { id: `d${i}`, content: `m${i}`, from: bob.identityPublicKey, to: me.identityPublicKey, timestamp, sent: false },
      }),
    )
    open(bob.identityPublicKey)
    await useMessagesStore().settled()
    await settle()
    const separators = texts('.day-separator')
    expect(separators).toHaveLength(3)
    expect(separators.slice(1)).toEqual(['Hier', "Aujourd'hui"])
    expect(texts('.message-time').at(-1)).toBe('00:05')
  })
})
