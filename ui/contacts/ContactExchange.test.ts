// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, onUnmounted } from 'vue'
import type { CameraQrScanner } from './camera/qrScanner'
import type { KeyRecord } from '../crypto'
import { identity, signIn } from '../messaging/testing'
import { qrImageDataUrl } from './qr/image'
import { plainPng, readerFromDisk } from './qr/testing'
import { useContactsStore } from '../state'
import Home from '../home/Home.vue'
import { endPage, find, freshPage, settle, texts, type Page } from '../kit/testing'
import type { CameraInfo } from './cameraErrors'
import ContactExchangeDialogs from './ContactExchangeDialogs.vue'
import { writeContactPayload } from './payload'
import { useContactExchange, type ContactExchange } from './useContactExchange'

let me: KeyRecord
let bob: KeyRecord
let page: Page
let view: VueWrapper | undefined

beforeAll(async () => {
  readerFromDisk()
  me = await identity('exchange test me')
  bob = await identity('exchange test bob')
})

beforeEach(() => {
  page = freshPage()
})

afterEach(() => {
  view?.unmount()
  view = undefined
  endPage()
})

const click = async (selector: string) => {
  find(selector).click()
  await settle()
}

function type(selector: string, value: string): void {
  const input = find<HTMLInputElement>(selector)
  input.value = value
  input.dispatchEvent(new Event('input'))
}

function home(): VueWrapper {
  view = mount(Home, { global: { plugins: [page.pinia] }, attachTo: document.body })
  return view
}

const bobPayload = () => writeContactPayload(bob.identityPublicKey, bob.encryptionPublicKey)

async function png(text: string): Promise<Blob> {
  const url = await qrImageDataUrl(text)
  return new Blob([Buffer.from(url.slice(url.indexOf(',') + 1), 'base64')], { type: 'image/png' })
}

/** Chooses `file` in the file input that "Importer" opens. */
async function choose(file: Blob, shown = '.key-preview'): Promise<void> {
  const input = find<HTMLInputElement>('.qr-file-input')
  Object.defineProperty(input, 'files', { configurable: true, value: [file] })
  input.dispatchEvent(new Event('change'))
  await vi.waitFor(() => expect(texts('.scan-error').length + texts(shown).length).toBeGreaterThan(0))
  await settle()
}

describe('the identity sheet', () => {
  it('shows the own code as a PNG and closes with "Fermer" or the backdrop', async () => {
    signIn(me, [])
    home()
    await click('.identity-card')
    await vi.waitFor(() => find('.bottom-sheet'))
    expect(texts('.bottom-sheet h2')).toEqual(['Partager mon identité'])
    const image = find<HTMLImageElement>('.qr-image')
    expect(image.alt).toBe('QR code de mes clés publiques')
    expect(image.src).toBe(await qrImageDataUrl(writeContactPayload(me.identityPublicKey, me.encryptionPublicKey)))
    expect(texts('.qr-hint')).toEqual(['Scannez pour échanger vos clés publiques'])
    await click('.btn-close-bottom')
    expect(document.querySelector('.bottom-sheet')).toBeNull()
    await click('.identity-card')
    await vi.waitFor(() => find('.bottom-sheet-overlay'))
    await click('.bottom-sheet-overlay')
    expect(document.querySelector('.bottom-sheet')).toBeNull()
  })

  it('does not open without an identity', async () => {
    home()
    await click('.identity-card')
    await new Promise((resolve) => setTimeout(resolve, 50))
    expect(document.querySelector('.bottom-sheet')).toBeNull()
  })
})

