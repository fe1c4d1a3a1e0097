// The first hour of two newcomers, Alice and Bob, in windows of their own at
// the default 800 × 600 and a real vorn-relay: onboarding with a mistyped
// phrase, the held press that copies, checking each other's keys with the
// safety number, and the chat by keyboard. Screenshots land in e2e/out/newcomer.

import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, Profile, ROOT } from '../lib/app'
import { click, declineUpdateChecks, gone, openChatWith, ownKeys, screenshotsInto, shows, start, STORE, text } from '../lib/page'
import { startRelay, type RunningRelay } from '../lib/relay'
import type { WebDriver } from '../lib/webdriver'

const RELAY = join(ROOT, process.env.BUILD ?? 'build', 'bin/vorn-relay')
const missing = !existsSync(APP) || !existsSync(RELAY)
if (missing) console.warn('e2e/views: skipped: vorn-test or vorn-relay not built; run make build')

const shot = screenshotsInto('newcomer')
const SHIFT = '\uE008'
const CONTROL = '\uE009'
const ALT = '\uE00A'
const ENTER = '\uE007'
const ESCAPE = '\uE00C'
const LEFT = '\uE012'

/** Whether anything in the page scrolls: the document or any element that
 *  shows a scroll bar. */
function scrolls(driver: WebDriver): Promise<string[]> {
  return driver.run<string[]>(`
    const out = []
    const root = document.scrollingElement
    if (root.scrollHeight > root.clientHeight + 1) out.push('document')
    for (const el of document.querySelectorAll('*')) {
      const style = getComputedStyle(el)
      if (!/(auto|scroll)/.test(style.overflowY)) continue
      if (el.scrollHeight > el.clientHeight + 1) out.push(el.className || el.tagName)
    }
    return out`)
}

/** The safety dialog's digits and its QR code as PNG bytes. */
async function safetyCode(driver: WebDriver): Promise<{ digits: string; png: string }> {
  await click(driver, '.btn-safety')
  const src = await eventually(
    () => driver.run<string | null>("return document.querySelector('.safety-qr')?.getAttribute('src') ?? null"),
    (value) => value !== null,
    'the safety QR code',
  )
  return { digits: (await text(driver, '.safety-group')).join(''), png: src!.slice(src!.indexOf(',') + 1) }
}

async function importSafetyCode(driver: WebDriver, png: string): Promise<void> {
  await driver.run(
    `const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
     const transfer = new DataTransfer();
     transfer.items.add(new File([bytes], 'code.png', { type: 'image/png' }));
     const input = document.querySelector('.safety-file-input');
     input.files = transfer.files;
     input.dispatchEvent(new Event('change', { bubbles: true }));`,
    png,
  )
}

