// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { useAppStore } from '../state'
import { endPage, find, freshPage, settle, texts, type Page } from '../kit/testing'
import { AUTOMATIC_UPDATES_ITEM, initializeDesktopUpdater } from './desktopUpdater'
import UpdateDialogs from './UpdateDialogs.vue'

let page: Page
let view: VueWrapper
let checkAnswer: unknown

beforeEach(() => {
  page = freshPage()
  checkAnswer = { version: '0.2.0', body: 'Corrections\nNouveautés' }
  page.host.handlers.set('updater:check', () => checkAnswer)
  page.host.handlers.set('updater:download_and_install', () => null)
  page.host.handlers.set('process:restart', () => null)
})

afterEach(() => {
  view?.unmount()
  endPage()
})

async function show(onboarded: boolean): Promise<void> {
  useAppStore().isOnboarded = onboarded
  await initializeDesktopUpdater()
  view = mount(UpdateDialogs, { global: { plugins: [page.pinia] }, attachTo: document.body })
  await settle()
}

function buttonText(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll<HTMLButtonElement>('.update-button')].find((b) => b.textContent?.trim() === text)
  if (found === undefined) throw new Error(`no button ${text}`)
  return found
}

describe('the consent dialog', () => {
  it('waits for onboarding, then asks; "Accepter" checks at once and the offer lies above it', async () => {
    await show(false)
    expect(document.querySelector('.update-overlay')).toBeNull()
    useAppStore().isOnboarded = true
    await settle()
    expect(texts('#update-consent-title')).toEqual(['Vérifier automatiquement les nouvelles versions ?'])
    expect(find('[role="dialog"]').getAttribute('aria-labelledby')).toBe('update-consent-title')
    // The backdrop does nothing.
    find('.update-overlay').click()
    await settle()
    expect(document.querySelector('#update-consent-title')).not.toBeNull()

    buttonText('Accepter').click()
    await settle()
    expect(localStorage.getItem(AUTOMATIC_UPDATES_ITEM)).toBe('true')
    expect(page.host.commands()).toContain('updater:check')
    expect(document.querySelector('#update-consent-title')).toBeNull()
    expect(texts('#update-available-title')).toEqual(['Vorn 0.2.0 est disponible'])
    expect(find('.update-notes').textContent).toBe('Corrections\nNouveautés')
  })

  it('"Non merci" stores "false", checks nothing and closes', async () => {
    await show(true)
    buttonText('Non merci').click()
    await settle()
    expect(localStorage.getItem(AUTOMATIC_UPDATES_ITEM)).toBe('false')
    expect(page.host.commands()).not.toContain('updater:check')
    expect(document.querySelector('.update-overlay')).toBeNull()
  })
})

describe('the update dialog', () => {
  beforeEach(() => localStorage.setItem(AUTOMATIC_UPDATES_ITEM, 'true'))

  it('without notes shows the stock text; an install failure shows its text and "Réessayer"', async () => {
    checkAnswer = { version: '0.3.0' }
    page.host.failures.set('updater:download_and_install', 'Signature du paquet invalide')
    await show(true)
    expect(texts('.update-dialog p:not(.modal-eyebrow)')).toEqual(['Une nouvelle version stable de Vorn est prête à être installée.'])
    buttonText('Installer et redémarrer').click()
    await settle()
    expect(texts('.update-error')).toEqual(['Signature du paquet invalide'])
    page.host.failures.delete('updater:download_and_install')
    buttonText('Réessayer').click()
    await settle()
    expect(page.host.commands().filter((c) => c === 'updater:download_and_install')).toHaveLength(2)
    expect(page.host.commands()).toContain('process:restart')
    expect(texts('.update-progress')).toEqual(['Redémarrage de Vorn…'])
    expect(buttonText('Plus tard').disabled).toBe(true)
  })

  it('"Plus tard" closes it', async () => {
    await show(true)
    buttonText('Plus tard').click()
    await settle()
    expect(document.querySelector('.update-overlay')).toBeNull()
  })
})
