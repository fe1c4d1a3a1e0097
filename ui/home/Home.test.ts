// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { KeyRecord } from '../crypto'
import { identity, signIn } from '../messaging/testing'
import { useAppStore, useContactsStore, useMessagesStore } from '../state'
import Home from './Home.vue'
import { endPage, find, freshPage, settle, texts, type Page } from '../kit/testing'

let me: KeyRecord
let bob: KeyRecord
let carol: KeyRecord
let page: Page
let home: VueWrapper

beforeAll(async () => {
  me = await identity('home test me')
  bob = await identity('home test bob')
  carol = await identity('home test carol')
})

beforeEach(() => {
  page = freshPage()
})

afterEach(() => {
  home?.unmount()
  endPage()
})

function show(): VueWrapper {
  home = mount(Home, { global: { plugins: [page.pinia] }, attachTo: document.body })
  return home
}

async function chatsTab(): Promise<void> {
  await home.findAll('.tab')[1]!.trigger('click')
}

describe('the header and identity card', () => {
  it.each([
    ['online', 'status--connected', 'Réception active'],
    ['connecting', 'status--connecting', 'Connexion au relais…'],
    ['offline', 'status--disconnected', 'Aucun relais ne répond'],
    ['bogus', 'status--disconnected', 'Aucun relais ne répond'],
  ])('shows the status %s', async (status, cls, label) => {
    signIn(me, [])
    useAppStore().connectionStatus = status as 'online'
    show()
    expect(home.get('.status').classes()).toContain(cls)
    expect(home.get('.status').text()).toBe(label)
  })

  it('copies both public keys, as the QR code holds them, on a right click; confirms only once written, for 2000 ms', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    signIn(me, [])
    show()
    const payload = JSON.stringify({ identity: me.identityPublicKey, encryption: me.encryptionPublicKey })
    expect(home.get('.identity-avatar').text()).toBe(me.identityPublicKey.slice(0, 2).toUpperCase())
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    find('.identity-card').dispatchEvent(menu)
    expect(menu.defaultPrevented).toBe(true)
    expect(home.find('.copy-feedback').exists()).toBe(false)
    await settle()
    expect(page.clipboard).toEqual([payload])
    expect(home.get('.copy-feedback').text()).toBe('Clés copiées !')
    vi.advanceTimersByTime(2000)
    await settle()
    expect(home.find('.copy-feedback').exists()).toBe(false)

    page.failClipboard(new Error('denied'))
    await home.get('.identity-card').trigger('contextmenu')
    await settle()
    expect(home.find('.copy-feedback').exists()).toBe(false)
    expect(vi.mocked(console.error).mock.calls.map((c) => c[0])).toEqual(['Failed to copy:'])
  })

  it('copies on a press held 500 ms, without opening the QR code, and on its visible copy button', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    signIn(me, [])
    show()
    const payload = JSON.stringify({ identity: me.identityPublicKey, encryption: me.encryptionPublicKey })
    const card = find('.identity-card')
    const press = (type: string, x = 10) =>
      card.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, clientX: x, clientY: 10 }))

    // Released early: a plain click.
    press('pointerdown')
    vi.advanceTimersByTime(300)
    press('pointerup')
    await settle()
    expect(page.clipboard).toEqual([])

    // Dragged away: nothing.
    press('pointerdown')
    press('pointermove', 40)
    vi.advanceTimersByTime(600)
    await settle()
    expect(page.clipboard).toEqual([])

    press('pointerdown')
    vi.advanceTimersByTime(500)
    await settle()
    expect(page.clipboard).toEqual([payload])
    expect(home.get('.copy-feedback').text()).toBe('Clés copiées !')
    press('pointerup')
    card.click()
    await settle()
    expect(home.find('.qr-image').exists()).toBe(false)

    await home.get('.identity-copy').trigger('click')
    await settle()
    expect(page.clipboard).toEqual([payload, payload])
  })
})

