// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import App from '../App.vue'
import type { KeyRecord } from '../crypto'
import { identity, recordRelay, sealed } from '../messaging/testing'
import { useAppStore, useContactsStore, useMessagesStore } from '../state'
import { selectView, type ShellState } from './navigation'
import { endPage, freshPage, settle, type Page } from '../kit/testing'

describe('view selection', () => {
  const state = (over: Partial<ShellState>): ShellState => ({
    isLoading: false,
    keysError: null,
    isOnboarded: true,
    currentView: 'home',
    ...over,
  })
  it.each([
    [{ isLoading: true, isOnboarded: false }, 'loading'],
    [{ isLoading: true, currentView: 'chat' as const }, 'loading'],
    [{ keysError: 'locked' , isOnboarded: false }, 'keyring-error'],
    [{ isOnboarded: false, currentView: 'settings' as const }, 'onboarding'],
    [{ currentView: 'settings' as const }, 'settings'],
    [{ currentView: 'chat' as const }, 'chat'],
    [{}, 'home'],
  ])('%j shows %s', (over, shown) => {
    expect(selectView(state(over))).toBe(shown)
  })
})

describe('the root', () => {
  const RELAY = '127.0.0.1:12000'
  let me: KeyRecord
  let bob: KeyRecord
  let page: Page
  let app: VueWrapper
  let inbox: ReturnType<typeof sealed>[]

  beforeAll(async () => {
    me = await identity('shell test me')
    bob = await identity('shell test bob')
  })

  beforeEach(() => {
    page = freshPage()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    inbox = []
    recordRelay(page.host, 'poll_envelopes', () => inbox.splice(0))
  })

  afterEach(() => {
    app?.unmount()
    endPage()
  })

  function start(): VueWrapper {
    app = mount(App, { global: { plugins: [page.pinia] }, attachTo: document.body })
    return app
  }

  function storeIdentity(): void {
    page.host.keychain.set('vorn_keys', JSON.stringify(me))
    localStorage.setItem('vorn_origins', JSON.stringify([RELAY]))
    localStorage.setItem(
      'vorn_contacts',
      JSON.stringify([{ id: 'b', identityPublicKey: bob.identityPublicKey, encryptionPublicKey: bob.encryptionPublicKey, name: 'Bob', addedAt: 1 }]),
    )
  }

  it('goes from the loading view to Onboarding when no identity is stored; ticks change nothing', async () => {
    start()
    await nextTick()
    expect(app.text()).toContain('Chargement...')
    await settle()
    expect(app.find('.onboarding').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(useAppStore().connectionStatus).toBe('offline')
    expect(page.host.commands()).not.toContain('poll_envelopes')
  })

  it('goes straight to Home with a stored identity, checking the relay at once', async () => {
    storeIdentity()
    start()
    await vi.waitFor(() => expect(app.find('.home').exists()).toBe(true))
    expect(app.find('.onboarding').exists()).toBe(false)
    expect(['Connexion au relais…', 'Réception active']).toContain(app.get('.status').text())
    await settle()
    expect(app.get('.status').text()).toBe('Réception active')
  })

  it('passes the open chat to every poll, and nothing once back on Home, which shows its Contacts tab', async () => {
    storeIdentity()
    useMessagesStore().addMessage(bob.identityPublicKey, 'earlier', true, me.identityPublicKey)
    start()
    await vi.waitFor(() => expect(app.find('.home').exists()).toBe(true))
    await app.findAll('.tab')[1]!.trigger('click')
    await app.get('.conversation-item').trigger('click')
    expect(app.find('.chat').exists()).toBe(true)

    inbox.push(sealed('while open', bob, me))
    await vi.advanceTimersByTimeAsync(5000)
    await settle()
    expect(app.findAll('.message-bubble').map((m) => m.text())).toEqual(['earlier', 'while open'])
    expect(useMessagesStore().getConversation(bob.identityPublicKey)?.unread).toBe(0)

    await app.get('.btn-back').trigger('click')
    expect(app.get('.tab.active').text()).toBe('Contacts (1)')
    inbox.push(sealed('after back', bob, me))
    await vi.advanceTimersByTimeAsync(5000)
    await settle()
    expect(useMessagesStore().getConversation(bob.identityPublicKey)?.unread).toBe(1)
  })

  it('opens Settings and comes back; clearing all data there shows Onboarding', async () => {
    storeIdentity()
    start()
    await vi.waitFor(() => expect(app.find('.home').exists()).toBe(true))
    await app.get('.btn-settings').trigger('click')
    // Settings comes in a chunk of its own, on first use.
    await vi.waitFor(() => expect(app.get('h1').text()).toBe('Paramètres'), { timeout: 10_000 })
    await useAppStore().clearAllData()
    await settle()
    expect(app.find('.onboarding').exists()).toBe(true)
    expect(useContactsStore().contacts).toEqual([])
  })
})
