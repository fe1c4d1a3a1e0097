// Alice writes to Bob while his computer is off; her message, signed hours
// ago, reaches his window through a real relay when he is back. The chat
// shows when she sent it, and when it arrived on hover (the desktop's own
// tooltip, under the real pointer) and to screen readers, also after a
// restart. Screenshots land in e2e/out/arrival.

import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { arrivalNote, timeOfDay } from '../../ui/kit/format'
import { APP, eventually, ROOT } from '../lib/app'
import { click, screenshotsInto, text } from '../lib/page'
import { startRelay, type RunningRelay } from '../lib/relay'
import type { WebDriver } from '../lib/webdriver'
import { addContact, envelopes, person, profileOf, pushAll, RELAY, setOrigins, startOnHome, writtenAt } from './window'

const OUT = process.env.VORN_SHOTS ?? join(ROOT, 'e2e/out/arrival')
const shot = screenshotsInto('arrival')
const HOUR = 60 * 60 * 1000
const missing = !existsSync(APP) || !existsSync(RELAY)

function desktopTools(): boolean {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' })
    execFileSync('import', ['-version'], { stdio: 'ignore' })
    return process.env.DISPLAY !== undefined
  } catch {
    return false
  }
}

/** Each message of the open chat: its text, the time shown, its hover text
 *  and what a screen reader reads of its arrival. */
function shown(driver: WebDriver): Promise<Array<[string, string, string | null, string]>> {
  return driver.run(
    `return [...document.querySelectorAll('.message')].map((m) => [
       m.querySelector('.message-bubble').textContent, m.querySelector('.message-time').textContent,
       m.getAttribute('title'), m.querySelector('.message-arrival')?.textContent ?? ''])`,
  )
}

async function openChat(driver: WebDriver, last: string): Promise<void> {
  await click(driver, '.tab:nth-child(2)')
  await eventually(() => text(driver, '.conversation-preview'), (t) => t[0] === last, `the conversation to show ${last}`)
  await click(driver, '.conversation-item')
  await eventually(() => text(driver, '.message-bubble'), (t) => t.at(-1) === last, `the chat to show ${last}`)
}

/** Puts the desktop's pointer over `css`, as a person's mouse would: the
 *  tooltip of a `title` is the desktop's own, which WebDriver's pointer does
 *  not reach. Then photographs the window, tooltip included. */
async function hoverAndPhotograph(driver: WebDriver, css: string, name: string): Promise<void> {
  const spot = await driver.run<{ x: number; y: number }>(
    `const r = document.querySelector(args[0]).getBoundingClientRect();
     return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }`,
    css,
  )
  const window = execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Vorn']).toString().trim().split('\n')[0]!
  execFileSync('xdotool', ['mousemove', '--window', window, String(spot.x - 10), String(spot.y)])
  execFileSync('xdotool', ['mousemove', '--window', window, String(spot.x), String(spot.y)])
  const geometry = Object.fromEntries(
    execFileSync('xdotool', ['getwindowgeometry', '--shell', window])
      .toString()
      .trim()
      .split('\n')
      .map((line) => line.split('=') as [string, string]),
  )
  // The desktop shows a tooltip after about half a second of stillness.
  await new Promise((resolve) => setTimeout(resolve, 1500))
  mkdirSync(OUT, { recursive: true })
  try {
    execFileSync('import', [
      '-window',
      'root',
      '-crop',
      `${geometry.WIDTH}x${geometry.HEIGHT}+${geometry.X}+${geometry.Y}`,
      join(OUT, `${name}.png`),
    ])
  } finally {
    // Away from the window: the next tests' windows open where this one was.
    const away = [String(Number(geometry.WIDTH) + 100), String(Number(geometry.HEIGHT) + 100)]
    execFileSync('xdotool', ['mousemove', '--window', window, ...away])
  }
}

describe.skipIf(missing)('a message that arrives long after it was sent', () => {
  let work: string
  let relay: RunningRelay

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-arrival-'))
    relay = await startRelay(RELAY, join(work, 'relay.db'))
  })

  afterAll(async () => {
    await relay?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  it('shows the time it was sent, and on hover the time it arrived, across a restart', async () => {
    const origin = `127.0.0.1:${relay.ports[0]}`
    const alice = person()
    const bob = person()
    const profile = profileOf(bob)
    let driver: WebDriver | undefined
    try {
      driver = await startOnHome(profile)
      await addContact(driver, alice, 'Alice')
      await setOrigins(driver, [origin])
      const written = Date.now() - 3 * HOUR
      const [late, prompt] = await envelopes(alice, bob, ['Écrit dans le train, sans réseau', 'Et celui-ci, tout de suite'])
      const pushed = Date.now()
      await pushAll(origin, [writtenAt(alice, late!, written), prompt!])
      await openChat(driver, 'Et celui-ci, tout de suite')

      // The arrival is the host's, as it filed the message.
      const stored = await driver.run<{ messages: Array<{ timestamp: number; receivedAt?: number }> }>(
        "return window.__VORN_HOST__.invoke('history:messages', { peer: args[0], limit: 10 })",
        alice.id,
      )
      const [first, second] = stored.messages
      expect(first!.timestamp).toBe(written)
      expect(first!.receivedAt).toBeGreaterThanOrEqual(pushed)
      expect(second!.receivedAt! - second!.timestamp).toBeLessThan(60_000)
      const note = arrivalNote(written, first!.receivedAt, Date.now())
      expect(note).toMatch(/^Reçu (à|le .+ à) \d\d:\d\d$/)
      const expected = [
        ['Écrit dans le train, sans réseau', timeOfDay(written), note, `(${note})`],
        ['Et celui-ci, tout de suite', timeOfDay(second!.timestamp), null, ''],
      ]
      expect(await shown(driver)).toEqual(expected)
      await shot(driver, 'chat-late-message')
      if (desktopTools()) await hoverAndPhotograph(driver, '.message.received .message-bubble', 'hover-arrival')

      // From the history again, after a restart.
      await driver.quit()
      driver = await startOnHome(profile)
      await openChat(driver, 'Et celui-ci, tout de suite')
      expect(await shown(driver)).toEqual(expected)
    } finally {
      await driver?.quit()
      await profile.remove()
    }
  }, 180_000)
})
