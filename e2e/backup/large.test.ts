// A backup of a few thousand messages, in the real window: the export and
// the import show their progress (the test program holds each at its first
// progress step for a while, VORN_TEST_HISTORY_STOP=backup:1:hold); a
// damaged file is refused with nothing changed; a program killed in the middle of an import
// (backup:1:kill) starts again with the history as it was; and what an
// import brought is still there after a restart. Screenshots land in
// e2e/out/backup.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, type Profile, ROOT } from '../lib/app'
import { alive, type WebDriver } from '../lib/webdriver'
import { conversations, markSeen, person, profileOf, startOnHome, text } from '../history/window'

const OUT = join(ROOT, 'e2e/out/backup')
const missing = !existsSync(APP)
const PEERS = 3
const PER_PEER = 1000
const TOTAL = PEERS * PER_PEER

async function shot(driver: WebDriver, name: string): Promise<void> {
  mkdirSync(OUT, { recursive: true })
  await driver.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))')
  writeFileSync(join(OUT, `${name}.png`), await driver.screenshot())
}

async function settingsButton(driver: WebDriver, label: string): Promise<void> {
  await eventually(() => text(driver, '.btn-action'), (t) => t.includes(label), `Settings' "${label}"`)
  await driver.run(
    "[...document.querySelectorAll('.btn-action')].find((b) => b.textContent.trim() === args[0]).click()",
    label,
  )
}

async function openSettings(driver: WebDriver): Promise<void> {
  await driver.click(await driver.find('.btn-settings'))
  await eventually(() => text(driver, '.btn-action'), (t) => t.includes('Exporter une sauvegarde'), 'Settings')
}

async function goHome(driver: WebDriver): Promise<void> {
  await driver.click(await driver.find('.btn-back'))
  await eventually(() => driver.run<boolean>("return document.querySelector('.identity-label') !== null"), Boolean, 'Home')
}

/** The history's own count of messages per conversation, as the host keeps it. */
const counts = (driver: WebDriver) =>
  driver.run<string[]>(`
    const host = window.__VORN_HOST__
    const list = await host.invoke('history:conversations', {})
    const out = []
    for (const c of list) {
      let n = 0
      let before = null
      for (;;) {
        const page = await host.invoke('history:messages', before === null ? { peer: c.peerPublicKey, limit: 500 } : { peer: c.peerPublicKey, limit: 500, before })
        n += page.messages.length
        if (page.older === null) break
        before = page.older
      }
      out.push(c.peerPublicKey.slice(0, 6) + ' ' + n)
    }
    return out.sort()`)

/** Fills the history through the host's import, as an older version's move does. */
function fill(driver: WebDriver): Promise<unknown> {
  return driver.run(
    `const [peers, perPeer] = args
     const conversations = []
     const messages = {}
     for (let p = 0; p < peers; p++) {
       const peer = ('peer' + p).padEnd(43, 'x')
       const list = []
       for (let i = 0; i < perPeer; i++) {
         const sent = i % 2 === 0
         list.push({ id: peer.slice(0, 5) + '-' + i, content: 'Message ' + i + ' de la conversation ' + p,
           from: sent ? 'me' : peer, to: sent ? peer : 'me', timestamp: 1700000000000 + p * perPeer + i, sent,
           ...(sent ? { state: 'received' } : {}) })
       }
       messages[peer] = list
       // Latest first, as the older versions kept them.
       conversations.unshift({ peerPublicKey: peer, lastMessage: list.at(-1).content, lastMessageAt: list.at(-1).timestamp, unread: 0 })
     }
     const done = await window.__VORN_HOST__.invoke('history:import', { conversations, messages })
     const store = (id) => document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get(id)
     await store('messages').reload()
     return done`,
    PEERS,
    PER_PEER,
  )
}

