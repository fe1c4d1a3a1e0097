// The program, or its page's process, ends at a chosen point between a
// relay's answer and the filing of what it brought; at the next start every
// envelope is filed exactly once, in order. The test program stops where
// VORN_TEST_HISTORY_STOP says and leaves a mark file when it gets there.

import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, type Profile } from '../lib/app'
import { startRelay, type RunningRelay } from '../lib/relay'
import { alive, type WebDriver } from '../lib/webdriver'
import {
  addContact,
  chatBubbles,
  conversations,
  envelopes,
  markSeen,
  person,
  profileOf,
  pushAll,
  RELAY,
  setOrigins,
  startOnHome,
  waiting,
} from './window'

const missing = !existsSync(APP) || !existsSync(RELAY)
if (missing) console.warn('e2e/history: skipped: vorn-test or vorn-relay not built; run make build')

/** The page's processes of a profile: WebKit names them so (cut to 15 characters). */
function webProcesses(profile: Profile): number[] {
  return [...profile.processes().keys()].filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'WebKitWebProces'
    } catch {
      return false
    }
  })
}

describe.skipIf(missing)('a crash between the relay answering and the filing', () => {
  let work: string
  let relay: RunningRelay
  let origin: string

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-history-'))
    relay = await startRelay(RELAY, join(work, 'relay.db'))
    origin = `127.0.0.1:${relay.ports[0]}`
  })

  afterAll(async () => {
    await relay?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  it.each([
    ['the program, once a relay answered and before the history keeps it', 'answered:2:kill'],
    ['the program, once the answer is kept and before the relay hears of it', 'kept:2:kill'],
    ['the program, inside the filing transaction', 'filing:2:kill'],
    ['the program, once filed and before the page hears of it', 'filed:2:kill'],
    ["the page's process, while the program holds the relay's answer", 'kept:2:hold'],
    ["the page's process, while the program files", 'filing:2:hold'],
  ])('%s: the next start files each envelope once, in order', async (_where, stop) => {
    const alice = person()
    const bob = person()
    const profile = profileOf(bob)
    const mark = join(profile.dir, 'stopped')
    let driver: WebDriver | undefined
    try {
      driver = await startOnHome(profile, { VORN_TEST_HISTORY_STOP: stop, VORN_TEST_HISTORY_MARK: mark })
      await addContact(driver, alice, 'Alice')
      // Each batch is on the relay before the window polls for it, so each
      // comes in one answer: the first passes, the second meets the stop.
      await pushAll(origin, await envelopes(alice, bob, ['un', 'deux']))
      await setOrigins(driver, [origin])
      await eventually(() => conversations(driver!), (c) => c[0] === 'Alice | deux | 2', 'the first batch filed')
      await setOrigins(driver, [])
      await pushAll(origin, await envelopes(alice, bob, ['trois', 'quatre']))
      const program = driver.launched()
      // A stop that kills may end the program before this very call returns.
      await setOrigins(driver, [origin]).catch((error: unknown) => {
        if (!stop.endsWith(':kill')) throw error
      })
      await eventually(() => markSeen(mark), Boolean, `the stop at ${stop}`, 300)

      if (stop.endsWith(':hold')) {
        const pages = webProcesses(profile)
        expect(pages.length).toBeGreaterThan(0)
        for (const pid of pages) process.kill(pid, 'SIGKILL')
        // The program carries on alone, past the stop, and is then closed.
        await new Promise((resolve) => setTimeout(resolve, 6000))
        expect(program.some(alive)).toBe(true)
      } else {
        await eventually(() => program.some(alive), (running) => !running, 'the program to end at the stop')
      }
      await driver.quit()

      driver = await startOnHome(profile)
      await setOrigins(driver, [origin])
      await eventually(() => waiting(driver!), (w) => w.length === 0, 'nothing left waiting')
      await eventually(() => conversations(driver!), (c) => c.length === 1 && c[0] === 'Alice | quatre | 4', 'every envelope filed')
      expect(await chatBubbles(driver, 'quatre')).toEqual(['un', 'deux', 'trois', 'quatre'])
    } finally {
      await driver?.quit()
      await profile.remove()
    }
  }, 180_000)
})