describe('the lists', () => {
  it('shows the contacts count and the empty states', async () => {
    signIn(me, [])
    show()
    expect(home.findAll('.tab').map((t) => t.text())).toEqual(['Contacts (0)', 'Conversations'])
    expect(home.get('.tab.active').text()).toBe('Contacts (0)')
    expect(texts('.empty-state p')).toEqual(['Aucun contact', 'Scannez un QR code pour ajouter un contact'])
    await chatsTab()
    expect(texts('.empty-state p')).toEqual(['Aucune conversation', 'Commencez une conversation avec un contact'])
  })

  it('reads what is stored when shown, and follows the stores as they change', async () => {
    signIn(me, [], [['Bob', bob]])
    useContactsStore().addContact(carol.identityPublicKey, carol.encryptionPublicKey)
    useMessagesStore().addMessage(bob.identityPublicKey, 'older', false, me.identityPublicKey)
    show()
    expect(texts('.contact-name')).toEqual(['Bob', 'Contact sans nom'])
    expect(texts('.contact-avatar')).toEqual(['B', '?'])
    expect(texts('.contact-key')[0]).toBe(`${bob.identityPublicKey.slice(0, 24)}...`)

    await chatsTab()
    useMessagesStore().addMessage(carol.identityPublicKey, 'newest '.repeat(40), false, me.identityPublicKey)
    await settle()
    expect(texts('.conversation-name')).toEqual(['Inconnu', 'Bob'])
    expect(texts('.conversation-avatar')).toEqual(['I', 'B'])
    expect(texts('.unread-badge')).toEqual(['1', '1'])
    useMessagesStore().markRead(bob.identityPublicKey)
    await settle()
    expect(home.findAll('.conversation-item')[1]!.find('.unread-badge').exists()).toBe(false)
  })

  it('opens a chat from a conversation row, but not from its delete button', async () => {
    signIn(me, [], [['Bob', bob]])
    useMessagesStore().addMessage(bob.identityPublicKey, 'hi', false, me.identityPublicKey)
    show()
    await chatsTab()
    await home.get('.conversation-item .btn-icon.danger').trigger('click')
    expect(home.emitted('chat')).toBeUndefined()
    expect(texts('[role="dialog"] h2')).toEqual(['Supprimer la conversation ?'])
    find('.modal-overlay').click()
    await settle()
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    await home.get('.conversation-item').trigger('click')
    expect(home.emitted('chat')).toEqual([[bob.identityPublicKey]])
  })
})

describe('the state of each conversation', () => {
  it('shows a draft in place of the preview, and a failed-send mark while the last own message failed', async () => {
    signIn(me, [], [
      ['Bob', bob],
      ['Carol', carol],
    ])
    const history = page.host.history
    history.conversations.push(
      { peerPublicKey: bob.identityPublicKey, lastMessage: 'à Bob', lastMessageAt: 2, unread: 0 },
      { peerPublicKey: carol.identityPublicKey, lastMessage: 'de Carol', lastMessageAt: 1, unread: 1 },
    )
    history.messages.push(
      { seq: 1, peer: bob.identityPublicKey, message: { id: 'm', content: 'à Bob', sent: true, state: 'failed', reason: 'x' } },
      { seq: 2, peer: carol.identityPublicKey, message: { id: 'n', content: 'de Carol', sent: false } },
    )
    history.drafts.set(carol.identityPublicKey, 'je réponds…')
    await useMessagesStore().loadFromStorage()
    show()
    await chatsTab()
    await settle()
    expect(texts('.conversation-preview')).toEqual(['à Bob', 'Brouillon : je réponds…'])
    expect(home.findAll('.conversation-item')[0]!.find('.failed-mark').attributes('aria-label')).toBe(
      "Dernier message : Échec de l'envoi",
    )
    expect(home.findAll('.failed-mark')).toHaveLength(1)
  })
})

describe('the contact dialogs', () => {
  it('saves a name exactly as typed, even spaces only', async () => {
    signIn(me, [], [['Bob', bob]])
    show()
    await home.get('.contact-item .btn-icon').trigger('click')
    const input = find<HTMLInputElement>('[role="dialog"] .input')
    expect(input.value).toBe('Bob')
    expect(document.activeElement).toBe(input)
    input.value = '   '
    input.dispatchEvent(new Event('input'))
    await settle()
    expect(find('.avatar-large').textContent).toBe(' ')
    find<HTMLButtonElement>('.btn-primary').click()
    await settle()
    expect(useContactsStore().contacts[0]?.name).toBe('   ')
    expect(document.querySelector('[role="dialog"]')).toBeNull()
  })

  it('closes on Escape as on "Annuler", changing nothing, and gives focus back', async () => {
    signIn(me, [], [['Bob', bob]])
    show()
    const edit = home.get<HTMLButtonElement>('.contact-item .btn-icon')
    edit.element.focus()
    await edit.trigger('click')
    find('[role="dialog"] .input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await settle()
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(document.activeElement).toBe(edit.element)
    expect(useContactsStore().contacts[0]?.name).toBe('Bob')
  })

  it('removes a contact but keeps its conversation, which then reads "Inconnu"', async () => {
    signIn(me, [], [['Bob', bob]])
    useMessagesStore().addMessage(bob.identityPublicKey, 'hi', true, me.identityPublicKey)
    show()
    await home.get('.contact-item .btn-icon.danger').trigger('click')
    expect(texts('[role="dialog"] .delete-warning')).toEqual(['Cette action est irréversible.'])
    find<HTMLButtonElement>('.btn-danger').click()
    await settle()
    expect(useContactsStore().contacts).toEqual([])
    await chatsTab()
    expect(texts('.conversation-name')).toEqual(['Inconnu'])
  })
})
