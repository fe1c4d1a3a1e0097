// Search in the real window: one message among 10,000 is found whatever its
// case and accents, and opens its chat at it; a query that matches nothing
// says so.

import { existsSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { APP, eventually } from '../lib/app'
import { screenshotsInto, STORE } from '../lib/page'
import type { WebDriver } from '../lib/webdriver'
import { addContact, person, profileOf, startOnHome, text } from '../history/window'


const shot = screenshotsInto('notify')

async function search(driver: WebDriver, query: string): Promise<void> {
  await driver.run(
    `const field = document.querySelector('.home-search .search-input');
     field.focus(); field.value = args[0]; field.dispatchEvent(new Event('input'))`,
    query,
  )
}

describe.skipIf(!existsSync(APP))('search in the window', () => {
  it('finds one message among 10,000 and opens the chat at it', async () => {
    const alice = person()
    const bob = person()
    const profile = profileOf(bob)
    let driver: WebDriver | undefined
    try {
      driver = await startOnHome(profile)
      await addContact(driver, alice, 'Alice')
      const total = 10_000
      const messages = Array.from({ length: total }, (_, i) => ({
        id: `m${i}`,
        content: i === 4321 ? "Rendez-vous devant l'École à midi" : `Message ordinaire numéro ${i}`,
        from: i % 2 === 0 ? alice.id : bob.id,
        to: i % 2 === 0 ? bob.id : alice.id,
        timestamp: 1_760_000_000_000 + i * 60_000,
        sent: i % 2 !== 0,
      }))
      const last = messages[total - 1]!
      await driver.run(
        `${STORE} await window.__VORN_HOST__.invoke('history:import', {
           conversations: [{ peerPublicKey: args[0], lastMessage: args[1].content, lastMessageAt: args[1].timestamp, unread: 0 }],
           messages: { [args[0]]: args[2] } });
         await store('messages').loadFromStorage()`,
        alice.id,
        last,
        messages,
      )

      await driver.run('document.dispatchEvent(new KeyboardEvent("keydown", { key: "f", ctrlKey: true, bubbles: true }))')
      expect(await driver.run<boolean>("return document.activeElement === document.querySelector('.home-search .search-input')")).toBe(true)
      await search(driver, 'ECOLE midi')
      await eventually(() => text(driver!, '.search-result .result-snippet'), (t) => t.length === 1, 'one result')
      expect(await text(driver, '.search-result mark')).toEqual(['École', 'midi'])
      expect(await text(driver, '.search-result .result-contact')).toEqual(['Alice'])
      await shot(driver, 'home-search-result')

      await driver.click(await driver.find('.search-result'))
      await eventually(() => text(driver!, '.message.highlighted .message-bubble'), (t) => t[0] === "Rendez-vous devant l'École à midi", 'the found message')
      const bubbles = await text(driver, '.message-bubble')
      expect(bubbles).toContain('Message ordinaire numéro 4320')
      expect(bubbles).toContain('Message ordinaire numéro 4322')
      const inView = await driver.run<boolean>(
        `const box = document.querySelector('.message.highlighted').getBoundingClientRect();
         const area = document.querySelector('.messages').getBoundingClientRect();
         return box.top >= area.top && box.bottom <= area.bottom`,
      )
      expect(inView).toBe(true)
      await shot(driver, 'chat-at-found-message')

      await driver.click(await driver.find('.btn-back'))
      await search(driver, 'introuvable')
      await eventually(() => text(driver!, '.search-empty'), (t) => t[0] === 'Aucun résultat', 'no result')
      await shot(driver, 'home-search-nothing')
    } finally {
      await driver?.quit()
      await profile.remove()
    }
  }, 180_000)
})
