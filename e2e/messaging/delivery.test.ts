// Receiving through the program's own waiting polls, in the real window with
// real relays: two profiles restored from one phrase each show every message;
// a second relay with a database of its own is read as well as the first; a
// relay that speaks only the first version of the exchange is polled every
// 5 seconds and still delivers.

import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, type Profile } from '../lib/app'
import { STORE, screenshotsInto } from '../lib/page'
import { startRelay, type RunningRelay } from '../lib/relay'
import { relayProxy, type RelayProxy } from '../lib/relayProxy'
import type { WebDriver } from '../lib/webdriver'
import { addContact, envelopes, person, profileOf, pushAll, RELAY, setOrigins, startOnHome, type Person } from '../history/window'

const missing = !existsSync(APP) || !existsSync(RELAY)
if (missing) console.warn('e2e/messaging/delivery: skipped: vorn-test or vorn-relay not built; run make build')

const shot = screenshotsInto('delivery')

/** Every message the window's history holds from `peer`, in order. */
function received(driver: WebDriver, peer: string): Promise<string[]> {
  return driver.run<string[]>(
    `const page = await window.__VORN_HOST__.invoke('history:messages', { peer: args[0], limit: 100 });
     return page.messages.filter((m) => !m.sent).map((m) => m.content)`,
    peer,
  )
}

function receives(driver: WebDriver, peer: string, expected: string[], what: string): Promise<string[]> {
  return eventually(() => received(driver, peer), (got) => got.length >= expected.length, what, 300)
}

/** Waits up to `tries` × 100 ms until the header says a relay holds our poll. */
function online(driver: WebDriver, tries = 300): Promise<string> {
  return eventually(() => driver.run<string>(`${STORE} return store('app').connectionStatus`), (s) => s === 'online', 'a held poll', tries)
}

describe.skipIf(missing)('receiving from every relay', () => {
  let work: string
  let first: RunningRelay
  let second: RunningRelay
  let one: string
  let two: string
  const open: WebDriver[] = []
  const profiles: Profile[] = []
  const proxies: RelayProxy[] = []

  async function window(who: Person, origins: string[], contact: Person, name: string): Promise<WebDriver> {
    const profile = profileOf(who)
    profiles.push(profile)
    const driver = await startOnHome(profile)
    open.push(driver)
    await addContact(driver, contact, name)
    await setOrigins(driver, origins)
    return driver
  }

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-delivery-'))
    first = await startRelay(RELAY, join(work, 'first.db'))
    second = await startRelay(RELAY, join(work, 'second.db'))
    one = `127.0.0.1:${first.ports[0]}`
    two = `127.0.0.1:${second.ports[0]}`
  })

  afterEach(async () => {
    for (const driver of open.splice(0)) await driver.quit()
    for (const profile of profiles.splice(0)) await profile.remove()
    for (const proxy of proxies.splice(0)) await proxy.close()
  })

  afterAll(async () => {
    await first?.stop()
    await second?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  it('shows every message on both computers of one identity, each with a device id of its own', async () => {
    const alice = person()
    const bob = person()
    const laptop = await window(alice, [one], bob, 'Bob')
    const desktop = await window(alice, [one], bob, 'Bob')
    // A relay knows a device once it polled: both hold a poll before Bob writes.
    await online(laptop)
    await online(desktop)
    const sent = ['un', 'deux', 'trois', 'quatre', 'cinq', 'six']
    await pushAll(one, await envelopes(bob, alice, sent))
    expect(await receives(laptop, bob.id, sent, 'the six on the laptop')).toEqual(sent)
    expect(await receives(desktop, bob.id, sent, 'the six on the desktop')).toEqual(sent)
    const devices = await Promise.all(
      [laptop, desktop].map((d) => d.run<string>("return window.__VORN_HOST__.invoke('delivery:device', {})")),
    )
    expect(devices[0]).toMatch(/^[A-Za-z0-9_-]{22}$/)
    expect(devices[1]).not.toBe(devices[0])
    // Settings shows it beside the keys.
    await laptop.click(await laptop.find('.btn-settings'))
    await eventually(
      () => laptop.run<string>("return document.querySelector('[data-testid=device-id]')?.textContent ?? ''"),
      (shown) => shown === devices[0],
      'the device id in Settings',
    )
    await shot(laptop, 'settings-device')
  }, 240_000)

  it('reads a second relay with a database of its own, where a contact pushed', async () => {
    const alice = person()
    const bob = person()
    const b = await window(bob, [one, two], alice, 'Alice')
    // Said as soon as a relay holds the poll, well before its wait ends.
    await online(b, 80)
    // The first relay never sees this one: Alice's client pushed to the second.
    await pushAll(two, await envelopes(alice, bob, ['par le second']))
    expect(await receives(b, alice.id, ['par le second'], 'the message from the second relay')).toEqual(['par le second'])
    await pushAll(one, await envelopes(alice, bob, ['par le premier']))
    expect(await receives(b, alice.id, ['par le second', 'par le premier'], 'the message from the first relay')).toEqual([
      'par le second',
      'par le premier',
    ])
  }, 240_000)

  it('polls a relay that speaks only the first version, and receives from it', async () => {
    const alice = person()
    const bob = person()
    const old = await relayProxy(first.ports[0]!, { version1Only: true })
    proxies.push(old)
    const b = await window(bob, [old.origin], alice, 'Alice')
    await pushAll(one, await envelopes(alice, bob, ['à l’ancienne']))
    expect(await receives(b, alice.id, ['à l’ancienne'], 'the message through the old relay')).toEqual(['à l’ancienne'])
    await online(b)
    expect(old.counts.get('pollEnvelopesV2')).toBe(1)
    expect(old.counts.get('pollEnvelopes')).toBeGreaterThanOrEqual(1)
  }, 240_000)
})
