// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { KeyRecord } from '../crypto'
import { identity, signIn } from '../messaging/testing'
import { defaultOrigins, useAppStore, useContactsStore } from '../state'
import { AUTOMATIC_UPDATES_ITEM, initializeDesktopUpdater } from '../update/desktopUpdater'
import Settings from './Settings.vue'
import { endPage, find, freshPage, settle, texts, type Page } from '../kit/testing'

const PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access accident'

let me: KeyRecord
let restored: KeyRecord
let bob: KeyRecord
let page: Page
let view: VueWrapper

beforeAll(async () => {
  me = await identity('settings test me')
  restored = await identity(PHRASE)
  bob = await identity('settings test bob')
})

beforeEach(() => {
  page = freshPage()
  signIn(me, ['10.0.0.1:12000', '10.0.0.2:12001'], [['Bob', bob]])
})

afterEach(() => {
  view?.unmount()
  endPage()
})

function show(): VueWrapper {
  view = mount(Settings, { global: { plugins: [page.pinia] }, attachTo: document.body })
  return view
}

function originInputs(): HTMLInputElement[] {
  return [...document.querySelectorAll<HTMLInputElement>('.origin-input')]
}

async function type(input: HTMLInputElement | HTMLTextAreaElement, text: string): Promise<void> {
  input.value = text
  input.dispatchEvent(new Event('input'))
  await settle()
}

async function click(selector: string, text?: string): Promise<void> {
  const button = [...document.querySelectorAll<HTMLButtonElement>(selector)].find(
    (b) => text === undefined || b.textContent?.trim() === text,
  )
  if (button === undefined) throw new Error(`no button ${selector} ${text ?? ''}`)
  button.click()
  await settle()
}

function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text)
  if (found === undefined) throw new Error(`no button ${text}`)
  return found
}

function stored(): unknown {
  return JSON.parse(localStorage.getItem('vorn_origins') ?? 'null')
}

describe('layout', () => {
  it('shows the sections in order, the key excerpts, and no updates section outside the host', async () => {
    delete window.__VORN_HOST__
    await initializeDesktopUpdater()
    show()
    await settle()
    expect(texts('.title-text')).toEqual([
      'Mon identité',
      'Origins (Relais)',
      'Accusés de réception',
      "Restaurer l'identité",
      'Zone dangereuse',
    ])
    expect(texts('.value.mono')).toEqual([`${me.identityPublicKey.slice(0, 40)}...`, `${me.encryptionPublicKey.slice(0, 40)}...`])
  })

  it('shows the updates section third on a desktop host', async () => {
    await initializeDesktopUpdater()
    show()
    await settle()
    expect(texts('.title-text')[2]).toBe('Mises à jour')
    expect(find('.update-toggle').textContent?.trim()).toBe('Vérification automatique : désactivée')
  })

  it('back raises back', async () => {
    show()
    await click('.btn-back')
    expect(view.emitted('back')).toHaveLength(1)
  })
})

describe('receipts', () => {
  it('are on by default; the switch turns them off and is remembered', async () => {
    show()
    await settle()
    expect(find('.receipts-toggle').textContent?.trim()).toBe('Accusés de réception : activés')
    expect(find('.receipts-toggle').getAttribute('aria-pressed')).toBe('true')
    await click('.receipts-toggle')
    expect(find('.receipts-toggle').textContent?.trim()).toBe('Accusés de réception : désactivés')
    expect(useAppStore().receipts).toBe(false)
    expect(localStorage.getItem('vorn_receipts')).toBe('false')
  })
})

describe('copying the keys', () => {
  it('confirms a copy that succeeded, for 2000 ms, with a check mark on that key only', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    show()
    await click('.btn-copy', undefined)
    expect(page.clipboard).toEqual([me.identityPublicKey])
    expect(texts('.copy-success')).toEqual(['Copié !'])
    expect(document.querySelectorAll('.btn-copy.copied')).toHaveLength(1)
    vi.advanceTimersByTime(1999)
    await settle()
    expect(texts('.copy-success')).toEqual(['Copié !'])
    vi.advanceTimersByTime(1)
    await settle()
    expect(texts('.copy-success')).toEqual([])
  })

  it('shows no confirmation when the clipboard write fails, and says so', async () => {
    show()
    page.failClipboard(new Error('denied'))
    const buttons = document.querySelectorAll<HTMLButtonElement>('.btn-copy')
    buttons[1]!.click()
    await settle()
    expect(texts('.copy-success')).toEqual([])
    expect(document.querySelectorAll('.btn-copy.copied')).toHaveLength(0)
    expect(texts('.copy-error')).toEqual(['Impossible de copier la clé.'])
  })
})

