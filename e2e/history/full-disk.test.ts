// The data disk fills up while envelopes arrive: the program cannot keep
// them, so it does not acknowledge them, and the relay hands them out again.
// Once there is room, every one is filed exactly once. The data folder is a
// small tmpfs of its own, so this needs root; skipped otherwise.

import { execFileSync } from 'node:child_process'
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, sleep } from '../lib/app'
import { STORE } from '../lib/page'
import { startRelay, type RunningRelay } from '../lib/relay'
import { addContact, envelopes, person, profileOf, pushAll, RELAY, setOrigins, startOnHome } from './window'

/** Whether this process may mount a small disk of its own (root, and a
 *  machine or container that allows it). */
function canMount(): boolean {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return false
  const probe = mkdtempSync(join(tmpdir(), 'vorn-e2e-mount-'))
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', probe], { stdio: 'ignore' })
    execFileSync('umount', [probe], { stdio: 'ignore' })
    return true
  } catch {
    return false
  } finally {
    rmSync(probe, { recursive: true, force: true })
  }
}

const root = canMount()
const missing = !existsSync(APP) || !existsSync(RELAY)
if (missing) console.warn('e2e/history/full-disk: skipped: vorn-test or vorn-relay not built; run make build')
if (!root) console.warn('e2e/history/full-disk: skipped: mounting a small data disk needs root and a machine that allows it')

/** Writes into `file` until the disk says it is full. */
function fill(file: string): void {
  const fd = openSync(file, 'w')
  const block = Buffer.alloc(4096, 1)
  try {
    for (;;) writeSync(fd, block)
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== 'ENOSPC') throw error
  } finally {
    closeSync(fd)
  }
}

describe.skipIf(missing || !root)('a full data disk', () => {
  let work: string
  let relay: RunningRelay
  let origin: string

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-full-'))
    relay = await startRelay(RELAY, join(work, 'relay.db'))
    origin = `127.0.0.1:${relay.ports[0]}`
  })

  afterAll(async () => {
    await relay?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  it('loses nothing: what could not be kept comes again, and is filed once when there is room', async () => {
    const alice = person()
    const bob = person()
    const profile = profileOf(bob)
    const folder = join(profile.data, 'org.vorn.messenger')
    const secrets = readFileSync(join(folder, 'vorn-secrets.json'))
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m,mode=0700', 'tmpfs', folder])
    const filler = join(folder, 'filler')
    const received = (d: Awaited<ReturnType<typeof startOnHome>>) =>
      d.run<string[]>(
        `const page = await window.__VORN_HOST__.invoke('history:messages', { peer: args[0], limit: 100 });
         return page.messages.map((m) => m.content)`,
        alice.id,
      )
    try {
      writeFileSync(join(folder, 'vorn-secrets.json'), secrets, { mode: 0o600 })
      let driver = await startOnHome(profile)
      await addContact(driver, alice, 'Alice')
      await setOrigins(driver, [origin])
      await eventually(() => driver.run<string>(`${STORE} return store('app').connectionStatus`), (s) => s === 'online', 'a held poll', 300)
      await pushAll(origin, await envelopes(alice, bob, ['un', 'deux']))
      await eventually(() => received(driver), (r) => r.length === 2, 'the first two filed', 300)

      fill(filler)
      const sent = ['trois', 'quatre', 'cinq', 'six', 'sept']
      await pushAll(origin, await envelopes(alice, bob, sent))
      await sleep(5000)
      const whileFull = await received(driver)
      rmSync(filler)
      await eventually(() => received(driver), (r) => r.length >= 7, 'every envelope filed', 300)
      await sleep(3000)
      expect(await received(driver)).toEqual(['un', 'deux', ...sent])
      // Whatever was filed while full came in order, and never again after.
      expect(['un', 'deux', ...sent].slice(0, whileFull.length)).toEqual(whileFull)

      await driver.quit()
      driver = await startOnHome(profile)
      await setOrigins(driver, [origin])
      await sleep(3000)
      expect(await received(driver)).toEqual(['un', 'deux', ...sent])
      await driver.quit()
      console.log(`full-disk: ${whileFull.length} of 7 filed while the disk was full`)
    } finally {
      await profile.remove().catch(() => undefined)
      try {
        execFileSync('umount', ['-l', folder])
      } catch {
        // already gone with the profile
      }
      rmSync(profile.dir, { recursive: true, force: true })
    }
  }, 240_000)
})
