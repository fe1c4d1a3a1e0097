import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MemoryStorage } from '../state/testing'
import {
  AUTOMATIC_UPDATES_ITEM,
  CHECK_INTERVAL_MS,
  createDesktopUpdater,
  isCheckDue,
  isDesktopHost,
  LAST_CHECK_ITEM,
  type UpdateDescriptor,
} from './desktopUpdater'
import { progressLine, settingsStatusLine, updateDialogShown } from './dialogs'

const NOW = 1_750_000_000_000
const OFFER: UpdateDescriptor = { version: '0.2.0', body: 'Ligne 1\nLigne 2', date: '2026-01-01T00:00:00Z' }

/** A host whose answers the test settles by hand, so states in between show. */
class FakeUpdaterHost {
  checks = 0
  installs: UpdateDescriptor[] = []
  restarts = 0
  answer: UpdateDescriptor | null = null
  checkFailure: unknown
  installFailure: unknown
  restartFailure: unknown

  async check(): Promise<UpdateDescriptor | null> {
    this.checks++
    await Promise.resolve()
    if (this.checkFailure !== undefined) throw this.checkFailure
    return this.answer
  }
  async downloadAndInstall(update: UpdateDescriptor): Promise<void> {
    this.installs.push(update)
    await Promise.resolve()
    if (this.installFailure !== undefined) throw this.installFailure
  }
  async restart(): Promise<void> {
    this.restarts++
    await Promise.resolve()
    if (this.restartFailure !== undefined) throw this.restartFailure
  }
}

let host: FakeUpdaterHost
let storage: MemoryStorage
let now: number
let inHost: boolean
let userAgent: string

function make() {
  return createDesktopUpdater(host, {
    inHost: () => inHost,
    userAgent: () => userAgent,
    storage: () => storage,
    now: () => now,
  })
}

async function started(items: Record<string, string> = {}) {
  for (const [name, value] of Object.entries(items)) storage.setItem(name, value)
  storage.log.length = 0
  const updater = make()
  await updater.initialize()
  return updater
}

