// Two people, Alice and Bob, each in a window and profile of their own, write
// to each other through a real vorn-relay, as a person would: onboarding,
// home, chat. Contacts are added through the page's contacts store, the one
// part that has no view here. Screenshots of each step land in e2e/out/views.

import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, Profile, ROOT } from '../lib/app'
import {
  click,
  declineUpdateChecks,
  openChatWith,
  ownKeys,
  screenshotsInto,
  send,
  shows,
  start,
  STORE,
  text,
  useRelay,
} from '../lib/page'
import { startRelay, type RunningRelay } from '../lib/relay'
import { freePort, type WebDriver } from '../lib/webdriver'

const RELAY = join(ROOT, process.env.BUILD ?? 'build', 'bin/vorn-relay')
const missing = !existsSync(APP) || !existsSync(RELAY)
if (missing) console.warn('e2e/views: skipped: vorn-test or vorn-relay not built; run make build')

const shot = screenshotsInto('views')

interface Person {
  name: string
  profile: Profile
  driver: WebDriver
  identity: string
  encryption: string
}

async function addContact(driver: WebDriver, who: Person): Promise<void> {
  await driver.run(`${STORE} store('contacts').addContact(args[0], args[1], args[2])`, who.identity, who.encryption, who.name)
}

describe.skipIf(missing)('two people writing through the window', () => {
  let work: string
  let relay: RunningRelay
  let origins: string[]
  const people: Person[] = []
  const extra: Array<{ profile: Profile; driver?: WebDriver }> = []
  let alice: Person
  let bob: Person
  let phrase = ''

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-views-'))
    relay = await startRelay(RELAY, join(work, 'relay.db'))
    origins = relay.ports.map((port) => `127.0.0.1:${port}`)
  })

  afterAll(async () => {
    for (const person of people) await person.driver.quit()
    for (const run of extra) await run.driver?.quit()
    for (const person of people) await person.profile.remove()
    for (const run of extra) await run.profile.remove()
    await relay?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  async function onboard(name: string, screenshots: boolean): Promise<Person> {
    const profile = new Profile()
    const driver = await start(profile)
    await useRelay(driver, origins)
    await eventually(() => text(driver, '.create'), (t) => t.length === 1, 'Onboarding')
    if (screenshots) {
      await shot(driver, 'onboarding')
      // The loading view lasts as long as the keyring read: held here to be seen.
      await driver.run(`${STORE} store('app').isLoading = true`)
      await eventually(() => text(driver, '.loading p'), (t) => t.length === 1, 'the loading view')
      await shot(driver, 'loading')
      await driver.run(`${STORE} store('app').isLoading = false`)
      await eventually(() => text(driver, '.create'), (t) => t.length === 1, 'Onboarding again')
    }
    await click(driver, '.create')
    const shown = (await text(driver, '.seed-display'))[0] ?? ''
    expect(shown.split(' ')).toHaveLength(12)
    expect(await driver.run('return document.querySelector(".btn-confirm").disabled')).toBe(true)
    await click(driver, '.checkbox input')
    if (screenshots) await shot(driver, 'phrase-dialog')
    await click(driver, '.btn-confirm')
    await shows(driver, '.status', 'Réception active')
    await declineUpdateChecks(driver, 150)
    const keys = await ownKeys(driver)
    const person = { name, profile, driver, ...keys }
    people.push(person)
    if (name === 'Alice') phrase = shown
    return person
  }

  it('each creates an identity through Onboarding and lands on Home with the relay active', async () => {
    alice = await onboard('Alice', true)
    bob = await onboard('Bob', false)
    expect(alice.identity).not.toBe(bob.identity)
    expect(await text(alice.driver, '.identity-avatar')).toEqual([alice.identity.slice(0, 2).toUpperCase()])
  })

  it('adds each other as contacts', async () => {
    await addContact(alice.driver, bob)
    await addContact(bob.driver, alice)
    await shows(alice.driver, '.tab', 'Contacts (1)')
    await shows(bob.driver, '.contact-name', 'Alice')
    await shot(alice.driver, 'home-contacts')
  })

  it('carries a message to Bob, who sees it first and unread, and his reply to Alice as it arrives', async () => {
    await openChatWith(alice.driver, 'Bob')
    await send(alice.driver, 'Bonjour Bob !')
    expect(await text(alice.driver, '.message.sent .message-bubble')).toEqual(['Bonjour Bob !'])

    await click(bob.driver, '.tab:nth-child(2)')
    await shows(bob.driver, '.conversation-name', 'Alice')
    expect(await text(bob.driver, '.conversation-item:first-child .unread-badge')).toEqual(['1'])
    expect(await text(bob.driver, '.conversation-preview')).toEqual(['Bonjour Bob !'])
    await shot(bob.driver, 'home-conversations')

    await click(bob.driver, '.conversation-item')
    await shows(bob.driver, '.message.received .message-bubble', 'Bonjour Bob !')
    await send(bob.driver, 'Salut Alice, bien reçu.')
    await click(bob.driver, '.btn-back')
    await click(bob.driver, '.tab:nth-child(2)')
    expect(await text(bob.driver, '.unread-badge')).toEqual([])

    // Alice's chat stayed open: the reply comes in by itself.
    await shows(alice.driver, '.message.received .message-bubble', 'Salut Alice, bien reçu.')
    expect(await text(alice.driver, '.message-bubble')).toEqual(['Bonjour Bob !', 'Salut Alice, bien reçu.'])
  })

  it("keeps Bob's history across a restart, and brings him what Alice sent while he was away", async () => {
    await bob.driver.closeWindow()
    await bob.driver.quit()
    await send(alice.driver, 'Tu es là ?')

    bob.driver = await start(bob.profile)
    await shows(bob.driver, '.contact-name', 'Alice')
    await click(bob.driver, '.tab:nth-child(2)')
    await shows(bob.driver, '.conversation-preview', 'Tu es là ?')
    await click(bob.driver, '.conversation-item')
    await shows(bob.driver, '.message-bubble', 'Tu es là ?')
    expect(await text(bob.driver, '.message-bubble')).toEqual(['Bonjour Bob !', 'Salut Alice, bien reçu.', 'Tu es là ?'])
  })

  it("restores Alice's identity from the phrase she was shown, in a third profile", async () => {
    const run: { profile: Profile; driver?: WebDriver } = { profile: new Profile() }
    extra.push(run)
    const driver = (run.driver = await start(run.profile))
    await eventually(() => text(driver, '.create'), (t) => t.length === 1, 'Onboarding')
    await driver.type(await driver.find('.seed-input'), phrase)
    await click(driver, '.import .btn-secondary')
    await eventually(() => text(driver, '.identity-label'), (t) => t.length === 1, 'Home')
    expect((await ownKeys(driver)).identity).toBe(alice.identity)
    await declineUpdateChecks(driver, 150)
    // A restore offers a backup's import next: not this time.
    await click(driver, '.backup-offer .btn-secondary')

    // With no relay that answers, a send fails in the open chat, and says so under its bubble.
    await useRelay(driver, [`127.0.0.1:${await freePort()}`])
    await addContact(driver, bob)
    await openChatWith(driver, 'Bob')
    await driver.type(await driver.find('.message-input'), 'Personne ?')
    await click(driver, '.btn-send')
    const error = await eventually(() => text(driver, '.failure-reason'), (t) => t.length === 1, 'the send error', 150)
    expect(error[0]).toMatch(/^Aucun relais n'a répondu : vérifiez votre connexion/)
    expect(await text(driver, '.message-state')).toEqual(["État du message : Échec de l'envoi"])
    await shot(driver, 'chat-send-error')
  })

  it('shows hostile text as text, wrapped, and creates nothing from it', async () => {
    const hostile = `<img src=x onerror="document.title='pwned'">${'abcdefghij'.repeat(500)}`
    await send(alice.driver, hostile)
    await shows(bob.driver, '.message.received .message-bubble', hostile)
    for (const { driver } of [alice, bob]) {
      const page = await driver.run<{ images: number; title: string; overflow: boolean }>(
        `const area = document.querySelector('.messages');
         const bubbles = [...document.querySelectorAll('.message-bubble')];
         return {
           images: document.querySelectorAll('img').length,
           title: document.title,
           overflow: area.scrollWidth > area.clientWidth || bubbles.some((b) => b.getBoundingClientRect().right > area.getBoundingClientRect().right),
         };`,
      )
      expect(page).toEqual({ images: 0, title: 'Vorn', overflow: false })
    }
  })

  it('shows a long exchange, scrolled to its end', async () => {
    // Earlier days of the conversation, filed as the stores file them.
    await bob.driver.run(
      `${STORE} const messages = store('messages');
       for (let i = 1; i <= 30; i++) messages.addMessage(args[0], i % 3 === 0 ? 'Message ' + i + ' : une réponse un peu plus longue, pour voir comment une bulle se replie sur plusieurs lignes.' : 'Message ' + i, i % 2 === 0, args[1]);`,
      alice.identity,
      bob.identity,
    )
    await shows(bob.driver, '.message-bubble', 'Message 29')
    const atEnd = await eventually(
      () => bob.driver.run<boolean>("const a = document.querySelector('.messages'); return a.scrollTop + a.clientHeight >= a.scrollHeight - 2"),
      Boolean,
      'the message area to scroll to its end',
    )
    expect(atEnd).toBe(true)
    await shot(bob.driver, 'chat-long')
  })
})
