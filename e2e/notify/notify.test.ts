// Bob's window tells the desktop when Alice writes: one notification per
// conversation, replaced as more arrive, with or without her text; a click
// opens her chat; none while her chat is open in the focused window. The
// unread total shows in both titles and on the launcher, and goes back to
// nothing once read.

import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, sleep } from '../lib/app'
import { startRelay, type RunningRelay } from '../lib/relay'
import { screenshotsInto } from '../lib/page'
import type { WebDriver } from '../lib/webdriver'
import { addContact, envelopes, person, profileOf, pushAll, RELAY, setOrigins, startOnHome, text } from '../history/window'
import { NotificationService, windowTitles } from './desktop'

const missing = !existsSync(APP) || !existsSync(RELAY)

const shot = screenshotsInto('notify')

describe.skipIf(missing)('desktop notifications and the unread total', () => {
  let work: string
  let relay: RunningRelay
  let service: NotificationService

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-notify-'))
    relay = await startRelay(RELAY, join(work, 'relay.db'))
    service = await NotificationService.start(join(work, 'notifications.jsonl'))
  })

  afterAll(async () => {
    await service?.stop()
    await relay?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  it('notifies, replaces, hides the text on request, opens the chat on a click, and counts unread messages', async () => {
    const origin = `127.0.0.1:${relay.ports[0]}`
    const alice = person()
    const carol = person()
    const bob = person()
    const profile = profileOf(bob)
    let driver: WebDriver | undefined
    try {
      driver = await startOnHome(profile)
      const pids = () => new Set(profile.processes().keys())
      await addContact(driver, alice, 'Alice')
      await addContact(driver, carol, 'Carol')
      await setOrigins(driver, [origin])
      expect(await driver.run<string>('return document.title')).toBe('Vorn')
      await eventually(() => windowTitles(), (t) => t.includes('Vorn Messenger'), 'the window title')

      // Bob is on Home: Alice's message is announced with her name and text.
      await pushAll(origin, await envelopes(alice, bob, ['Salut Bob']))
      const first = await eventually(() => service.notices(pids()), (n) => n.length === 1, 'the first notification')
      expect(first[0]).toMatchObject({ summary: 'Alice', body: 'Salut Bob', replaces: 0 })
      expect(first[0]?.actions).toContain('default')
      await eventually(() => driver!.run<string>('return document.title'), (t) => t === 'Vorn (1)', 'the page title')
      await eventually(() => windowTitles(), (t) => t.includes('Vorn Messenger (1)'), 'the window title with the count')
      await eventually(() => service.launcherCounts(pids()), (c) => c.at(-1) === 1, 'the launcher count')

      // A second one replaces the first.
      await pushAll(origin, await envelopes(alice, bob, ['Tu es là ?']))
      const second = await eventually(() => service.notices(pids()), (n) => n.length === 2, 'the second notification')
      expect(second[1]).toMatchObject({ summary: 'Alice', body: 'Tu es là ?', replaces: first[0]?.id, id: first[0]?.id })
      await eventually(() => windowTitles(), (t) => t.includes('Vorn Messenger (2)'), 'the window title with two')
      await driver.click(await driver.find('.tab:nth-child(2)'))
      await eventually(() => text(driver!, '.unread-badge'), (t) => t[0] === '2', 'the unread badge')
      await shot(driver, 'home-two-unread')

      // Reading her conversation from Home takes the notification away.
      await driver.click(await driver.find('.tab:nth-child(2)'))
      await driver.click(await driver.find('.conversation-item'))
      await eventually(() => text(driver!, '.chat-name'), (t) => t[0] === 'Alice', "Alice's chat")
      await eventually(() => service.entries(), (e) => e.some((r) => r.call === 'Close' && r.id === first[0]?.id), 'the notification withdrawn')
      await eventually(() => windowTitles(), (t) => t.includes('Vorn Messenger') && !t.some((title) => title.startsWith('Vorn Messenger (')), 'the window title without count')
      await driver.click(await driver.find('.btn-back'))

      // Bob asks for no texts in Settings.
      await driver.click(await driver.find('.btn-settings'))
      // Settings loads on first use: its toggle is waited for.
      await eventually(() => text(driver!, '.notifications-text-toggle'), (t) => t.length === 1, 'the Settings view')
      await driver.click(await driver.find('.notifications-text-toggle'))
      expect(await text(driver, '.notifications-text-toggle')).toEqual(['Texte des messages : masqué'])
      await shot(driver, 'settings-notifications')
      await driver.click(await driver.find('.btn-back'))
      await pushAll(origin, await envelopes(alice, bob, ['Un secret']))
      const third = await eventually(() => service.notices(pids()), (n) => n.length === 3, 'the notification without text')
      expect(third[2]).toMatchObject({ summary: 'Nouveau message de Alice', body: '' })

      // A click on it opens Alice's chat and reads it: the counts go back to nothing.
      service.invoke(third[2]?.id ?? 0)
      await eventually(() => text(driver!, '.chat-name'), (t) => t[0] === 'Alice', "Alice's chat")
      await eventually(() => driver!.run<string>('return document.title'), (t) => t === 'Vorn', 'the page title without count')
      await eventually(() => windowTitles(), (t) => t.includes('Vorn Messenger') && !t.some((title) => title.startsWith('Vorn Messenger (')), 'the window title without count')
      await eventually(() => service.launcherCounts(pids()), (c) => c.at(-1) === 0, 'the launcher count back to 0')
      await shot(driver, 'chat-opened-from-notification')

      // Her chat open in the focused window: nothing is announced.
      expect(await driver.run<{ focused: boolean }>("return await window.__VORN_HOST__.invoke('desktop:state', {})")).toEqual({ focused: true })
      await pushAll(origin, await envelopes(alice, bob, ['Je vois que tu lis']))
      await eventually(() => text(driver!, '.message-bubble'), (t) => t.at(-1) === 'Je vois que tu lis', 'the message in the chat')
      await sleep(1500)
      expect(service.notices(pids())).toHaveLength(3)

      // In another chat, Alice's next message is announced again.
      await driver.click(await driver.find('.btn-back'))
      await pushAll(origin, await envelopes(carol, bob, ['Coucou']))
      const fourth = await eventually(() => service.notices(pids()), (n) => n.length === 4, "Carol's notification")
      expect(fourth[3]).toMatchObject({ summary: 'Nouveau message de Carol', body: '' })
    } finally {
      await driver?.quit()
      await profile.remove()
    }
  }, 240_000)
})