describe('image import and the new contact dialog', () => {
  it('"Importer" opens the chooser for one image', async () => {
    signIn(me, [])
    home()
    const input = find<HTMLInputElement>('.qr-file-input')
    const opened = vi.spyOn(input, 'click').mockImplementation(() => {})
    await click('.action-btn:nth-child(2)')
    expect(opened).toHaveBeenCalledOnce()
    expect(input.accept).toBe('image/*')
    expect(input.multiple).toBe(false)
  })

  it('adds the contact of an imported code under the name typed, as typed', async () => {
    signIn(me, [])
    home()
    await choose(await png(bobPayload()))
    expect(texts('.modal h2')).toEqual(['Nouveau contact'])
    expect(texts('.key-preview')).toEqual([`Clé d'identité : ${bob.identityPublicKey.slice(0, 30)}...`])
    expect(texts('.avatar-large')).toEqual(['?'])
    type('.modal .input', ' un petit chat ')
    await settle()
    expect(texts('.avatar-large')).toEqual(['UC'])
    await click('.modal .btn-primary')
    expect(document.querySelector('.modal')).toBeNull()
    expect(useContactsStore().contacts).toMatchObject([
      { identityPublicKey: bob.identityPublicKey, encryptionPublicKey: bob.encryptionPublicKey, name: ' un petit chat ' },
    ])
  })

  it('fills in the name a code carries, and stores nothing on "Annuler"', async () => {
    signIn(me, [])
    home()
    await choose(await png('{"identity":"i","encryption":"e","name":"petit chat"}'))
    expect(find<HTMLInputElement>('.modal .input').value).toBe('petit chat')
    expect(texts('.avatar-large')).toEqual(['PC'])
    await click('.modal .btn-secondary')
    expect(document.querySelector('.modal')).toBeNull()
    expect(useContactsStore().contacts).toEqual([])
  })

  it('warns of a known contact whose code carries other keys, and replaces them only when told', async () => {
    signIn(me, [], [['Bob', bob]])
    home()
    await choose(await png(`{"identity":"${bob.identityPublicKey}","encryption":"new"}`), '.keys-differ')
    expect(texts('.modal h2')).toEqual(['Clés différentes'])
    expect(texts('.keys-differ')[0]).toMatch(/^Attention : ce code porte d'autres clés que celles enregistrées pour Bob\./)
    await click('.modal .btn-secondary')
    expect(useContactsStore().contacts).toMatchObject([{ name: 'Bob', encryptionPublicKey: bob.encryptionPublicKey }])
    await choose(await png(`{"identity":"${bob.identityPublicKey}","encryption":"new"}`), '.keys-differ')
    await click('.modal .btn-danger')
    expect(useContactsStore().contacts).toMatchObject([{ name: 'Bob', encryptionPublicKey: 'new' }])
  })

  it("shows the own keys as the QR code's text, which pasted into Manuel fills both keys", async () => {
    signIn(me, [])
    home()
    await click('.identity-card')
    await vi.waitFor(() => expect(document.querySelector('.qr-image')).not.toBeNull())
    const payload = find<HTMLTextAreaElement>('.keys-text').value
    expect(JSON.parse(payload)).toEqual({ identity: me.identityPublicKey, encryption: me.encryptionPublicKey })
    await click('.sheet-buttons .btn-secondary')
    expect(page.clipboard).toEqual([payload])
    await click('.btn-close-bottom')

    await click('.action-btn:nth-child(3)')
    type('.manual-fields .input:nth-child(2)', ` ${bobPayload()}\n`)
    await settle()
    const fields = [...document.querySelectorAll<HTMLInputElement>('.manual-fields .input')].map((i) => i.value)
    expect(fields).toEqual(['', bob.identityPublicKey, bob.encryptionPublicKey])
  })

  it('says a contact scanned again is known already, and offers the chat', async () => {
    signIn(me, [], [['Bob', bob]])
    const view = home()
    await choose(await png(bobPayload()), '.existing-contact')
    expect(texts('.existing-contact')).toEqual(['Déjà dans vos contacts : Bob'])
    await click('.modal .btn-primary')
    expect(view.emitted('chat')).toEqual([[bob.identityPublicKey]])
    expect(useContactsStore().contacts).toHaveLength(1)
  })

  it.each([
    ['a picture without a code', async () => new Blob([new Uint8Array(plainPng(200, 200))]), "Aucun QR code trouvé dans l'image"],
    ['a file that is no picture', async () => new Blob(['hello']), "Aucun QR code trouvé dans l'image"],
    ['a code that is not JSON', () => png('bonjour'), "Aucun QR code trouvé dans l'image"],
    ['a code without a key', () => png('{"identity":"x"}'), 'QR code invalide'],
  ])('reports %s in the banner and stores nothing', async (_, make, error) => {
    signIn(me, [])
    home()
    await choose(await make())
    expect(texts('.contacts-list .scan-error')).toEqual([error])
    expect(document.querySelector('.modal')).toBeNull()
    expect(useContactsStore().contacts).toEqual([])
  })
})

describe('the manual contact dialog', () => {
  it('asks only for the identity key when both are missing, then for the encryption key', async () => {
    signIn(me, [])
    home()
    await click('.action-btn:nth-child(3)')
    expect(texts('.modal h2')).toEqual(['Ajouter un contact'])
    expect(texts('.manual-hint')).toEqual(['Entrez les clés publiques du contact'])
    await click('.modal .btn-primary')
    expect(texts('.manual-error')).toEqual(["Clé d'identité requise"])
    type('.modal .input.mono', 'abc')
    await click('.modal .btn-primary')
    expect(texts('.manual-error')).toEqual(['Clé de chiffrement requise'])
    expect(useContactsStore().contacts).toEqual([])
  })

  it('stores the keys and the name stripped', async () => {
    signIn(me, [])
    home()
    await click('.action-btn:nth-child(3)')
    const [name, identityKey, encryptionKey] = [...document.querySelectorAll<HTMLInputElement>('.modal .input')]
    expect([name, identityKey, encryptionKey].map((input) => input?.placeholder)).toEqual([
      'Nom du contact (optionnel)',
      "Clé d'identité",
      'Clé de chiffrement',
    ])
    type('.modal .input:nth-child(1)', '  Bob ')
    type('.modal .input:nth-child(2)', ` ${bob.identityPublicKey}\n`)
    type('.modal .input:nth-child(3)', `\t${bob.encryptionPublicKey} `)
    await click('.modal .btn-primary')
    expect(document.querySelector('.modal')).toBeNull()
    expect(useContactsStore().contacts).toMatchObject([
      { identityPublicKey: bob.identityPublicKey, encryptionPublicKey: bob.encryptionPublicKey, name: 'Bob' },
    ])
  })

  it('says typed keys are a known contact and opens the chat, whether typed or pasted, and adds nothing', async () => {
    signIn(me, [], [['Bob', bob]])
    const view = home()
    await click('.action-btn:nth-child(3)')
    type('.modal .input:nth-child(2)', ` ${bob.identityPublicKey} `)
    await settle()
    expect(texts('.existing-contact')).toEqual(['Déjà dans vos contacts : Bob'])
    expect(texts('.modal .btn-primary')).toEqual(['Ouvrir la conversation'])
    // Enter in a field opens it too.
    find('.manual-fields').dispatchEvent(new Event('submit'))
    await settle()
    expect(view.emitted('chat')).toEqual([[bob.identityPublicKey]])
    expect(document.querySelector('.modal')).toBeNull()

    await click('.action-btn:nth-child(3)')
    type('.modal .input:nth-child(2)', bobPayload())
    await settle()
    expect(texts('.existing-contact')).toEqual(['Déjà dans vos contacts : Bob'])
    expect(texts('.keys-differ')).toEqual([])
    await click('.modal .btn-primary')
    expect(view.emitted('chat')).toHaveLength(2)
    expect(useContactsStore().contacts).toMatchObject([{ name: 'Bob', encryptionPublicKey: bob.encryptionPublicKey }])
    expect(useContactsStore().contacts[0]!.keysChangedAt).toBeUndefined()
  })

  it('warns when the typed encryption key is not the one stored, and replaces it only when told', async () => {
    signIn(me, [], [['Bob', bob]])
    const view = home()
    await click('.action-btn:nth-child(3)')
    type('.modal .input:nth-child(2)', bob.identityPublicKey)
    type('.modal .input:nth-child(3)', 'another-key')
    await settle()
    expect(texts('.existing-contact')).toEqual([])
    expect(texts('.keys-differ')[0]).toMatch(/^Attention : ces clés ne sont pas celles enregistrées pour Bob\./)
    expect(find('.keys-differ').getAttribute('role')).toBe('alert')
    await click('.modal .btn-secondary')
    expect(texts('.modal h2')).toEqual([])
    expect(useContactsStore().contacts).toMatchObject([{ encryptionPublicKey: bob.encryptionPublicKey }])

    await click('.action-btn:nth-child(3)')
    type('.modal .input:nth-child(2)', bob.identityPublicKey)
    type('.modal .input:nth-child(3)', 'another-key')
    await settle()
    expect(texts('.modal .btn-danger')).toEqual(['Remplacer les clés'])
    await click('.modal .btn-danger')
    expect(view.emitted('chat')).toBeUndefined()
    expect(useContactsStore().contacts).toMatchObject([{ name: 'Bob', encryptionPublicKey: 'another-key' }])
    expect(useContactsStore().contacts[0]!.keysChangedAt).toBeTypeOf('number')
  })

  it('empties its fields when cancelled', async () => {
    signIn(me, [])
    home()
    await click('.action-btn:nth-child(3)')
    type('.modal .input:nth-child(2)', 'half typed')
    await click('.modal .btn-primary')
    await click('.modal .btn-secondary')
    await click('.action-btn:nth-child(3)')
    expect(find<HTMLInputElement>('.modal .input:nth-child(2)').value).toBe('')
    expect(texts('.manual-error')).toEqual([])
  })
})

class RecordingScanner implements CameraQrScanner {
  isScanning = false
  onDecoded: (text: string) => void = () => {}
  constructor(private readonly fail: unknown) {}
  async start(_: unknown, __: unknown, onDecoded: (text: string) => void) {
    if (this.fail !== undefined) throw this.fail
    this.onDecoded = onDecoded
    this.isScanning = true
  }
  async stop() {
    this.isScanning = false
  }
  clear() {}
}

/** The dialogs on a page of their own, with cameras the test lists. */
function scannerPage(cameras: CameraInfo[], fail?: unknown) {
  const scanners: RecordingScanner[] = []
  let exchange!: ContactExchange
  const Shell = defineComponent(() => {
    exchange = useContactExchange({
      listCameras: async () => cameras,
      createScanner: () => {
        const scanner = new RecordingScanner(fail)
        scanners.push(scanner)
        return scanner
      },
      areaReady: async () => {},
    })
    onUnmounted(() => exchange.dispose())
    return () => h(ContactExchangeDialogs, { exchange })
  })
  view = mount(Shell, { global: { plugins: [page.pinia] }, attachTo: document.body })
  return { scanners, exchange: () => exchange }
}

describe('the scanner dialog', () => {
  it('films with one camera, no list; reads a bad code, then a good one', async () => {
    signIn(me, [])
    const { scanners, exchange } = scannerPage([{ id: 'a', label: 'Integrated' }])
    exchange().startScan()
    await settle()
    expect(texts('.scanner-modal h2')).toEqual(['Scanner un QR code'])
    expect(document.querySelector('.camera-select')).toBeNull()
    expect(document.getElementById('qr-reader')).not.toBeNull()
    expect(texts('.scan-loading')).toEqual([])
    scanners[0]!.onDecoded('{"identity":"x"}')
    await settle()
    expect(texts('.scanner-modal .scan-error')).toEqual(['QR code invalide'])
    expect(scanners[0]!.isScanning).toBe(true)
    scanners[0]!.onDecoded(bobPayload())
    await settle()
    expect(document.querySelector('.scanner-modal')).toBeNull()
    expect(scanners[0]!.isScanning).toBe(false)
    expect(texts('.key-preview')).toEqual([`Clé d'identité : ${bob.identityPublicKey.slice(0, 30)}...`])
  })

  it('lists two cameras by label or position, the chosen one selected', async () => {
    signIn(me, [])
    const { exchange } = scannerPage([
      { id: 'a', label: ' Integrated ' },
      { id: 'b', label: '' },
    ])
    exchange().startScan()
    await settle()
    expect(texts('.camera-label')).toEqual(['Caméra'])
    expect(texts('.camera-select option')).toEqual(['Integrated', 'Caméra 2'])
    expect(find<HTMLSelectElement>('.camera-select').value).toBe('a')
  })

  it('without a camera says so and offers no retry; "Arrêter le scan" closes', async () => {
    signIn(me, [])
    const { exchange } = scannerPage([])
    exchange().startScan()
    await settle()
    expect(texts('.scanner-modal .scan-error')).toEqual(['Aucune caméra détectée.'])
    expect(texts('.scanner-modal .btn-primary')).toEqual([])
    expect(texts('.btn-stop-scan')).toEqual(['Arrêter le scan'])
    await click('.btn-stop-scan')
    expect(document.querySelector('.scanner-modal')).toBeNull()
    expect(exchange().scanError.value).toBe('')
  })

  it('offers " Réessayer " after a failed start', async () => {
    signIn(me, [])
    const { exchange, scanners } = scannerPage([{ id: 'a', label: 'cam' }], new DOMException('', 'NotReadableError'))
    exchange().startScan()
    await settle()
    expect(texts('.scanner-modal .btn-primary')).toEqual(['Réessayer'])
    await click('.scanner-modal .btn-primary')
    expect(scanners).toHaveLength(2)
  })

  it('turns the camera off when the page goes', async () => {
    signIn(me, [])
    const { exchange, scanners } = scannerPage([{ id: 'a', label: 'cam' }])
    exchange().startScan()
    await settle()
    expect(scanners[0]!.isScanning).toBe(true)
    view!.unmount()
    view = undefined
    await settle()
    expect(scanners[0]!.isScanning).toBe(false)
  })

  it('in Home, reports a page without camera support', async () => {
    signIn(me, [])
    home()
    await click('.action-btn:nth-child(1)')
    await vi.waitFor(() => expect(texts('.scanner-modal .scan-error')).toHaveLength(1))
    expect(texts('.scanner-modal .scan-error')).toEqual(['La capture caméra n’est pas disponible dans cette version de l’application.'])
  })
})
