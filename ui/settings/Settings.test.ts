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
      'Relais',
      'Accusés de réception',
      "Restaurer l'identité",
      'Zone dangereuse',
    ])
    expect(texts('.value.mono')).toEqual([me.identityPublicKey, me.encryptionPublicKey])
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
  it('checks each origin as typed and saves only a valid list, trimmed, saying so', async () => {
    show()
    const save = () => button('Enregistrer')
    await type(originInputs()[0]!, 'pas un relais')
    expect(texts('.origin-problem')).toEqual([
      "« pas un relais » n'est pas un relais : écrivez hôte:port, par exemple 127.0.0.1:12000.",
    ])
    expect(originInputs()[0]!.getAttribute('aria-invalid')).toBe('true')
    expect(save().disabled).toBe(true)
    await type(originInputs()[0]!, 'relay.example:70000')
    expect(texts('.origin-problem')).toEqual(['Le port « 70000 » doit être un nombre de 1 à 65535.'])
    await type(originInputs()[0]!, '  10.0.0.9:12002  ')
    expect(texts('.origin-problem')).toEqual([])
    await click('.btn-action', 'Enregistrer')
    expect(stored()).toEqual(['10.0.0.9:12002', '10.0.0.2:12001'])
    expect(texts('.origins-saved')).toEqual(['Relais enregistrés'])

    await click('.btn-action', 'Ajouter')
    expect(texts('.origin-problem')).toEqual(['Indiquez une adresse, par exemple 127.0.0.1:12000.'])
    expect(save().disabled).toBe(true)
    await click('.btn-back')
    view.unmount()
    show()
    expect(originInputs().map((i) => i.value)).toEqual(['10.0.0.9:12002', '10.0.0.2:12001'])
  })

  it('moves a relay with buttons the keyboard reaches, the focus following it', async () => {
    show()
    const moves = () => [...document.querySelectorAll<HTMLButtonElement>('.btn-move')].map((b) => b.disabled)
    expect(moves()).toEqual([true, false, false, true])
    await click('[data-move="down-0"]')
    expect(originInputs().map((i) => i.value)).toEqual(['10.0.0.2:12001', '10.0.0.1:12000'])
    expect(document.activeElement?.getAttribute('data-move')).toBe('up-1')
    expect(useAppStore().origins).toEqual(['10.0.0.1:12000', '10.0.0.2:12001'])
    await click('.btn-action', 'Enregistrer')
    expect(stored()).toEqual(['10.0.0.2:12001', '10.0.0.1:12000'])
  })

  it('refuses to save an empty list', async () => {
    show()
    await click('.btn-remove')
    await click('.btn-remove')
    expect(texts('.origin-problem')).toEqual(['Ajoutez au moins un relais.'])
    expect(button('Enregistrer').disabled).toBe(true)
    expect(useAppStore().origins).toEqual(['10.0.0.1:12000', '10.0.0.2:12001'])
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
    await click('.btn-action', 'Restaurer depuis la phrase')
    return find<HTMLTextAreaElement>('.seed-input')
  }

  it('is disabled for white space alone, and restores from the stripped phrase, keeping contacts and origins', async () => {
    const input = await openRestore()
    await type(input, '  \n ')
    expect(button('Restaurer').disabled).toBe(true)
    await type(input, `\n  ${PHRASE}  `)
    await click('.btn-primary', 'Restaurer')
    expect(useAppStore().keys).toEqual(restored)
    expect(texts('.value.mono')[0]).toBe(restored.identityPublicKey)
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
