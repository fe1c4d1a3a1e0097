// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import type { KeyRecord } from '../crypto'
import { identity, signIn } from '../messaging/testing'
import { useAppStore, useContactsStore } from '../state'
import { AUTOMATIC_UPDATES_ITEM } from '../update/desktopUpdater'
import { useBackupStore } from './backup'
import BackupOfferDialog from './BackupOfferDialog.vue'
import BackupSection from './BackupSection.vue'
import { endPage, find, freshPage, settle, texts, type Page } from '../kit/testing'

let me: KeyRecord
let bob: KeyRecord
let carol: KeyRecord
let page: Page
let view: VueWrapper

beforeAll(async () => {
  me = await identity('backup test me')
  bob = await identity('backup test bob')
  carol = await identity('backup test carol')
})

beforeEach(() => {
  page = freshPage()
  signIn(me, ['10.0.0.1:12000'], [['Bob', bob]])
  page.host.handlers.set('backup:automatic', () => ({ enabled: false, folder: null, newest: null }))
  page.host.handlers.set('backup:progress', () => ({ running: true, operation: 'export', done: 5, total: 10 }))
})

afterEach(() => {
  view?.unmount()
  endPage()
})

async function show(): Promise<void> {
  view = mount(BackupSection, { global: { plugins: [page.pinia] }, attachTo: document.body })
  await settle()
}

async function press(text: string): Promise<void> {
  const found = [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text)
  if (found === undefined) throw new Error(`no button ${text}`)
  found.click()
  await settle()
}

describe('exporting', () => {
  it('hands the host the contacts, relays and settings, shows progress, then where it went', async () => {
    localStorage.setItem(AUTOMATIC_UPDATES_ITEM, 'true')
    let finish: (value: unknown) => void = () => undefined
    page.host.handlers.set('backup:export', () => new Promise((resolve) => (finish = resolve)))
    await show()
    await press('Exporter une sauvegarde')
    const sent = page.host.calls.find((c) => c.command === 'backup:export')?.args as { page: Record<string, unknown> }
    expect(sent.page.origins).toEqual(['10.0.0.1:12000'])
    expect((sent.page.contacts as Array<{ name: string }>).map((c) => c.name)).toEqual(['Bob'])
    expect(sent.page.settings).toEqual({ [AUTOMATIC_UPDATES_ITEM]: 'true' })
    expect(find<HTMLButtonElement>('.btn-action.primary').disabled).toBe(true)
    await new Promise((resolve) => setTimeout(resolve, 300))
    await settle()
    expect(find<HTMLProgressElement>('progress').value).toBe(50)
    expect(texts('.backup-progress-text')).toEqual(['Export de la sauvegarde : 50 % (5 sur 10 messages)'])
    expect(find('.backup-progress').getAttribute('role')).toBe('status')

    finish({ path: '/home/a/vorn-sauvegarde-2026-12-16.vornbackup', conversations: 3, messages: 12345 })
    await settle()
    expect(document.querySelector('progress')).toBeNull()
    expect(texts('.backup-done')).toEqual([
      'Sauvegarde enregistrée (12 345 messages) : /home/a/vorn-sauvegarde-2026-12-16.vornbackup',
    ])
  })

  it('says nothing when the person cancels the dialog', async () => {
    page.host.handlers.set('backup:export', () => null)
    await show()
    await press('Exporter une sauvegarde')
    expect(texts('.backup-done')).toEqual([])
    expect(texts('[role="alert"]')).toEqual([])
  })
})