beforeEach(() => {
  host = new FakeUpdaterHost()
  storage = new MemoryStorage()
  now = NOW
  inHost = true
  userAgent = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => vi.restoreAllMocks())

describe('desktop test', () => {
  it.each([
    [true, 'Mozilla/5.0 (X11; Linux x86_64)', true],
    [false, 'Mozilla/5.0 (X11; Linux x86_64)', false],
    [true, 'Mozilla/5.0 (Linux; ANDROID 14)', false],
    [true, 'Mozilla/5.0 (iPhone; CPU OS 17)', false],
    [true, 'Mozilla/5.0 (ipad)', false],
    [true, 'Mozilla/5.0 (iPod touch)', false],
  ])('in host %s, agent %s → %s', (host_, agent, expected) => {
    expect(isDesktopHost(host_, agent)).toBe(expected)
  })

  it('outside a desktop host nothing is read, checked or shown', async () => {
    inHost = false
    const updater = await started({ [AUTOMATIC_UPDATES_ITEM]: 'true' })
    await updater.setAutomaticUpdates(true)
    await updater.checkForUpdate(true)
    expect(updater.state.isDesktop).toBe(false)
    expect(updater.state.automaticUpdatesEnabled).toBeNull()
    expect(host.checks).toBe(0)
    expect(storage.log).toEqual([])
  })
})

describe('the 24-hour rule', () => {
  it.each([
    ['missing', null, true],
    ['a day old', String(NOW - CHECK_INTERVAL_MS), true],
    ['a moment short of a day', String(NOW - CHECK_INTERVAL_MS + 1), false],
    ['just now', String(NOW), false],
    ['unreadable', 'hier', true],
    ['empty text (reads as 0)', '', true],
  ])('last check %s → due %s', (_, stored, due) => {
    expect(isCheckDue(stored, NOW)).toBe(due)
  })

  it('a start with the check on runs one only when due', async () => {
    await started({ [AUTOMATIC_UPDATES_ITEM]: 'true', [LAST_CHECK_ITEM]: String(NOW - 1000) })
    expect(host.checks).toBe(0)
    const updater = await started({ [AUTOMATIC_UPDATES_ITEM]: 'true', [LAST_CHECK_ITEM]: String(NOW - CHECK_INTERVAL_MS) })
    expect(host.checks).toBe(1)
    expect(updater.state.status).toBe('up-to-date')
    expect(storage.getItem(LAST_CHECK_ITEM)).toBe(String(NOW))
  })

  it.each(['false', 'TRUE', 'yes'])('a stored choice of %j counts as a refusal', async (text) => {
    const updater = await started({ [AUTOMATIC_UPDATES_ITEM]: text })
    expect(updater.state.automaticUpdatesEnabled).toBe(false)
    expect(host.checks).toBe(0)
  })
})

describe('consent', () => {
  it('no stored choice leaves the choice open and checks nothing', async () => {
    const updater = await started()
    expect(updater.state.automaticUpdatesEnabled).toBeNull()
    expect(host.checks).toBe(0)
  })

  it('"Non merci" stores "false" and checks nothing', async () => {
    const updater = await started()
    await updater.setAutomaticUpdates(false)
    expect(storage.getItem(AUTOMATIC_UPDATES_ITEM)).toBe('false')
    expect(updater.state.automaticUpdatesEnabled).toBe(false)
    expect(host.checks).toBe(0)
  })

  it('"Accepter" stores "true" and checks when due, and not otherwise', async () => {
    let updater = await started()
    await updater.setAutomaticUpdates(true)
    expect(storage.getItem(AUTOMATIC_UPDATES_ITEM)).toBe('true')
    expect(host.checks).toBe(1)

    storage = new MemoryStorage()
    updater = await started({ [LAST_CHECK_ITEM]: String(NOW - 60_000) })
    await updater.setAutomaticUpdates(true)
    expect(updater.state.automaticUpdatesEnabled).toBe(true)
    expect(host.checks).toBe(1)
  })

  it('a full storage does not stop the choice from taking effect', async () => {
    const updater = await started()
    storage.failWrites = new Error('QuotaExceededError')
    await updater.setAutomaticUpdates(true)
    expect(updater.state.automaticUpdatesEnabled).toBe(true)
    expect(host.checks).toBe(1)
  })
})

describe('checks', () => {
  it('a manual check ignores the choice and the interval and restarts the interval', async () => {
    const updater = await started({ [AUTOMATIC_UPDATES_ITEM]: 'false', [LAST_CHECK_ITEM]: String(NOW - 5) })
    now = NOW + 10
    await updater.checkForUpdate(true)
    expect(host.checks).toBe(1)
    expect(storage.getItem(LAST_CHECK_ITEM)).toBe(String(NOW + 10))
  })

  it('an offer sets the version and the notes; a later empty answer clears them', async () => {
    const updater = await started()
    host.answer = OFFER
    await updater.checkForUpdate(true)
    expect(updater.state).toMatchObject({ status: 'available', availableVersion: '0.2.0', releaseNotes: 'Ligne 1\nLigne 2' })
    expect(updater.state.pendingUpdate).toEqual(OFFER)

    host.answer = { version: '0.2.1' }
    await updater.checkForUpdate(true)
    expect(updater.state.releaseNotes).toBe('')

    host.answer = null
    await updater.checkForUpdate(true)
    expect(updater.state).toMatchObject({ status: 'up-to-date', availableVersion: '', releaseNotes: '', pendingUpdate: null })
    expect(updateDialogShown(updater.state)).toBe(false)
    expect(settingsStatusLine(updater.state)).toEqual({ kind: 'progress', text: 'Vorn est à jour.' })
  })

  it('a check is refused while one runs or a download runs, and the failed one counts as a check', async () => {
    const updater = await started()
    host.checkFailure = 'Le serveur de mises à jour a répondu 500'
    const first = updater.checkForUpdate(true)
    expect(updater.state.status).toBe('checking')
    expect(updater.isBusy.value).toBe(true)
    await updater.checkForUpdate(true)
    await first
    expect(host.checks).toBe(1)
    expect(updater.state).toMatchObject({ status: 'error', errorMessage: 'Le serveur de mises à jour a répondu 500' })
    expect(storage.getItem(LAST_CHECK_ITEM)).toBe(String(NOW))
    expect(settingsStatusLine(updater.state)).toEqual({
      kind: 'error',
      text: 'Impossible de vérifier les mises à jour : Le serveur de mises à jour a répondu 500',
    })
  })

  it('an Error from the host gives its message', async () => {
    const updater = await started()
    host.checkFailure = new Error('délai dépassé')
    await updater.checkForUpdate(true)
    expect(updater.state.errorMessage).toBe('délai dépassé')
  })
})

describe('installing', () => {
  async function offered() {
    const updater = await started()
    host.answer = OFFER
    await updater.checkForUpdate(true)
    return updater
  }

  it('installs the offered descriptor, then restarts, with the progress lines on the way', async () => {
    const updater = await offered()
    const install = updater.installUpdate()
    expect(updater.state.status).toBe('downloading')
    expect(progressLine(updater.state)).toEqual({ kind: 'progress', text: 'Téléchargement et installation en cours…' })
    await install
    expect(host.installs).toEqual([OFFER])
    expect(host.restarts).toBe(1)
    expect(updater.state.status).toBe('restarting')
    expect(progressLine(updater.state)).toEqual({ kind: 'progress', text: 'Redémarrage de Vorn…' })
  })

  it('a failed install shows the error, and "Réessayer" downloads afresh', async () => {
    const updater = await offered()
    host.installFailure = 'La signature du paquet ne correspond pas'
    await updater.installUpdate()
    expect(updater.state).toMatchObject({ status: 'error', errorMessage: 'La signature du paquet ne correspond pas' })
    expect(updateDialogShown(updater.state)).toBe(true)
    expect(progressLine(updater.state)).toEqual({ kind: 'error', text: 'La signature du paquet ne correspond pas' })
    expect(host.restarts).toBe(0)

    host.installFailure = undefined
    await updater.installUpdate()
    expect(host.installs).toHaveLength(2)
    expect(updater.state.status).toBe('restarting')
  })

  it('a failed restart is an error too', async () => {
    const updater = await offered()
    host.restartFailure = 'Failed to restart: Permission denied'
    await updater.installUpdate()
    expect(updater.state).toMatchObject({ status: 'error', errorMessage: 'Failed to restart: Permission denied' })
  })

  it('does nothing without an offer or outside "available" and "error"', async () => {
    const updater = await started()
    await updater.installUpdate()
    host.answer = null
    await updater.checkForUpdate(true)
    await updater.installUpdate()
    expect(host.installs).toEqual([])
  })

  it('"Plus tard" closes the dialog for now; the next check offers the same version again', async () => {
    const updater = await offered()
    updater.dismissAvailableUpdate()
    expect(updater.state.status).toBe('idle')
    expect(updater.state.availableVersion).toBe('0.2.0')
    expect(updateDialogShown(updater.state)).toBe(false)
    await updater.checkForUpdate(true)
    expect(updateDialogShown(updater.state)).toBe(true)
  })

  it('a failed manual check after an offer brings the dialog back with the error, and retrying installs the earlier offer', async () => {
    const updater = await offered()
    updater.dismissAvailableUpdate()
    host.checkFailure = 'Impossible de joindre le serveur de mises à jour'
    await updater.checkForUpdate(true)
    expect(updater.state).toMatchObject({ status: 'error', availableVersion: '0.2.0' })
    expect(updateDialogShown(updater.state)).toBe(true)
    await updater.installUpdate()
    expect(host.installs).toEqual([OFFER])
  })

  it('"Plus tard" does nothing while downloading', async () => {
    const updater = await offered()
    const install = updater.installUpdate()
    updater.dismissAvailableUpdate()
    expect(updater.state.status).toBe('downloading')
    await install
  })
})
