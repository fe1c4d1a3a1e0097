// Alice adds Bob and writes at once; Bob adds Alice only later. Her messages
// wait, sealed, in Bob's program (Home shows nothing of them), then appear in
// order, once, as soon as he adds her, and stay so across a restart.

import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually } from '../lib/app'
import { startRelay, type RunningRelay } from '../lib/relay'
import type { WebDriver } from '../lib/webdriver'
import { addContact, chatBubbles, conversations, envelopes, person, profileOf, pushAll, RELAY, setOrigins, startOnHome, waiting } from './window'

const missing = !existsSync(APP) || !existsSync(RELAY)

describe.skipIf(missing)('a sender who is not a contact yet', () => {
  let work: string
  let relay: RunningRelay

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-history-'))
    relay = await startRelay(RELAY, join(work, 'relay.db'))
  })

  afterAll(async () => {
    await relay?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  it('waits unseen until added, then appears in order, once, and stays across a restart', async () => {
    const origin = `127.0.0.1:${relay.ports[0]}`
    const alice = person()
    const carol = person()
    const bob = person()
    const profile = profileOf(bob)
    let driver: WebDriver | undefined
    try {
      driver = await startOnHome(profile)
      await addContact(driver, carol, 'Carol')
      await setOrigins(driver, [origin])
      await pushAll(origin, await envelopes(alice, bob, ['Salut Bob', 'Tu as vu mon message ?']))
      await pushAll(origin, await envelopes(carol, bob, ['Coucou']))
      // Carol's is filed; Alice's two wait, sealed, and show nowhere.
      await eventually(() => waiting(driver!), (w) => w.length === 2 && w.every((sender) => sender === alice.id), "Alice's envelopes kept")
      await eventually(() => conversations(driver!), (c) => c.length === 1, "Carol's conversation")
      expect(await conversations(driver)).toEqual(['Carol | Coucou | 1'])

      await addContact(driver, alice, 'Alice')
      await eventually(() => conversations(driver!), (c) => c.length === 2, "Alice's conversation")
      expect(await waiting(driver)).toEqual([])
      expect(await conversations(driver)).toEqual(['Alice | Tu as vu mon message ? | 2', 'Carol | Coucou | 1'])
      await pushAll(origin, await envelopes(alice, bob, ['Et de trois']))
      await eventually(() => conversations(driver!), (c) => c[0] === 'Alice | Et de trois | 3', 'the next message')
      expect(await chatBubbles(driver, 'Et de trois')).toEqual(['Salut Bob', 'Tu as vu mon message ?', 'Et de trois'])

      await driver.quit()
      driver = await startOnHome(profile)
      expect(await conversations(driver)).toEqual(['Alice | Et de trois | 0', 'Carol | Coucou | 1'])
      expect(await chatBubbles(driver, 'Et de trois')).toEqual(['Salut Bob', 'Tu as vu mon message ?', 'Et de trois'])
    } finally {
      await driver?.quit()
      await profile.remove()
    }
  }, 180_000)
})
