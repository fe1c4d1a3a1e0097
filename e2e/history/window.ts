// One receiver in the real window, signed in from a key record an earlier
// installation left, and senders that write to it straight through a real
// relay with the app's own envelope code, as another user's client would.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { join } from 'node:path'
import nacl from 'tweetnacl'
import { envelopeFromJSON, envelopeToJSON, initCrypto, sealEnvelope, signEnvelope, type EnvelopeJson } from '../../ui/crypto/index'
import { eventually, openApp, Profile, ROOT } from '../lib/app'
import type { WebDriver } from '../lib/webdriver'
import { declineUpdateChecks, STORE, text } from '../lib/page'

export const RELAY = join(ROOT, process.env.BUILD ?? 'build', 'bin/vorn-relay')

/** The page's own store `id`, as its views use it. */

const b64url = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url')

export interface Person {
  identity: nacl.SignKeyPair
  encryption: nacl.BoxKeyPair
  /** The identity key as the page writes it. */
  id: string
}

export function person(): Person {
  const identity = nacl.sign.keyPair()
  return { identity, encryption: nacl.box.keyPair(), id: b64url(identity.publicKey) }
}

/** A profile whose key record an earlier installation left: the app starts signed in. */
export function profileOf(who: Person): Profile {
  const profile = new Profile()
  const folder = join(profile.data, 'org.vorn.messenger')
  mkdirSync(folder, { recursive: true })
  writeFileSync(
    join(folder, 'vorn-secrets.json'),
    JSON.stringify({
      vorn_keys: JSON.stringify({
        encryptionPublicKey: b64url(who.encryption.publicKey),
        encryptionSecretKey: b64url(who.encryption.secretKey),
        identityPublicKey: who.id,
        identitySecretKey: b64url(who.identity.secretKey),
      }),
    }),
  )
  return profile
}

export { text }

/** Starts the app and waits for Home; answers "Non merci" to the update question if it is asked. */
export async function startOnHome(profile: Profile, env: NodeJS.ProcessEnv = {}): Promise<WebDriver> {
  const driver = await openApp(profile, { env })
  await eventually(() => driver.run<boolean>("return document.querySelector('.identity-label') !== null"), Boolean, 'Home', 300)
  // A profile that never answered the update question is asked once the
  // updater's own chunk has loaded, which on a busy machine takes a while;
  // left open, it would cover every later view.
  const unanswered = await driver.run<boolean>("return localStorage.getItem('vorn.automatic-updates') === null")
  if (unanswered) await declineUpdateChecks(driver, 300)
  return driver
}

export function setOrigins(driver: WebDriver, origins: string[]): Promise<void> {
  return driver.run(`${STORE} await store('app').setOrigins(args[0])`, origins)
}

export function addContact(driver: WebDriver, who: Person, name: string): Promise<void> {
  return driver.run(
    `${STORE} const c = store('contacts'); c.addContact(args[0], args[1], args[2]); await c.hostKnows()`,
    who.id,
    b64url(who.encryption.publicKey),
    name,
  )
}

/** The envelopes the program keeps, not filed yet, by sender. */
export function waiting(driver: WebDriver): Promise<string[]> {
  return driver.run<string[]>("return (await window.__VORN_HOST__.invoke('history:waiting', {})).map((p) => p.sender)")
}

/** Seals `texts` from `from` to `to`, in that order. */
export async function envelopes(from: Person, to: Person, texts: string[]): Promise<EnvelopeJson[]> {
  await initCrypto()
  return texts.map((t) =>
    sealEnvelope(t, from.identity.secretKey, from.encryption.secretKey, to.identity.publicKey, to.encryption.publicKey, from.identity.publicKey),
  )
}

/** `envelope` as if written at `timestamp`: the sender signs it again with that time. */
export function writtenAt(from: Person, envelope: EnvelopeJson, timestamp: number): EnvelopeJson {
  const again = envelopeFromJSON(envelope)
  again.timestamp = timestamp
  again.signature = signEnvelope(again, from.identity.secretKey)
  return envelopeToJSON(again)
}

/** One relay exchange: a push request, then the relay's answer until it closes. */
export function push(origin: string, envelope: EnvelopeJson): Promise<void> {
  const [host, port] = origin.split(':') as [string, string]
  return new Promise((resolve, reject) => {
    let answer = ''
    const socket = connect({ host, port: Number(port) }, () => socket.end(`${JSON.stringify({ type: 'pushEnvelope', data: envelope })}\n`))
    socket.setEncoding('utf8')
    socket.on('data', (chunk: string) => (answer += chunk))
    socket.on('error', reject)
    socket.on('close', () =>
      answer.includes('"envelopeReceptionConfirmation"') ? resolve() : reject(new Error(`relay refused a push: ${answer}`)),
    )
  })
}

/** Pushes in order, one after the other. */
export async function pushAll(origin: string, list: EnvelopeJson[]): Promise<void> {
  for (const envelope of list) await push(origin, envelope)
}

/** Home's Conversations tab: each conversation's name, preview and unread badge. */
export async function conversations(driver: WebDriver): Promise<string[]> {
  await driver.click(await driver.find('.tab:nth-child(2)'))
  return driver.run<string[]>(
    `return [...document.querySelectorAll('.conversation-item')].map((e) =>
       [e.querySelector('.conversation-name')?.textContent.trim(), e.querySelector('.conversation-preview')?.textContent.trim(),
        e.querySelector('.unread-badge')?.textContent.trim() ?? '0'].join(' | '))`,
  )
}

/** Opens the first conversation from Home and gives its bubbles, once they stop changing. */
export async function chatBubbles(driver: WebDriver, expectedLast: string): Promise<string[]> {
  await driver.click(await driver.find('.tab:nth-child(2)'))
  await driver.click(await driver.find('.conversation-item'))
  await eventually(() => text(driver, '.message-bubble'), (t) => t.at(-1) === expectedLast, `the chat to show ${expectedLast}`)
  await new Promise((resolve) => setTimeout(resolve, 300))
  const bubbles = await text(driver, '.message-bubble')
  await driver.click(await driver.find('.btn-back'))
  return bubbles
}

export function markSeen(path: string): boolean {
  return existsSync(path) && readFileSync(path, 'utf8').length > 0
}
