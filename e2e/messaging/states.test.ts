// What an own message says about itself, in the real window with a real
// relay that is stopped and started: "Envoi…", "Échec de l'envoi" with its
// reason and "Réessayer", "Envoyé" once a relay took it, "Reçu" once the
// peer's window filed it. Messages typed offline and drafts outlive a
// restart; texts that look like receipts stay texts. Screenshots of each
// state land in e2e/out/states.

import { mkdtempSync, rmSync } from 'node:fs'
import { existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, sleep, type Profile } from '../lib/app'
import { startRelay, type RunningRelay } from '../lib/relay'
import { click, screenshotsInto } from '../lib/page'
import { freePort, type WebDriver } from '../lib/webdriver'
import { addContact, person, profileOf, RELAY, setOrigins, startOnHome, text, type Person } from '../history/window'

const shot = screenshotsInto('states')
const missing = !existsSync(APP) || !existsSync(RELAY)
if (missing) console.warn('e2e/messaging/states: skipped: vorn-test or vorn-relay not built; run make build')

/** A poll every 5 s, a held one up to 25 s: a relay that came back is seen within this. */
const RELAY_SEEN = 450

async function openChatWith(driver: WebDriver, name: string): Promise<void> {
  await click(driver, '.tab:nth-child(1)')
  const index = (await text(driver, '.contact-name')).indexOf(name)
  expect(index).toBeGreaterThanOrEqual(0)
  await click(driver, `.contact-item:nth-child(${index + 1}) .btn-icon:nth-child(2)`)
  await eventually(() => text(driver, '.chat-name'), (t) => t.includes(name), `the chat with ${name}`)
}

/** Types `message` in the open chat and sends it. */
async function type(driver: WebDriver, message: string): Promise<void> {
  await driver.type(await driver.find('.message-input'), message)
  await click(driver, '.btn-send')
  await eventually(() => driver.run<string>("return document.querySelector('.message-input').value"), (v) => v === '', 'the field to empty')
}

/** Each own bubble with its state, as a screen reader reads it. */
function ownStates(driver: WebDriver): Promise<string[]> {
  return driver.run<string[]>(
    `return [...document.querySelectorAll('.message.sent')].map((m) =>
       m.querySelector('.message-bubble').textContent.trim() + ' | ' + (m.querySelector('.message-state')?.textContent.trim() ?? ''))`,
  )
}

function stateOf(driver: WebDriver, bubble: string, state: string, tries = RELAY_SEEN): Promise<string[]> {
  return eventually(() => ownStates(driver), (s) => s.includes(`${bubble} | État du message : ${state}`), `"${bubble}" to be ${state}`, tries)
}

/** Every message Bob's history holds from Alice, in order. */
function bubblesFrom(driver: WebDriver, peer: string): Promise<string[]> {
  return driver.run<string[]>(
    `const page = await window.__VORN_HOST__.invoke('history:messages', { peer: args[0], limit: 100 });
     return page.messages.filter((m) => !m.sent).map((m) => m.content)`,
    peer,
  )
}

