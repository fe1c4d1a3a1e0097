// Steps through the views of one window, shared by the contact tests.

import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { expect } from 'vitest'
import { APP, eventually, Profile, ROOT } from '../lib/app'
import { WebDriver } from '../lib/webdriver'

export const SHOTS = process.env.VORN_SHOTS ?? join(ROOT, 'e2e/out/contacts')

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

export async function shot(driver: WebDriver, name: string): Promise<void> {
  mkdirSync(SHOTS, { recursive: true })
  await driver.run(
    'await new Promise((r) => setTimeout(r, 400)); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))',
  )
  writeFileSync(join(SHOTS, `${name}.png`), await driver.screenshot())
}

/** Starts the app in `profile` (with extra arguments) and waits for its views. */
export async function start(profile: Profile, args: string[] = []): Promise<WebDriver> {
  const driver = await WebDriver.start({ binary: APP, args: ['--automation', ...args], env: profile.env })
  await eventually(
    () => driver.run<boolean>("return document.readyState === 'complete' && document.getElementById('app')?.__vue_app__ !== undefined"),
    Boolean,
    'the views to be mounted',
  )
  return driver
}

const STORE = `const store = (id) => document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get(id);`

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

/** A new identity is asked once about update checks; these tests say no. */
export async function declineUpdateChecks(driver: WebDriver): Promise<void> {
  const asked = await eventually(
    () => driver.run<boolean>('return document.querySelector(\'[data-dialog="update-consent"]\') !== null'),
    Boolean,
    'the update question',
    30,
  ).catch(() => false)
  if (!asked) return
  await click(driver, '[data-dialog="update-consent"] .update-button.secondary')
  await gone(driver, '[data-dialog="update-consent"]')
}

/** Chooses a picture in the file input that "Importer" opens, as the
 *  system's file chooser would hand it over. */
export async function chooseImage(driver: WebDriver, png: Buffer, name = 'code.png'): Promise<void> {
  await driver.run(
    `const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
     const transfer = new DataTransfer();
     transfer.items.add(new File([bytes], args[1], { type: 'image/png' }));
     const input = document.querySelector('.qr-file-input');
     input.files = transfer.files;
     input.dispatchEvent(new Event('change', { bubbles: true }));`,
    png.toString('base64'),
    name,
  )
}

/** The picture the identity sheet shows, as PNG bytes. */
export async function sheetImage(driver: WebDriver): Promise<Buffer> {
  const src = await eventually(
    () => driver.run<string | null>("return document.querySelector('.qr-image')?.getAttribute('src') ?? null"),
    (value) => value !== null,
    'the QR image',
  )
  expect(src!.startsWith('data:image/png;base64,')).toBe(true)
  return Buffer.from(src!.slice(src!.indexOf(',') + 1), 'base64')
}

/** Sends `message` from the open chat and waits until the send is over. */
export async function send(driver: WebDriver, message: string): Promise<void> {
  await driver.type(await driver.find('.message-input'), message)
  await click(driver, '.btn-send')
  await eventually(() => driver.run<boolean>("return document.querySelector('.send-spinner') === null"), Boolean, 'the send to end')
  expect(await text(driver, '.send-error')).toEqual([])
}

export async function openChatWith(driver: WebDriver, name: string): Promise<void> {
  const index = (await text(driver, '.contact-name')).indexOf(name)
  expect(index).toBeGreaterThanOrEqual(0)
  await click(driver, `.contact-item:nth-child(${index + 1}) .btn-icon:nth-child(2)`)
  await shows(driver, '.chat-name', name)
}
