// Alice and Bob become contacts through the views only — Alice saves the
// picture of her identity sheet and Bob reads it, Alice types Bob's keys,
// and typing them again finds him — and then write to each other through a
// real vorn-relay. The desktop's save dialog is answered from a folder (the
// test program's VORN_TEST_FILE_CHOICE_DIR).

import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import QRCode from 'qrcode'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { plainPng } from '../../ui/contacts/qr/testing'
import { APP, eventually, Profile, ROOT } from '../lib/app'
import { startRelay, type RunningRelay } from '../lib/relay'
import type { WebDriver } from '../lib/webdriver'
import {
  chooseImage,
  click,
  contacts,
  gone,
  onboard,
  openChatWith,
  ownKeys,
  send,
  sheetImage,
  shot,
  shows,
  start,
  text,
  useRelay,
} from './page'

const RELAY = join(ROOT, process.env.BUILD ?? 'build', 'bin/vorn-relay')
const missing = !existsSync(APP) || !existsSync(RELAY)
if (missing) console.warn('e2e/contacts: skipped: vorn-test or vorn-relay not built; run make build')

describe.skipIf(missing)('becoming contacts through the views', () => {
  let work: string
  let relay: RunningRelay
  const runs: Array<{ profile: Profile; driver?: WebDriver }> = []
  let alice: WebDriver
  let bob: WebDriver
  let aliceCode: Buffer

  async function person(origins: string[]): Promise<WebDriver> {
    const run: { profile: Profile; driver?: WebDriver } = { profile: new Profile() }
    runs.push(run)
    const driver = (run.driver = await start(run.profile, [], { VORN_TEST_FILE_CHOICE_DIR: work }))
    await useRelay(driver, origins)
    await onboard(driver)
    return driver
  }

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-contacts-'))
    relay = await startRelay(RELAY, join(work, 'relay.db'))
    const origins = relay.ports.map((port) => `127.0.0.1:${port}`)
    alice = await person(origins)
    bob = await person(origins)
  })

  afterAll(async () => {
    for (const run of runs) await run.driver?.quit()
    for (const run of runs) await run.profile.remove()
    await relay?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  it("shows Alice's identity sheet, whose picture she saves and Bob imports and adds", async () => {
    await click(alice, '.identity-card')
    const shown = await sheetImage(alice)
    await click(alice, '.save-image')
    const saved = join(work, 'vorn-mes-cles.png')
    aliceCode = await eventually(
      async () => (existsSync(saved) ? readFileSync(saved) : Buffer.alloc(0)),
      (bytes) => bytes.equals(shown),
      'the saved picture',
    )
    expect(await text(alice, '.bottom-sheet h2')).toEqual(['Partager mon identité'])
    expect(await text(alice, '.qr-hint')).toEqual(['Scannez pour échanger vos clés publiques'])
    const size = await alice.run<number[]>("const i = document.querySelector('.qr-image'); return [i.naturalWidth, i.naturalHeight]")
    expect(size).toEqual([280, 280])
    await shot(alice, 'identity-sheet')
    await click(alice, '.btn-close-bottom')
    await gone(alice, '.bottom-sheet')

    const keys = await ownKeys(alice)
    await chooseImage(bob, aliceCode)
    await shows(bob, '.modal h2', 'Nouveau contact')
    expect(await text(bob, '.key-preview')).toEqual([`Clé d'identité : ${keys.identity.slice(0, 30)}...`])
    await bob.type(await bob.find('.modal .input'), 'Alice')
    await shows(bob, '.avatar-large', 'AL')
    await shot(bob, 'new-contact')
    await click(bob, '.modal .btn-primary')
    await shows(bob, '.contact-name', 'Alice')
    expect(await contacts(bob)).toMatchObject([
      { identityPublicKey: keys.identity, encryptionPublicKey: keys.encryption, name: 'Alice' },
    ])
  })

  it('tells a picture without a code from a code that is no contact', async () => {
    await chooseImage(bob, plainPng(320, 240))
    await shows(bob, '.contacts-list .scan-error', "Aucun QR code trouvé dans l'image")
    const invalid = Buffer.from(
      (await QRCode.toDataURL('{"identity":"x"}', { errorCorrectionLevel: 'M', width: 280, margin: 2 })).split(',')[1]!,
      'base64',
    )
    await chooseImage(bob, invalid)
    await shows(bob, '.contacts-list .scan-error', 'QR code invalide')
    expect(await contacts(bob)).toHaveLength(1)
  })

  it("warns Bob of a code with Alice's identity and other keys, and keeps hers", async () => {
    const keys = await ownKeys(alice)
    const other = JSON.stringify({ identity: keys.identity, encryption: `${keys.encryption.slice(0, -2)}AA` })
    const png = Buffer.from((await QRCode.toDataURL(other, { errorCorrectionLevel: 'M', width: 280, margin: 2 })).split(',')[1]!, 'base64')
    await chooseImage(bob, png)
    await shows(bob, '.modal h2', 'Clés différentes', 300)
    await shot(bob, 'code-keys-differ')
    await click(bob, '.modal .btn-secondary')
    await gone(bob, '.modal')
    expect(await contacts(bob)).toMatchObject([{ encryptionPublicKey: keys.encryption, name: 'Alice' }])
  })

  it("adds Bob to Alice through \"Manuel\" with his two keys", async () => {
    const keys = await ownKeys(bob)
    await click(alice, '.action-btn:nth-child(3)')
    await shows(alice, '.modal h2', 'Ajouter un contact')
    await click(alice, '.modal .btn-primary')
    await shows(alice, '.manual-error', "Clé d'identité requise")
    const [name, identity, encryption] = await Promise.all(
      [1, 2, 3].map((n) => alice.find(`.manual-fields .input:nth-child(${n})`)),
    )
    await alice.type(name!, ' Bob ')
    await alice.type(identity!, ` ${keys.identity}`)
    await alice.type(encryption!, `${keys.encryption} `)
    await shot(alice, 'manual-contact')
    await click(alice, '.modal .btn-primary')
    await shows(alice, '.contact-name', 'Bob')
    expect(await contacts(alice)).toMatchObject([
      { identityPublicKey: keys.identity, encryptionPublicKey: keys.encryption, name: 'Bob' },
    ])
  })

  it('finds Bob when his keys are typed again, and warns of a different encryption key', async () => {
    const keys = await ownKeys(bob)
    const field = (n: number) => alice.find(`.manual-fields .input:nth-child(${n})`)
    await click(alice, '.action-btn:nth-child(3)')
    await alice.type(await field(2), keys.identity)
    await alice.type(await field(3), `${keys.encryption.slice(0, -2)}AA`)
    await shows(alice, '.keys-differ', `Attention : ces clés ne sont pas celles enregistrées pour Bob. Quelqu'un a pu les remplacer. Vérifiez auprès de Bob, de vive voix, avant de les accepter.`)
    await shot(alice, 'manual-keys-differ')
    await click(alice, '.modal .btn-secondary')
    await gone(alice, '.modal')
    expect(await contacts(alice)).toMatchObject([{ encryptionPublicKey: keys.encryption }])

    await click(alice, '.action-btn:nth-child(3)')
    await alice.type(await field(2), JSON.stringify(keys))
    await shows(alice, '.existing-contact', 'Déjà dans vos contacts : Bob')
    await shot(alice, 'manual-known-contact')
    await click(alice, '.modal .btn-primary')
    await shows(alice, '.chat-name', 'Bob')
    expect(await contacts(alice)).toHaveLength(1)
    await click(alice, '.btn-back')
  })

  it('lets them write to each other both ways', async () => {
    await openChatWith(alice, 'Bob')
    await send(alice, 'Bonjour Bob, je suis Alice.')
    await openChatWith(bob, 'Alice')
    await shows(bob, '.message.received .message-bubble', 'Bonjour Bob, je suis Alice.')
    await send(bob, 'Bien reçu, Alice !')
    await shows(alice, '.message.received .message-bubble', 'Bien reçu, Alice !')
  })
})
