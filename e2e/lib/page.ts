// Looking at and stepping through the views of one window, shared by the
// window tests: what a selector shows, clicks, screenshots, the steps every
// test takes (start, onboarding, the update question, a chat) and the page's
// stores for what has no view.

import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { expect } from 'vitest'
import { APP, eventually, Profile, ROOT } from './app'
import { WebDriver } from './webdriver'

/** A script prefix that gives `store(id)`: one of the page's Pinia stores. */
export const STORE = `const store = (id) => document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get(id);`

/** The trimmed texts of every element `css` matches, in document order. */
export const text = (driver: WebDriver, css: string) =>
  driver.run<string[]>('return [...document.querySelectorAll(args[0])].map((e) => e.textContent.trim())', css)

export async function click(driver: WebDriver, css: string): Promise<void> {
  await driver.click(await driver.find(css))
}

/** Waits until `css` matches an element whose text is `expected`. */
export function shows(driver: WebDriver, css: string, expected: string, tries = 150): Promise<string[]> {
  return eventually(() => text(driver, css), (texts) => texts.includes(expected), `${css} to show ${expected}`, tries)
}

export function gone(driver: WebDriver, css: string, tries = 150): Promise<boolean> {
  return eventually(() => driver.run<boolean>('return document.querySelector(args[0]) === null', css), Boolean, `${css} to go`, tries)
}

/** A screenshot taker into e2e/out/`folder` (or VORN_SHOTS when set). It
 *  waits past the 0.2 s transitions and two frames, so a picture is the page
 *  as it is now. */
export function screenshotsInto(folder: string): (driver: WebDriver, name: string) => Promise<void> {
  const out = process.env.VORN_SHOTS ?? join(ROOT, 'e2e/out', folder)
  return async (driver, name) => {
    mkdirSync(out, { recursive: true })
    await driver.run(
      'await new Promise((r) => setTimeout(r, 400)); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))',
    )
    writeFileSync(join(out, `${name}.png`), await driver.screenshot())
  }
}

/** Starts the app in `profile` (with extra arguments and environment) and waits for its views. */
export async function start(profile: Profile, args: string[] = [], env: NodeJS.ProcessEnv = {}): Promise<WebDriver> {
  const driver = await WebDriver.start({ binary: APP, args: ['--automation', ...args], env: { ...profile.env, ...env } })
  await eventually(
    () => driver.run<boolean>("return document.readyState === 'complete' && document.getElementById('app')?.__vue_app__ !== undefined"),
    Boolean,
    'the views to be mounted',
  )
  return driver
}

export async function useRelay(driver: WebDriver, origins: string[]): Promise<void> {
  await driver.run(`${STORE} store('app').setOrigins(args[0])`, origins)
}

/** The own keys, as the identity sheet would give them to a peer. */
export async function ownKeys(driver: WebDriver): Promise<{ identity: string; encryption: string }> {
  return driver.run(`${STORE} const k = store('app').keys; return { identity: k.identityPublicKey, encryption: k.encryptionPublicKey }`)
}

export async function contacts(driver: WebDriver): Promise<Array<{ identityPublicKey: string; encryptionPublicKey: string; name?: string }>> {
  return driver.run(`${STORE} return JSON.parse(JSON.stringify(store('contacts').contacts))`)
}

/** Creates an identity through Onboarding and waits for Home. */
export async function onboard(driver: WebDriver, online = true): Promise<void> {
  await eventually(() => text(driver, '.create'), (t) => t.length === 1, 'Onboarding')
  await click(driver, '.create')
  await click(driver, '.checkbox input')
  await click(driver, '.btn-confirm')
  if (online) await shows(driver, '.status', 'Réception active')
  else await eventually(() => text(driver, '.identity-label'), (t) => t.length === 1, 'Home')
  await declineUpdateChecks(driver)
}

/** A new identity is asked once whether to look for new versions; these
 *  tests answer "Non merci" when asked within `tries` × 100 ms. */
export async function declineUpdateChecks(driver: WebDriver, tries = 30): Promise<void> {
  const question = '[data-dialog="update-consent"]'
  const asked = await eventually(
    () => driver.run<boolean>('return document.querySelector(args[0]) !== null', question),
    Boolean,
    'the update question',
    tries,
  ).catch(() => false)
  if (!asked) return
  await click(driver, `${question} .update-button.secondary`)
  await gone(driver, question)
}

/** Sends `message` from the open chat and waits until the send is over; a
 *  long text is set at once rather than typed key by key. */
export async function send(driver: WebDriver, message: string): Promise<void> {
  const field = await driver.find('.message-input')
  if (message.length < 200) await driver.type(field, message)
  else
    await driver.run(`const f = document.querySelector('.message-input'); f.value = args[0]; f.dispatchEvent(new Event('input'))`, message)
  await click(driver, '.btn-send')
  await eventually(() => driver.run<boolean>("return document.querySelector('.send-spinner') === null"), Boolean, 'the send to end')
  expect(await text(driver, '.send-error')).toEqual([])
}

/** Opens the chat with the contact named `name` from Home's contact list. */
export async function openChatWith(driver: WebDriver, name: string): Promise<void> {
  const index = (await text(driver, '.contact-name')).indexOf(name)
  expect(index).toBeGreaterThanOrEqual(0)
  await click(driver, `.contact-item:nth-child(${index + 1}) .btn-icon:nth-child(2)`)
  await shows(driver, '.chat-name', name)
}