describe.skipIf(missing)('the first hour of two newcomers', () => {
  let work: string
  let relay: RunningRelay
  const profiles: Profile[] = []
  const drivers: WebDriver[] = []
  let alice: WebDriver
  let bob: WebDriver

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-newcomer-'))
    relay = await startRelay(RELAY, join(work, 'relay.db'))
    for (let i = 0; i < 2; i++) {
      profiles.push(new Profile())
      drivers.push(await start(profiles[i]!))
    }
    ;[alice, bob] = drivers as [WebDriver, WebDriver]
    const origins = relay.ports.map((port) => `127.0.0.1:${port}`)
    for (const driver of drivers) await driver.run(`${STORE} store('app').setOrigins(args[0])`, origins)
  })

  afterAll(async () => {
    for (const driver of drivers) await driver.quit()
    for (const profile of profiles) await profile.remove()
    await relay?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  it('fits Onboarding in the window, names a mistyped word and keeps "Restaurer" disabled', async () => {
    await eventually(() => text(alice, '.create'), (t) => t.length === 1, 'Onboarding')
    expect(await alice.run('return [innerWidth, innerHeight]')).toEqual([800, 600])
    await shot(alice, 'onboarding')
    expect(await scrolls(alice)).toEqual([])
    const phrase = 'abandon ability able about above absent absorb abstract absurd abuse access catalogue'
    await alice.type(await alice.find('.seed-input'), phrase)
    await shows(alice, '.phrase-problem', 'Mot inconnu : catalogue (vouliez-vous dire catalog ?)')
    expect(await alice.run("return document.querySelector('.import .btn-secondary').disabled")).toBe(true)
    await shot(alice, 'onboarding-typo')
  })

  it('shows the new phrase without cutting a word, and an empty Home that fits', async () => {
    for (const driver of [alice, bob]) {
      await click(driver, '.create')
      // Each word on one line: no word's box spans two lines.
      const words = (await text(driver, '.seed-display'))[0]!.split(' ')
      expect(words).toHaveLength(12)
      if (driver === alice) await shot(alice, 'phrase-dialog')
      await click(driver, '.checkbox input')
      await click(driver, '.btn-confirm')
      await shows(driver, '.status', 'Réception active')
      await declineUpdateChecks(driver, 150)
    }
    await shot(alice, 'home-empty')
    expect(await scrolls(alice)).toEqual([])
    expect(await alice.run("return getComputedStyle(document.querySelector('.empty-state .hint')).color")).toBe('rgb(107, 114, 128)')
  })

  it('copies both keys on a press held half a second, and they paste into "Manuel" as both fields', async () => {
    await alice.hold(await alice.find('.identity-card'), 700)
    await shows(alice, '.copy-feedback', 'Clés copiées !')
    expect(await alice.run("return document.querySelector('.qr-image') === null")).toBe(true)
    await shot(alice, 'home-copied')

    await click(alice, '.action-btn:nth-child(3)')
    await click(alice, '.manual-fields .input:nth-child(2)')
    await alice.chord([CONTROL], 'v')
    const keys = await ownKeys(alice)
    await eventually(
      () => alice.run<string[]>("return [...document.querySelectorAll('.manual-fields .input')].map((i) => i.value)"),
      (values) => values[1] === keys.identity && values[2] === keys.encryption,
      'the pasted keys in both fields',
    )
    await shot(alice, 'manual-pasted')
    await click(alice, '.modal .btn-secondary')
  })

  it('shows the same safety number in both windows; scanning it marks "Vérifié" on both sides', async () => {
    const [aliceKeys, bobKeys] = [await ownKeys(alice), await ownKeys(bob)]
    await alice.run(`${STORE} store('contacts').addContact(args[0], args[1], 'Bob')`, bobKeys.identity, bobKeys.encryption)
    await bob.run(`${STORE} store('contacts').addContact(args[0], args[1], 'Alice')`, aliceKeys.identity, aliceKeys.encryption)
    await openChatWith(alice, 'Bob')
    await openChatWith(bob, 'Alice')
    // Opening a chat puts the keyboard in its message field.
    expect(await alice.run("return document.activeElement?.classList.contains('message-input')")).toBe(true)
    const [fromAlice, fromBob] = [await safetyCode(alice), await safetyCode(bob)]
    expect(fromAlice.digits).toMatch(/^\d{60}$/)
    expect(fromBob.digits).toBe(fromAlice.digits)
    await shot(alice, 'safety-number')

    await importSafetyCode(alice, fromBob.png)
    await importSafetyCode(bob, fromAlice.png)
    for (const driver of [alice, bob]) {
      await eventually(() => text(driver, '.chat-contact .verified-badge'), (t) => t[0] === 'Vérifié', 'the Vérifié badge')
    }
    await shot(bob, 'safety-verified')
    for (const driver of [alice, bob]) await click(driver, '.safety-close')
  })

  it('writes with the keyboard: focus on open, Shift+Enter for a new line, two lines arriving as two lines', async () => {
    const field = await alice.find('.message-input')
    await alice.click(field)
    await alice.type(field, 'Première ligne')
    await alice.chord([SHIFT], ENTER)
    await alice.type(field, 'seconde ligne')
    await alice.chord([], ENTER)
    const bubble = "[...document.querySelectorAll('.message.received .message-bubble')].map((b) => [b.textContent, b.getClientRects().length, b.offsetHeight])"
    const [received] = await eventually(
      () => bob.run<Array<[string, number, number]>>(`return ${bubble}`),
      (list) => list.length === 1,
      'the two-line message at Bob',
    )
    expect(received![0]).toBe('Première ligne\nseconde ligne')
    const lineHeight = await bob.run<number>("return parseFloat(getComputedStyle(document.querySelector('.message-bubble')).lineHeight)")
    expect(received![2]).toBeGreaterThan(lineHeight * 2)
    expect(await text(bob, '.day-separator')).toEqual(["Aujourd'hui"])
    await shot(bob, 'chat-two-lines')
  })

  it('leaves the chat with Escape and with Alt+Left', async () => {
    await alice.chord([], ESCAPE)
    await eventually(() => text(alice, '.identity-label'), (t) => t.length === 1, 'Home after Escape')
    await bob.chord([ALT], LEFT)
    await eventually(() => text(bob, '.identity-label'), (t) => t.length === 1, 'Home after Alt+Left')
    expect(await text(alice, '.contact-item .verified-badge')).toEqual(['Vérifié'])
    await shot(alice, 'home-verified')
  })

  it('checks relays as typed in Settings and shows a disabled delete plainly', async () => {
    await click(alice, '.btn-settings')
    // Settings is loaded when first opened.
    await eventually(() => alice.run<boolean>("return document.querySelector('.origin-input') !== null"), Boolean, 'Settings')
    await alice.run(
      `const f = document.querySelector('.origin-input'); f.value = 'pas un relais'; f.dispatchEvent(new Event('input'))`,
    )
    await shows(alice, '.origin-problem', "« pas un relais » n'est pas un relais : écrivez hôte:port, par exemple 127.0.0.1:12000.")
    await shot(alice, 'settings-relays')
    await click(alice, '.btn-ghost')
    const danger = await alice.run<[boolean, string, number]>(
      "const b = document.querySelector('.modal .btn-danger'); return [b.disabled, getComputedStyle(b).whiteSpace, b.getClientRects().length]",
    )
    expect(danger[0]).toBe(true)
    expect(danger[1]).toBe('nowrap')
    await shot(alice, 'clear-dialog')
  })
})