describe('importing', () => {
  it('merges the contacts, takes the relays and settings, and reads the history again', async () => {
    page.host.handlers.set('backup:import', () => ({
      path: '/b.vornbackup',
      conversations: 2,
      messages: 3,
      page: {
        contacts: [
          { id: 'x', identityPublicKey: bob.identityPublicKey, encryptionPublicKey: bob.encryptionPublicKey, name: 'Robert', addedAt: 1 },
          { id: 'y', identityPublicKey: carol.identityPublicKey, encryptionPublicKey: carol.encryptionPublicKey, name: 'Carol', addedAt: 2 },
        ],
        origins: ['relay.example:12000'],
        settings: { [AUTOMATIC_UPDATES_ITEM]: 'false' },
      },
    }))
    await show()
    await press('Importer une sauvegarde')
    expect(useContactsStore().contacts.map((c) => c.name)).toEqual(['Bob', 'Carol'])
    expect(useAppStore().origins).toEqual(['relay.example:12000'])
    expect(localStorage.getItem(AUTOMATIC_UPDATES_ITEM)).toBe('false')
    const commands = page.host.commands()
    expect(commands.lastIndexOf('history:conversations')).toBeGreaterThan(commands.indexOf('backup:import'))
    expect(texts('.backup-done')).toEqual(['Sauvegarde importée : 3 messages ajoutés.'])
  })

  it('shows the host’s refusal and changes nothing here', async () => {
    page.host.failures.set('backup:import', 'Cette sauvegarde appartient à une autre identité')
    await show()
    await press('Importer une sauvegarde')
    expect(texts('[role="alert"]')).toEqual(['Cette sauvegarde appartient à une autre identité'])
    expect(useContactsStore().contacts.map((c) => c.name)).toEqual(['Bob'])
    expect(useAppStore().origins).toEqual(['10.0.0.1:12000'])
    expect(find<HTMLButtonElement>('.btn-action.secondary').disabled).toBe(false)
  })
})

describe('the import offered after a restored phrase', () => {
  it('says what came back and stays open until the person closes it', async () => {
    page.host.handlers.set('backup:import', () => ({ path: '/b.vornbackup', conversations: 1, messages: 2, page: {} }))
    const backup = useBackupStore(page.pinia)
    backup.offerImport = true
    view = mount(BackupOfferDialog, { global: { plugins: [page.pinia] }, attachTo: document.body })
    await settle()
    await press('Importer une sauvegarde')
    expect(texts('.offer-done')).toEqual(['Sauvegarde importée : 2 messages.'])
    expect(backup.offerImport).toBe(true)
    await press('Terminé')
    expect(backup.offerImport).toBe(false)
  })
})

describe('automatic backups', () => {
  it('are off at first; turning them on asks for a folder and writes today’s at once', async () => {
    let kept = { enabled: false, folder: null as string | null, newest: null }
    page.host.handlers.set('backup:automatic', () => kept)
    page.host.handlers.set('backup:set_automatic', (args) => (kept = { enabled: args.enabled === true, folder: '/home/a/Sauvegardes', newest: null }))
    page.host.handlers.set('backup:run_automatic', () => ({ path: '/home/a/Sauvegardes/vorn-sauvegarde-2026-12-16.vornbackup' }))
    await show()
    const box = find<HTMLInputElement>('input[type="checkbox"]')
    expect(box.checked).toBe(false)
    box.click()
    await settle()
    expect(page.host.calls.find((c) => c.command === 'backup:set_automatic')?.args).toEqual({ enabled: true, chooseFolder: false })
    expect(find<HTMLInputElement>('input[type="checkbox"]').checked).toBe(true)
    expect(texts('.folder')).toEqual(['Dossier : /home/a/Sauvegardes'])
    expect(page.host.commands()).toContain('backup:run_automatic')
  })

  it('stay off when the folder choice is cancelled', async () => {
    page.host.handlers.set('backup:set_automatic', () => ({ enabled: false, folder: null, newest: null }))
    await show()
    find<HTMLInputElement>('input[type="checkbox"]').click()
    await settle()
    expect(find<HTMLInputElement>('input[type="checkbox"]').checked).toBe(false)
    expect(page.host.commands()).not.toContain('backup:run_automatic')
  })
})
