// Alice moves to a new computer: on the old one she exports a backup from
// Settings; on the new one she restores her phrase, imports the file she is
// offered to import, and finds her contacts, conversations, relays and
// settings; Bob's backup is not hers to open. She writes to Bob, whose
// window is open all along, and his reply arrives; after a restart all of it
// is still there. The desktop's file dialogs are answered from a folder (the test
// program's VORN_TEST_FILE_CHOICE_DIR). Screenshots land in e2e/out/backup.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, openApp, Profile, ROOT } from '../lib/app'
import { startRelay, type RunningRelay } from '../lib/relay'
import { STORE } from '../lib/page'
import type { WebDriver } from '../lib/webdriver'
import { envelopes, person, pushAll, RELAY } from '../history/window'

const OUT = join(ROOT, 'e2e/out/backup')
const missing = !existsSync(APP) || !existsSync(RELAY)
const PHRASE = 'orbit velvet canyon shallow pistol ripple hazard blossom lunar mistake oyster glimpse'

async function shot(driver: WebDriver, name: string): Promise<void> {
  mkdirSync(OUT, { recursive: true })
  await driver.run(
    'await new Promise((r) => setTimeout(r, 300)); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))',
  )
  writeFileSync(join(OUT, `${name}.png`), await driver.screenshot())
}

const text = (driver: WebDriver, css: string) =>
  driver.run<string[]>('return [...document.querySelectorAll(args[0])].map((e) => e.textContent.trim())', css)

async function click(driver: WebDriver, css: string): Promise<void> {
  await driver.click(await driver.find(css))
}

// Views load on first use (Settings among them): the label is waited for.
async function clickText(driver: WebDriver, css: string, label: string): Promise<void> {
  const labels = await eventually(() => text(driver, css), (t) => t.includes(label), `${css} "${label}"`)
  const index = labels.indexOf(label)
  await driver.run('document.querySelectorAll(args[0])[args[1]].click()', css, index)
}

function shows(driver: WebDriver, css: string, expected: string, tries = 150): Promise<string[]> {
  return eventually(() => text(driver, css), (t) => t.includes(expected), `${css} to show ${expected}`, tries)
}

/** Waits for the chat's bubbles (they are drawn once the rows are measured) to be `expected`. */
async function bubbles(driver: WebDriver, css: string, expected: string[]): Promise<void> {
  await eventually(() => text(driver, css), (t) => t.length >= expected.length, `${css} to be drawn`)
  // A moment more, so that a bubble too many would show too.
  await new Promise((resolve) => setTimeout(resolve, 300))
  expect(await text(driver, css)).toEqual(expected)
}

const present = (driver: WebDriver, css: string) => driver.run<boolean>('return document.querySelector(args[0]) !== null', css)

async function start(profile: Profile, env: NodeJS.ProcessEnv = {}): Promise<WebDriver> {
  const driver = await openApp(profile, { env })
  await eventually(() => present(driver, '.create, .identity-label'), Boolean, 'the views to be mounted')
  return driver
}

async function declineUpdates(driver: WebDriver): Promise<void> {
  const question = '[data-dialog="update-consent"]'
  await eventually(() => present(driver, question), Boolean, 'the update question')
  await click(driver, `${question} .update-button.secondary`)
  await eventually(async () => !(await present(driver, question)), Boolean, 'the update question to close')
}

/** Restores `phrase` on Onboarding; the import offer that follows stays open. */
async function restore(driver: WebDriver, phrase: string): Promise<void> {
  await driver.type(await driver.find('.seed-input'), phrase)
  await click(driver, '.import .btn-secondary')
  await eventually(() => present(driver, '.identity-label'), Boolean, 'Home')
  await declineUpdates(driver)
  await eventually(() => present(driver, '.backup-offer'), Boolean, 'the import offer')
}

async function send(driver: WebDriver, message: string): Promise<void> {
  await driver.type(await driver.find('.message-input'), message)
  await click(driver, '.btn-send')
  await eventually(() => driver.run<boolean>("return document.querySelector('.send-spinner') === null"), Boolean, 'the send')
  expect(await text(driver, '.send-error')).toEqual([])
}

async function openChat(driver: WebDriver, name: string): Promise<void> {
  await click(driver, '.tab:nth-child(2)')
  await clickText(driver, '.conversation-name', name)
  await shows(driver, '.chat-name', name)
}

async function conversations(driver: WebDriver): Promise<string[]> {
  await click(driver, '.tab:nth-child(2)')
  return driver.run<string[]>(
    `return [...document.querySelectorAll('.conversation-item')].map((e) =>
       [e.querySelector('.conversation-name')?.textContent.trim(), e.querySelector('.conversation-preview')?.textContent.trim()].join(' | '))`,
  )
}

