// Long lists in the real window: Home with 500 contacts and conversations
// and a chat of 400 messages draw only the rows near the view, and any row is
// still reached by scrolling, as a person would: the last contact's chat
// opens from its own row, and the chat's first message comes in from the top.

import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import nacl from 'tweetnacl'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, openApp, Profile, ROOT } from '../lib/app'
import { bringRowIntoView } from '../lib/rows'
import type { WebDriver } from '../lib/webdriver'

const OUT = join(ROOT, 'e2e/out/views')
const IDENTIFIER = 'org.vorn.messenger'
const CONTACTS = 500
const MESSAGES = 400
const missing = !existsSync(APP)

const b64url = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url')

describe.skipIf(missing)('long lists', () => {
  const profile = new Profile()
  let driver: WebDriver
  const own = { identity: nacl.sign.keyPair(), encryption: nacl.box.keyPair() }

  const count = (css: string) => driver.run<number>('return document.querySelectorAll(args[0]).length', css)
  const home = () =>
    eventually(() => driver.run<boolean>("return document.querySelector('.identity-label') !== null"), Boolean, 'Home', 300)

  beforeAll(async () => {
    const folder = join(profile.data, IDENTIFIER)
    mkdirSync(folder, { recursive: true })
    writeFileSync(
      join(folder, 'vorn-secrets.json'),
      JSON.stringify({
        vorn_keys: JSON.stringify({
          encryptionPublicKey: b64url(own.encryption.publicKey),
          encryptionSecretKey: b64url(own.encryption.secretKey),
          identityPublicKey: b64url(own.identity.publicKey),
          identitySecretKey: b64url(own.identity.secretKey),
        }),
      }),
    )
    driver = await openApp(profile)
    await driver.setScriptTimeout(300_000)
    await home()
    // Contact i is "Contact i"; the first one has a chat of MESSAGES messages,
    // every other one a conversation of one.
    await driver.run(
      `const [own, contactsCount, messagesCount] = args;
       const key = (i) => 'K' + String(i).padStart(42, '0');
       const contacts = [], conversations = [], messages = {};
       for (let i = 0; i < contactsCount; i++) {
         contacts.push({ id: 'c' + i, identityPublicKey: key(i), encryptionPublicKey: key(i), name: 'Contact ' + i, addedAt: i });
         const count = i === 0 ? messagesCount : 1;
         messages[key(i)] = Array.from({ length: count }, (_, m) => ({ id: 'm' + i + '-' + m, content: 'Message ' + m + ' de ' + i,
           from: key(i), to: own, timestamp: 1000 + m, sent: false }));
         conversations.push({ peerPublicKey: key(i), lastMessage: 'Message ' + (count - 1) + ' de ' + i, lastMessageAt: 1000 + count, unread: 0 });
       }
       localStorage.setItem('vorn_contacts', JSON.stringify(contacts));
       // Asked once about update checks: already answered.
       localStorage.setItem('vorn.automatic-updates', 'false');
       await window.__VORN_HOST__.invoke('history:import', { conversations, messages });`,
      b64url(own.identity.publicKey),
      CONTACTS,
      MESSAGES,
    )
    await driver.navigate('vorn://localhost/')
    await home()
  })

  afterAll(async () => {
    await driver?.quit()
    await profile.remove()
  })

  it('draws a window of the contacts, and reaches the last one to write to it', async () => {
    const drawn = await count('.contact-item')
    expect(drawn).toBeGreaterThan(0)
    expect(drawn).toBeLessThan(100)
    const place = await bringRowIntoView(driver, '.contact-item', `Contact ${CONTACTS - 1}`)
    expect(place).toBeGreaterThan(0)
    mkdirSync(OUT, { recursive: true })
    writeFileSync(join(OUT, 'long-contacts.png'), await driver.screenshot())
    await driver.click(await driver.find(`.contact-item:nth-child(${place}) [aria-label="Écrire à ce contact"]`))
    await eventually(() => driver.run<string>("return document.querySelector('.chat-name')?.textContent ?? ''"), (name) => name === `Contact ${CONTACTS - 1}`, 'the chat')
    await driver.click(await driver.find('.btn-back'))
    await home()
  })

  it('draws a window of the conversations', async () => {
    await driver.click(await driver.find('.tab:nth-child(2)'))
    await eventually(() => count('.conversation-item'), (n) => n > 0, 'the conversations')
    expect(await count('.conversation-item')).toBeLessThan(100)
    expect(await bringRowIntoView(driver, '.conversation-item', `Contact ${CONTACTS - 2}`)).toBeGreaterThan(0)
    await driver.click(await driver.find('.tab:nth-child(1)'))
  })

  it('opens a long chat at its end and reaches its first message from the top', async () => {
    const row = await bringRowIntoView(driver, '.contact-item', 'Contact 0')
    await driver.click(await driver.find(`.contact-item:nth-child(${row}) [aria-label="Écrire à ce contact"]`))
    await eventually(() => count('.message'), (n) => n > 0, 'the chat')
    const atEnd = await eventually(
      () => driver.run<boolean>("const a = document.querySelector('.messages'); return a.scrollTop + a.clientHeight >= a.scrollHeight - 2"),
      Boolean,
      'the chat at its end',
    )
    expect(atEnd).toBe(true)
    // The rows drawn follow the scroll position a frame later, once the rows
    // near the end have been measured.
    const last = await eventually(
      () => driver.run<string | undefined>("return [...document.querySelectorAll('.message-bubble')].at(-1)?.textContent"),
      (text) => text === `Message ${MESSAGES - 1} de 0`,
      'the last message drawn',
    )
    expect(last).toBe(`Message ${MESSAGES - 1} de 0`)
    // Scrolled up a screen at a time, older pages come in until the first.
    const first = await driver.run<boolean>(
      `const area = document.querySelector('.messages');
       const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
       const started = performance.now();
       while (performance.now() - started < 240000) {
         if ([...document.querySelectorAll('.message-bubble')].some((b) => b.textContent === 'Message 0 de 0')) return true;
         area.scrollTop = Math.max(0, area.scrollTop - area.clientHeight);
         await frames();
       }
       return false;`,
    )
    expect(first).toBe(true)
    expect(await count('.message')).toBeLessThan(MESSAGES)
    writeFileSync(join(OUT, 'long-chat-top.png'), await driver.screenshot())
  })
})