describe.skipIf(missing)('a large backup in the real window', () => {
  let work: string
  let folder: string
  const profiles: Profile[] = []
  let driver: WebDriver | undefined

  beforeAll(() => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-backup-large-'))
    folder = join(work, 'chosen')
    mkdirSync(folder)
  })

  afterAll(async () => {
    await driver?.quit().catch(() => undefined)
    for (const profile of profiles) await profile.remove()
    rmSync(work, { recursive: true, force: true })
  })

  async function start(profile: Profile, env: NodeJS.ProcessEnv = {}): Promise<WebDriver> {
    await driver?.quit().catch(() => undefined)
    driver = await startOnHome(profile, { VORN_TEST_FILE_CHOICE_DIR: folder, ...env })
    return driver
  }

  it('shows progress both ways, refuses a damaged file, survives a crash midway and a restart', async () => {
    const alice = person()
    const old = profileOf(alice)
    profiles.push(old)
    const exportMark = join(work, 'export-held')
    let window = await start(old, { VORN_TEST_HISTORY_STOP: 'backup:1:hold', VORN_TEST_HISTORY_MARK: exportMark, VORN_TEST_HISTORY_HOLD: '15' })
    expect(await fill(window)).toMatchObject({ messages: TOTAL })
    const before = await conversations(window)
    expect(before).toHaveLength(PEERS)
    const counted = await counts(window)
    expect(counted.map((c) => c.split(' ')[1])).toEqual(Array(PEERS).fill(String(PER_PEER)))

    // The export, held a moment at its first step.
    await openSettings(window)
    await settingsButton(window, 'Exporter une sauvegarde')
    await eventually(() => markSeen(exportMark), Boolean, 'the export to reach its first step', 300)
    await eventually(() => text(window, '.backup-progress-text'), (t) => t[0]?.includes('1 024 sur 3 000 messages') ?? false, 'the progress')
    await window.run("document.querySelector('.backup-progress').scrollIntoView({ block: 'center' })")
    await shot(window, 'export-progress')
    // Taken while it ran, not after.
    expect(await text(window, '.backup-progress-text')).toHaveLength(1)
    await eventually(() => text(window, '.backup-done'), (t) => t.length === 1, 'the export', 300)
    expect((await text(window, '.backup-done'))[0]).toMatch(/^Sauvegarde enregistrée \(3 000 messages\) : /)
    const [file] = readdirSync(folder)
    const good = join(folder, file!)

    // A copy with one byte changed in its middle, newer, is the one the
    // dialog picks: refused, and nothing changes.
    const bytes = readFileSync(good)
    bytes[Math.floor(bytes.length / 2)]! ^= 1
    const damaged = join(folder, 'abimee.vornbackup')
    writeFileSync(damaged, bytes)
    utimesSync(damaged, new Date(), new Date(Date.now() + 60_000))
    await settingsButton(window, 'Importer une sauvegarde')
    await eventually(() => text(window, '.backup-error'), (t) => t.length === 1, 'the refusal')
    expect(await text(window, '.backup-error')).toEqual(['Sauvegarde endommagée ou incomplète'])
    await window.run("document.querySelector('.backup-error').scrollIntoView({ block: 'center' })")
    await shot(window, 'import-refused-damaged')
    rmSync(damaged)
    await goHome(window)
    expect(await conversations(window)).toEqual(before)
    expect(await counts(window)).toEqual(counted)

    // A new computer, where the program is killed in the middle of the import.
    const fresh = profileOf(alice)
    profiles.push(fresh)
    const killMark = join(work, 'import-killed')
    window = await start(fresh, { VORN_TEST_HISTORY_STOP: 'backup:1:kill', VORN_TEST_HISTORY_MARK: killMark })
    const program = window.launched()
    await openSettings(window)
    await settingsButton(window, 'Importer une sauvegarde')
    await eventually(() => markSeen(killMark), Boolean, 'the import to reach its first step', 300)
    await eventually(() => program.some(alive), (running) => !running, 'the program to end')

    // Started again: nothing of the half-read file; then the import, held
    // once to show its progress.
    const importMark = join(work, 'import-held')
    window = await start(fresh, { VORN_TEST_HISTORY_STOP: 'backup:1:hold', VORN_TEST_HISTORY_MARK: importMark, VORN_TEST_HISTORY_HOLD: '15' })
    expect(await conversations(window)).toEqual([])
    expect(await counts(window)).toEqual([])
    await openSettings(window)
    await settingsButton(window, 'Importer une sauvegarde')
    await eventually(() => markSeen(importMark), Boolean, 'the import to reach its first step', 300)
    await eventually(() => text(window, '.backup-progress-text'), (t) => t[0]?.startsWith('Import de la sauvegarde') ?? false, 'the progress')
    await window.run("document.querySelector('.backup-progress').scrollIntoView({ block: 'center' })")
    await shot(window, 'import-progress')
    // Taken while it ran, not after.
    expect(await text(window, '.backup-progress-text')).toHaveLength(1)
    await eventually(() => text(window, '.backup-done'), (t) => t.length === 1, 'the import', 300)
    expect(await text(window, '.backup-done')).toEqual(['Sauvegarde importée : 3 000 messages ajoutés.'])
    await shot(window, 'import-done')
    await goHome(window)
    expect(await conversations(window)).toEqual(before)

    // And after a restart, all of it is still there.
    window = await start(fresh)
    expect(await conversations(window)).toEqual(before)
    expect(await counts(window)).toEqual(counted)
  }, 300_000)
})