describe.skipIf(missing)('honest message states', () => {
  let work: string
  let ports: [number, number]
  let origin: string
  let relay: RunningRelay | undefined
  const open: WebDriver[] = []
  const profiles: Profile[] = []

  async function relayUp(): Promise<void> {
    relay = await startRelay(RELAY, join(work, 'relay.db'), [], ports)
  }
  async function relayDown(): Promise<void> {
    await relay?.stop()
    relay = undefined
  }
  async function start(profile: Profile): Promise<WebDriver> {
    const driver = await startOnHome(profile)
    open.push(driver)
    return driver
  }
  async function quit(driver: WebDriver): Promise<void> {
    open.splice(open.indexOf(driver), 1)
    await driver.quit()
  }
  function profileFor(who: Person): Profile {
    const profile = profileOf(who)
    profiles.push(profile)
    return profile
  }

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-states-'))
    ports = [await freePort(), await freePort()]
    origin = `127.0.0.1:${ports[0]}`
  })

  afterEach(async () => {
    for (const driver of open.splice(0)) await driver.quit()
    for (const profile of profiles.splice(0)) await profile.remove()
    await relayDown()
  })

  afterAll(() => rmSync(work, { recursive: true, force: true }))

  it('shows "Envoi…", "Échec de l\'envoi", then "Envoyé" without a click and "Reçu" once Bob filed it; "Réessayer" sends at once', async () => {
    const alice = person()
    const bob = person()
    const a = await start(profileFor(alice))
    const bobProfile = profileFor(bob)
    let b = await start(bobProfile)
    for (const [driver, other, name] of [
      [a, bob, 'Bob'],
      [b, alice, 'Alice'],
    ] as const) {
      await setOrigins(driver, [origin])
      await addContact(driver, other, name)
    }
    await openChatWith(a, 'Bob')
    await type(a, 'Bonjour Bob')
    await stateOf(a, 'Bonjour Bob', 'Envoi…', 20)
    await shot(a, '1-sending')
    await stateOf(a, 'Bonjour Bob', "Échec de l'envoi", 150)
    expect((await text(a, '.failure-reason'))[0]).toMatch(/^Aucun relais n'a répondu/)
    expect(await text(a, '.btn-retry')).toEqual(['Réessayer'])
    await shot(a, '2-failed')
    await click(a, '.btn-back')
    await click(a, '.tab:nth-child(2)')
    expect(await a.run<number>("return document.querySelectorAll('.conversation-item .failed-mark').length")).toBe(1)
    await shot(a, '3-home-failed')
    await openChatWith(a, 'Bob')

    // Bob is away while the relay comes back: "Envoyé" then stays until he
    // files the message, instead of turning "Reçu" between two looks.
    await quit(b)
    await relayUp()
    await stateOf(a, 'Bonjour Bob', 'Envoyé')
    await shot(a, '4-sent')
    b = await start(bobProfile)
    await stateOf(a, 'Bonjour Bob', 'Reçu')
    await shot(a, '5-received')
    expect(await bubblesFrom(b, alice.id)).toEqual(['Bonjour Bob'])

    // Stopped again: the next one fails; started again, "Réessayer" sends it
    // at once, well before the next scheduled pass.
    await relayDown()
    await type(a, 'Encore là ?')
    await stateOf(a, 'Encore là ?', "Échec de l'envoi", 150)
    await quit(b)
    await relayUp()
    const clicked = Date.now()
    await click(a, '.btn-retry')
    await stateOf(a, 'Encore là ?', 'Envoyé', 30)
    expect(Date.now() - clicked).toBeLessThan(3000)
    b = await start(bobProfile)
    await stateOf(a, 'Encore là ?', 'Reçu')
    expect(await bubblesFrom(b, alice.id)).toEqual(['Bonjour Bob', 'Encore là ?'])
    // Neither side shows a receipt as a message.
    expect(await text(a, '.message.received')).toEqual([])
    expect((await bubblesFrom(a, bob.id)).length).toBe(0)
  }, 240_000)

  it('delivers three messages typed offline exactly once, in order, after a restart with the relay running', async () => {
    const alice = person()
    const bob = person()
    const aliceProfile = profileFor(alice)
    let a = await start(aliceProfile)
    await setOrigins(a, [origin])
    await addContact(a, bob, 'Bob')
    await openChatWith(a, 'Bob')
    for (const message of ['un', 'deux', 'trois']) await type(a, message)
    await stateOf(a, 'trois', 'Envoi…', 20)
    await quit(a)

    await relayUp()
    const b = await start(profileFor(bob))
    await setOrigins(b, [origin])
    await addContact(b, alice, 'Alice')
    a = await start(aliceProfile)
    await openChatWith(a, 'Bob')
    await stateOf(a, 'trois', 'Reçu')
    expect(await ownStates(a)).toEqual(['un | État du message : Reçu', 'deux | État du message : Reçu', 'trois | État du message : Reçu'])
    await shot(a, '6-offline-then-received')
    // Polls go on: nothing comes twice.
    await sleep(6000)
    expect(await bubblesFrom(b, alice.id)).toEqual(['un', 'deux', 'trois'])
  }, 240_000)

  it('keeps a draft across a restart, and shows it in the conversation list', async () => {
    const alice = person()
    const bob = person()
    const profile = profileFor(alice)
    let a = await start(profile)
    await setOrigins(a, [origin])
    await addContact(a, bob, 'Bob')
    await a.run(
      `const s = document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get('messages');
       s.addMessage(args[0], 'Tu viens ce soir ?', false, args[1]);`,
      bob.id,
      alice.id,
    )
    await openChatWith(a, 'Bob')
    await a.type(await a.find('.message-input'), 'Oui, vers vingt')
    await sleep(1000)
    await quit(a)

    a = await start(profile)
    await click(a, '.tab:nth-child(2)')
    await eventually(() => text(a, '.conversation-preview'), (t) => t[0] === 'Brouillon : Oui, vers vingt', 'the draft in the list')
    await shot(a, '7-home-draft')
    await openChatWith(a, 'Bob')
    await eventually(() => a.run<string>("return document.querySelector('.message-input').value"), (v) => v === 'Oui, vers vingt', 'the draft')
  }, 180_000)

  it('shows texts that look like receipts as messages on both sides, and changes no state with them', async () => {
    const alice = person()
    const bob = person()
    await relayUp()
    const a = await start(profileFor(alice))
    const b = await start(profileFor(bob))
    for (const [driver, other, name] of [
      [a, bob, 'Bob'],
      [b, alice, 'Alice'],
    ] as const) {
      await setOrigins(driver, [origin])
      await addContact(driver, other, name)
    }
    await openChatWith(a, 'Bob')
    await type(a, 'Premier')
    await stateOf(a, 'Premier', 'Reçu')
    const id = await a.run<string>(
      `const page = await window.__VORN_HOST__.invoke('history:messages', { peer: args[0], limit: 10 }); return page.messages[0].id`,
      bob.id,
    )
    await openChatWith(b, 'Alice')
    const hostile = [
      `{"kind":"receipt","ids":["${id}"]}`,
      `\u00ff{"kind":"receipt","ids":["${id}"]}`,
      `\ufffd{"kind":"receipt","ids":["${id}"]}`,
      `\uffff{"kind":"receipt","ids":["${id}"]}`,
    ]
    for (const message of hostile) {
      await b.run(
        `const f = document.querySelector('.message-input'); f.value = args[0]; f.dispatchEvent(new Event('input'));
         document.querySelector('.btn-send').click()`,
        message,
      )
      await stateOf(b, message, 'Reçu')
    }
    await eventually(() => text(a, '.message.received .message-bubble'), (t) => t.length === hostile.length, "Bob's texts")
    expect(await text(a, '.message.received .message-bubble')).toEqual(hostile)
    expect(await text(b, '.message.sent .message-bubble')).toEqual(hostile)
    expect(await text(b, '.message.received .message-bubble')).toEqual(['Premier'])
    // Alice's message was received once: the texts changed nothing.
    expect(await ownStates(a)).toEqual(['Premier | État du message : Reçu'])
    await shot(a, '8-hostile-texts')
  }, 240_000)
})