describe('the relay origins', () => {
  it('edits stay in the working copy until "Sauvegarder"; back without saving leaves the store as it was', async () => {
    show()
    await type(originInputs()[0]!, '  edited  ')
    await click('.btn-action', 'Ajouter')
    await click('.btn-remove')
    expect(useAppStore().origins).toEqual(['10.0.0.1:12000', '10.0.0.2:12001'])
    await click('.btn-action', 'Sauvegarder')
    // Stored as typed: empty and padded entries included.
    expect(stored()).toEqual(['10.0.0.2:12001', ''])
    await type(originInputs()[0]!, 'abandoned')
    await click('.btn-back')
    view.unmount()
    show()
    expect(originInputs().map((i) => i.value)).toEqual(['10.0.0.2:12001', ''])
    expect(useAppStore().origins).toEqual(['10.0.0.2:12001', ''])
  })

  it('removing every row and saving stores an empty list', async () => {
    show()
    await click('.btn-remove')
    await click('.btn-remove')
    await click('.btn-action', 'Sauvegarder')
    expect(stored()).toEqual([])
  })

  it('" Réinitialiser " stores the defaults at once and drops unsaved edits', async () => {
    show()
    await type(originInputs()[1]!, 'unsaved')
    await click('.btn-action', 'Réinitialiser')
    expect(stored()).toEqual([...defaultOrigins])
    expect(originInputs().map((i) => i.value)).toEqual([...defaultOrigins])
  })
})

describe('the clear data dialog', () => {
  async function openClear(): Promise<HTMLInputElement> {
    show()
    await click('.btn-ghost')
    return find<HTMLInputElement>('.confirm-input')
  }

  it.each([
    ['', false],
    ['supprimer', false],
    ['SUPPRIMER ', false],
    [' SUPPRIMER', false],
    ['SUPPRIMERR', false],
    ['SUPPRIMER', true],
  ])('confirmation %j enables " Supprimer tout ": %s', async (text, enabled) => {
    await type(await openClear(), text)
    expect(button('Supprimer tout').disabled).toBe(!enabled)
  })

  it('clears everything but the update choice, then closes', async () => {
    localStorage.setItem(AUTOMATIC_UPDATES_ITEM, 'true')
    await type(await openClear(), 'SUPPRIMER')
    await click('.btn-danger')
    expect(useAppStore().isOnboarded).toBe(false)
    expect(useContactsStore().contacts).toEqual([])
    expect(page.host.keychain.size).toBe(0)
    expect(localStorage.getItem(AUTOMATIC_UPDATES_ITEM)).toBe('true')
    expect(document.querySelector('.confirm-input')).toBeNull()
  })

  it('a failure stays in the dialog with its text', async () => {
    page.host.failures.set('keychain:delete', 'The keyring is locked')
    await type(await openClear(), 'SUPPRIMER')
    await click('.btn-danger')
    expect(texts('.modal .error-banner')).toEqual(['The keyring is locked'])
    expect(find<HTMLInputElement>('.confirm-input').value).toBe('SUPPRIMER')
    expect(useAppStore().isOnboarded).toBe(true)
  })

  it('"Annuler" closes it and empties the text', async () => {
    await type(await openClear(), 'SUPP')
    await click('.btn-secondary', 'Annuler')
    expect(document.querySelector('.confirm-input')).toBeNull()
    await click('.btn-ghost')
    expect(find<HTMLInputElement>('.confirm-input').value).toBe('')
  })
})

describe('the restore dialog', () => {
  async function openRestore(): Promise<HTMLTextAreaElement> {
    show()
    await click('.btn-action', 'Restaurer depuis une seed')
    return find<HTMLTextAreaElement>('.seed-input')
  }

  it('is disabled for white space alone, and restores from the stripped phrase, keeping contacts and origins', async () => {
    const input = await openRestore()
    await type(input, '  \n ')
    expect(button('Restaurer').disabled).toBe(true)
    await type(input, `\n  ${PHRASE}  `)
    await click('.btn-primary', 'Restaurer')
    expect(useAppStore().keys).toEqual(restored)
    expect(texts('.value.mono')[0]).toBe(`${restored.identityPublicKey.slice(0, 40)}...`)
    expect(useContactsStore().contacts.map((c) => c.name)).toEqual(['Bob'])
    expect(useAppStore().origins).toEqual(['10.0.0.1:12000', '10.0.0.2:12001'])
    expect(document.querySelector('.seed-input')).toBeNull()
  })

  it('a failure to store the identity stays in the dialog with its text and the phrase', async () => {
    page.host.failures.set('keychain:set', 'No keyring')
    await type(await openRestore(), PHRASE)
    await click('.btn-primary', 'Restaurer')
    expect(texts('.modal .error-banner')).toEqual(['No keyring'])
    expect(find<HTMLTextAreaElement>('.seed-input').value).toBe(PHRASE)
    expect(useAppStore().keys).toEqual(me)
  })
})