interface Moved {
  contacts: string[]
  origins: string[]
  automaticUpdates: string | null
}

const moved = (driver: WebDriver) =>
  driver.run<Moved>(
    `${STORE} return { contacts: store('contacts').contacts.map((c) => c.name ?? ''), origins: [...store('app').origins],
       automaticUpdates: localStorage.getItem('vorn.automatic-updates') }`,
  )

describe.skipIf(missing)('moving to a new computer with a backup', () => {
  let work: string
  let folder: string
  let relay: RunningRelay
  let origins: string[]
  const profiles: Profile[] = []
  const drivers: WebDriver[] = []

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-backup-'))
    folder = join(work, 'chosen')
    mkdirSync(folder)
    relay = await startRelay(RELAY, join(work, 'relay.db'))
    origins = relay.ports.map((port) => `127.0.0.1:${port}`)
  })

  afterAll(async () => {
    for (const driver of drivers) await driver.quit().catch(() => undefined)
    for (const profile of profiles) await profile.remove()
    await relay?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  async function window(env: NodeJS.ProcessEnv = {}, reopened?: Profile): Promise<WebDriver> {
    const profile = reopened ?? new Profile()
    if (reopened === undefined) profiles.push(profile)
    const driver = await start(profile, { VORN_TEST_FILE_CHOICE_DIR: folder, ...env })
    drivers.push(driver)
    return driver
  }

  it('brings contacts, conversations, relays and settings, and Alice and Bob write on', async () => {
    // Bob, in his own window all along.
    const bob = await window()
    await bob.run(`${STORE} store('app').setOrigins(args[0])`, origins)
    await click(bob, '.create')
    await click(bob, '.checkbox input')
    await click(bob, '.btn-confirm')
    await declineUpdates(bob)
    const bobKeys = await bob.run<{ identity: string; encryption: string }>(
      `${STORE} const k = store('app').keys; return { identity: k.identityPublicKey, encryption: k.encryptionPublicKey }`,
    )

    // Alice's old computer: her phrase, three correspondents, her relays.
    const old = await window()
    await restore(old, PHRASE)
    await click(old, '.backup-offer .btn-secondary')
    const aliceId = await old.run<string>(`${STORE} return store('app').keys.identityPublicKey`)
    const aliceEnc = await old.run<string>(`${STORE} return store('app').keys.encryptionPublicKey`)
    await old.run(`${STORE} store('app').setOrigins(args[0])`, origins)
    await bob.run(`${STORE} store('contacts').addContact(args[0], args[1], 'Alice')`, aliceId, aliceEnc)
    const carol = person()
    const dave = person()
    const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url')
    await old.run(
      // Pushed only once the host knows them: it hands the page only what
      // contacts sent, and an envelope that came first would be filed after.
      `${STORE} const c = store('contacts'); for (const [id, enc, name] of args[0]) c.addContact(id, enc, name); await c.hostKnows()`,
      [
        [bobKeys.identity, bobKeys.encryption, 'Bob'],
        [carol.id, b64(carol.encryption.publicKey), 'Carol'],
        [dave.id, b64(dave.encryption.publicKey), 'Dave'],
      ],
    )
    const alice = {
      id: aliceId,
      identity: { publicKey: Buffer.from(aliceId, 'base64url'), secretKey: new Uint8Array(64) },
      encryption: { publicKey: Buffer.from(aliceEnc, 'base64url'), secretKey: new Uint8Array(32) },
    }
    await pushAll(origins[0]!, await envelopes(carol, alice, ['Bonjour de Carol', 'Tu passes samedi ?']))
    await pushAll(origins[0]!, await envelopes(dave, alice, ['Salut, ici Dave']))
    await eventually(() => conversations(old), (c) => c.length === 2, "Carol's and Dave's conversations")
    // Bob has no conversation yet: his chat opens from his contact entry.
    await click(old, '.tab:nth-child(1)')
    const index = (await text(old, '.contact-name')).indexOf('Bob')
    await click(old, `.contact-item:nth-child(${index + 1}) .btn-icon:nth-child(2)`)
    await send(old, 'Bonjour Bob, je change d’ordinateur')
    await click(bob, '.tab:nth-child(2)')
    await shows(bob, '.conversation-name', 'Alice')
    await click(bob, '.conversation-item')
    await send(bob, 'Très bien, à tout à l’heure')
    await shows(old, '.message.received .message-bubble', 'Très bien, à tout à l’heure')
    await click(old, '.btn-back')
    const before = await conversations(old)
    expect(before).toHaveLength(3)

    // The export, from Settings.
    await click(old, '.btn-settings')
    await clickText(old, '.btn-action', 'Exporter une sauvegarde')
    const done = await eventually(() => text(old, '.backup-done'), (t) => t.length === 1, 'the export')
    expect(done[0]).toMatch(/^Sauvegarde enregistrée \(5 messages\) : .*vorn-sauvegarde-\d{4}-\d{2}-\d{2}\.vornbackup$/)
    await old.run("document.querySelector('.backup-done').scrollIntoView()")
    await shot(old, 'settings-exported')
    const files = readdirSync(folder)
    expect(files).toHaveLength(1)
    const oldMoved = await moved(old)
    await old.quit()
    drivers.splice(drivers.indexOf(old), 1)

    // The new computer: the phrase, then the import she is offered.
    const fresh = await window()
    const freshProfile = profiles.at(-1)!
    await restore(fresh, PHRASE)
    await shot(fresh, 'offer')
    await click(fresh, '.backup-offer .btn-primary')
    const imported = await eventually(() => text(fresh, '.offer-done'), (t) => t.length === 1, 'the import')
    expect(imported).toEqual(['Sauvegarde importée : 5 messages.'])
    await shot(fresh, 'offer-done')
    await click(fresh, '.backup-offer .btn-primary')

    expect(await moved(fresh)).toEqual(oldMoved)
    expect(oldMoved.origins).toEqual(origins)
    await eventually(() => conversations(fresh), (c) => c.length === 3, 'the conversations')
    expect(await conversations(fresh)).toEqual(before)
    await openChat(fresh, 'Carol')
    await bubbles(fresh, '.message-bubble', ['Bonjour de Carol', 'Tu passes samedi ?'])
    await click(fresh, '.btn-back')
    await openChat(fresh, 'Bob')
    await bubbles(fresh, '.message-bubble', ['Bonjour Bob, je change d’ordinateur', 'Très bien, à tout à l’heure'])
    await bubbles(fresh, '.message.sent .message-bubble', ['Bonjour Bob, je change d’ordinateur'])

    // Importing the same file again changes nothing.
    await click(fresh, '.btn-back')
    await click(fresh, '.btn-settings')
    await clickText(fresh, '.btn-action', 'Importer une sauvegarde')
    await shows(fresh, '.backup-done', 'Sauvegarde importée : tout y était déjà.')
    await shot(fresh, 'settings-imported-again')
    await click(fresh, '.btn-back')
    expect(await conversations(fresh)).toEqual(before)

    // Bob's own backup, the newest in the folder, is not hers to open. (His
    // takes the same day's name: hers is put aside first.)
    renameSync(join(folder, files[0]!), join(folder, 'alice.vornbackup'))
    await click(bob, '.btn-back')
    await click(bob, '.btn-settings')
    await clickText(bob, '.btn-action', 'Exporter une sauvegarde')
    await eventually(() => text(bob, '.backup-done'), (t) => t.length === 1, "Bob's export")
    await click(bob, '.btn-back')
    await openChat(bob, 'Alice')
    expect(readdirSync(folder)).toHaveLength(2)
    await click(fresh, '.btn-settings')
    await clickText(fresh, '.btn-action', 'Importer une sauvegarde')
    await shows(fresh, '.backup-error', 'Cette sauvegarde appartient à une autre identité')
    await fresh.run("document.querySelector('.backup-error').scrollIntoView({ block: 'center' })")
    await shot(fresh, 'import-refused-other-identity')
    await click(fresh, '.btn-back')
    expect(await conversations(fresh)).toEqual(before)
    expect(await moved(fresh)).toEqual(oldMoved)

    // And she writes on from the new computer.
    await openChat(fresh, 'Bob')
    await send(fresh, 'Me voilà sur le nouvel ordinateur')
    await shows(bob, '.message.received .message-bubble', 'Me voilà sur le nouvel ordinateur')
    await send(bob, 'Bien reçu sur le nouveau !')
    await shows(fresh, '.message.received .message-bubble', 'Bien reçu sur le nouveau !')
    await shot(fresh, 'chat-after-move')

    // What came with the backup stays after a restart.
    await click(fresh, '.btn-back')
    const kept = await conversations(fresh)
    await fresh.quit()
    drivers.splice(drivers.indexOf(fresh), 1)
    const again = await window({}, freshProfile)
    expect(await moved(again)).toEqual(oldMoved)
    expect(await conversations(again)).toEqual(kept)
    await openChat(again, 'Carol')
    await bubbles(again, '.message-bubble', ['Bonjour de Carol', 'Tu passes samedi ?'])
  }, 400_000)
})
