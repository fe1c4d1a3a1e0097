// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import Chat from '../chat/Chat.vue'
import { safetyNumber, type KeyRecord } from '../crypto'
import { endPage, find, freshPage, settle, texts, type Page } from '../kit/testing'
import { identity, signIn } from '../messaging/testing'
import { useContactsStore } from '../state'
import { qrImageDataUrl } from './qr/image'
import { readerFromDisk } from './qr/testing'
import { safetyCodeText } from './safety'

let me: KeyRecord
let bob: KeyRecord
let carol: KeyRecord
let page: Page
let view: VueWrapper | undefined

beforeAll(async () => {
  readerFromDisk()
  me = await identity('safety test me')
  bob = await identity('safety test bob')
  carol = await identity('safety test carol')
})

beforeEach(() => {
  page = freshPage()
  signIn(me, ['127.0.0.1:12000'], [['Bob', bob]])
})

afterEach(() => {
  view?.unmount()
  view = undefined
  endPage()
})

const parties = (a: KeyRecord, b: KeyRecord) =>
  safetyNumber(
    { identityPublicKey: a.identityPublicKey, encryptionPublicKey: a.encryptionPublicKey },
    { identityPublicKey: b.identityPublicKey, encryptionPublicKey: b.encryptionPublicKey },
  )

async function png(text: string): Promise<File> {
  const url = await qrImageDataUrl(text)
  return new File([Buffer.from(url.slice(url.indexOf(',') + 1), 'base64')], 'code.png', { type: 'image/png' })
}

async function choose(file: File): Promise<void> {
  const input = find<HTMLInputElement>('.safety-file-input')
  Object.defineProperty(input, 'files', { configurable: true, value: [file] })
  input.dispatchEvent(new Event('change'))
  await vi.waitFor(() => expect(texts('.safety-result')).toHaveLength(1), { timeout: 5000 })
  await settle()
}

async function openSafety(): Promise<void> {
  view = mount(Chat, { props: { peerPublicKey: bob.identityPublicKey }, global: { plugins: [page.pinia] }, attachTo: document.body })
  await settle()
  find('.btn-safety').click()
  await settle()
}

describe('the safety number in a chat', () => {
  it("shows the number Bob's side computes too, in twelve groups of five", async () => {
    await openSafety()
    const groups = texts('.safety-group')
    expect(groups).toHaveLength(12)
    expect(groups.every((g) => /^\d{5}$/.test(g))).toBe(true)
    expect(groups.join('')).toBe(parties(bob, me))
  })

  it('marks Bob verified from a picture of his safety code, in the chat header', async () => {
    await openSafety()
    await choose(await png(safetyCodeText(parties(bob, me))))
    expect(texts('.safety-result')[0]).toMatch(/^Vérifié : vous et Bob/)
    expect(texts('.chat-contact .verified-badge')).toEqual(['Vérifié'])
    expect(useContactsStore().contacts[0]?.verifiedKey).toBe(bob.encryptionPublicKey)
  })

  it.each([
    ["a code computed with other keys (Carol's in Bob's place)", () => safetyCodeText(parties(carol, me)), /^Ce numéro ne correspond pas/],
    ['a contact code', () => JSON.stringify({ identity: bob.identityPublicKey, encryption: bob.encryptionPublicKey }), /^Ce n'est pas un numéro de sécurité/],
  ])('refuses %s and leaves the contact unverified', async (_name, code, said) => {
    await openSafety()
    await choose(await png(code()))
    expect(texts('.safety-result')[0]).toMatch(said)
    expect(document.querySelector('.chat-contact .verified-badge')).toBeNull()
  })

  it('drops the mark and says so in the chat when Bob is added again with other keys', async () => {
    const contacts = useContactsStore()
    contacts.markVerified(bob.identityPublicKey, bob.encryptionPublicKey)
    contacts.addContact(bob.identityPublicKey, carol.encryptionPublicKey)
    view = mount(Chat, { props: { peerPublicKey: bob.identityPublicKey }, global: { plugins: [page.pinia] }, attachTo: document.body })
    await settle()
    expect(document.querySelector('.verified-badge')).toBeNull()
    expect(texts('.keys-changed')[0]).toMatch(/^Les clés de Bob ont changé \(aujourd'hui à \d\d:\d\d\)/)
  })
})
