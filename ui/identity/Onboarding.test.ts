// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { generateKeyPairFromSeed, initCrypto, keyRecordFromKeySet, utf8Encode } from '../crypto'
import { useAppStore } from '../state'
import Onboarding from './Onboarding.vue'
import { endPage, find, freshPage, settle, texts, type Page } from '../kit/testing'

let page: Page
let view: VueWrapper

beforeEach(() => {
  page = freshPage()
  view = mount(Onboarding, { global: { plugins: [page.pinia] }, attachTo: document.body })
})

afterEach(() => {
  view.unmount()
  endPage()
})

async function click(selector: string): Promise<void> {
  find(selector).click()
  await settle()
}

const confirmButton = () => find<HTMLButtonElement>('.btn-confirm')
const storedRecord = () => page.host.keychain.get('vorn_keys')
const PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access catalog'

async function identityOf(phrase: string): Promise<string> {
  await initCrypto()
  return keyRecordFromKeySet(generateKeyPairFromSeed(utf8Encode(phrase))).identityPublicKey
}

describe('creating an identity', () => {
  it('stores the identity of the very phrase shown and copied, only after the box is ticked', async () => {
    await click('.create')
    const dialog = find('[role="dialog"]')
    expect(dialog.getAttribute('aria-modal')).toBe('true')
    expect(find(`#${dialog.getAttribute('aria-labelledby')}`).textContent).toBe('Sauvegardez votre phrase de récupération')
    const shown = find('.seed-display').textContent ?? ''
    expect(shown.split(' ')).toHaveLength(12)

    await click('.btn-copy')
    expect(page.clipboard).toEqual([shown])
    expect(texts('.btn-copy')).toEqual(['Copié !'])

    expect(confirmButton().disabled).toBe(true)
    const box = find<HTMLInputElement>('.checkbox input')
    box.click()
    await settle()
    expect(confirmButton().disabled).toBe(false)
    box.click()
    await settle()
    expect(confirmButton().disabled).toBe(true)
    expect(storedRecord()).toBeUndefined()

    box.click()
    await settle()
    await click('.btn-confirm')
    expect(JSON.parse(storedRecord() ?? '{}').identityPublicKey).toBe(await identityOf(shown))
    expect(useAppStore().isOnboarded).toBe(true)
    expect(document.querySelector('[role="dialog"]')).toBeNull()
  })

  it('ignores the backdrop and Escape: the only way on is to tick and continue', async () => {
    await click('.create')
    await click('.modal-overlay')
    find('.modal').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await settle()
    expect(document.querySelector('[role="dialog"]')).not.toBeNull()
    expect(storedRecord()).toBeUndefined()
  })

  it('shows no confirmation when the clipboard write fails', async () => {
    page.failClipboard(new Error('denied'))
    await click('.create')
    await click('.btn-copy')
    expect(texts('.btn-copy')).toEqual(['Copier dans le presse-papiers'])
  })

  it('keeps the dialog and its phrase when storing fails, says why, and lets the user try again', async () => {
    page.host.failures.set('keychain:set', 'The keyring is locked')
    await click('.create')
    const shown = find('.seed-display').textContent
    find<HTMLInputElement>('.checkbox input').click()
    await settle()
    await click('.btn-confirm')
    expect(texts('[role="dialog"] [role="alert"]')).toEqual(["Impossible d'enregistrer l'identité : The keyring is locked"])
    expect(find('.seed-display').textContent).toBe(shown)
    expect(confirmButton().disabled).toBe(false)

    page.host.failures.delete('keychain:set')
    await click('.btn-confirm')
    expect(useAppStore().isOnboarded).toBe(true)
  })
})

describe('restoring an identity', () => {
  it.each([['   '], ['\n\t']])('leaves "Restaurer" disabled for white space only (%j)', async (text) => {
    await view.get('.seed-input').setValue(text)
    expect(view.get('.btn-secondary').attributes('disabled')).toBeDefined()
  })

  it('derives the identity from the twelve words joined by single spaces, however typed', async () => {
    await view.get('.seed-input').setValue(`  ${PHRASE.replace(' ', '  ').replace(' ', '\n')} `)
    await view.get('.btn-secondary').trigger('click')
    await settle()
    expect(JSON.parse(storedRecord() ?? '{}').identityPublicKey).toBe(await identityOf(PHRASE))
  })

  it('names a word not in the list and keeps "Restaurer" disabled until all twelve are known', async () => {
    await view.get('.seed-input').setValue(PHRASE.replace('catalog', 'catalogue'))
    expect(view.get('.phrase-problem').text()).toBe('Mot inconnu : catalogue (vouliez-vous dire catalog ?)')
    expect(view.get('.seed-input').attributes('aria-invalid')).toBe('true')
    expect(view.get('.btn-secondary').attributes('disabled')).toBeDefined()
    await view.get('.btn-secondary').trigger('click')
    await settle()
    expect(storedRecord()).toBeUndefined()
    await view.get('.seed-input').setValue(PHRASE.split(' ').slice(0, 11).join(' '))
    expect(view.get('.btn-secondary').attributes('disabled')).toBeDefined()
    await view.get('.seed-input').setValue(PHRASE)
    expect(view.get('.phrase-problem').text()).toBe('')
    expect(view.get('.btn-secondary').attributes('disabled')).toBeUndefined()
  })

  it('says before restoring that contacts and conversations do not come back', () => {
    expect(view.get('.restore-note').text()).toContain('Vos contacts et conversations ne sont pas inclus')
  })

  it('says why storing failed and leaves the busy state, so both buttons work again', async () => {
    page.host.failures.set('keychain:set', 'No keyring')
    await view.get('.seed-input').setValue(PHRASE)
    await view.get('.btn-secondary').trigger('click')
    await settle()
    expect(texts('.onboarding-error')).toEqual(["Impossible d'enregistrer l'identité : No keyring"])
    expect(view.get('.create').attributes('disabled')).toBeUndefined()
    expect(view.get('.create').text()).toContain('Créer une nouvelle identité')
    expect(view.get('.btn-secondary').attributes('disabled')).toBeUndefined()
  })
})
