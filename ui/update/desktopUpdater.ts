// The desktop updater: consent, checks, download, installation, relaunch.
// One controller per run; the root's dialogs and the settings section read
// the same reactive state.

import { defineStore } from 'pinia'
import { computed, reactive, readonly, type ComputedRef, type DeepReadonly } from 'vue'
import { invoke, isInHost } from '../host'
import { errorText } from '../failure'
import { isMobileUserAgent } from '../kit/platform'
import { storedText, storeText } from '../state/persist'
import { AUTOMATIC_UPDATES_ITEM, LAST_CHECK_ITEM } from './items'

export { AUTOMATIC_UPDATES_ITEM, LAST_CHECK_ITEM }
export const CHECK_INTERVAL_MS = 86_400_000

export type UpdateStatus = 'idle' | 'checking' | 'up-to-date' | 'available' | 'downloading' | 'restarting' | 'error'

/** What the host's updater answers for a newer version. The page reads
 *  `version` and `body` and hands the rest back untouched. */
export interface UpdateDescriptor {
  version: string
  body?: string | null
  [member: string]: unknown
}

/** The three host facilities the controller uses. */
export interface UpdaterHost {
  check(): Promise<UpdateDescriptor | null>
  downloadAndInstall(update: UpdateDescriptor): Promise<void>
  restart(): Promise<void>
}

/** What the controller reads from its surroundings. */
export interface UpdaterEnv {
  inHost(): boolean
  userAgent(): string
  storage(): Storage | undefined
  now(): number
}

export interface UpdaterState {
  automaticUpdatesEnabled: boolean | null
  isDesktop: boolean
  status: UpdateStatus
  errorMessage: string
  availableVersion: string
  releaseNotes: string
  pendingUpdate: UpdateDescriptor | null
}

export interface DesktopUpdater {
  readonly state: DeepReadonly<UpdaterState>
  readonly isBusy: ComputedRef<boolean>
  initialize(): Promise<void>
  setAutomaticUpdates(enabled: boolean): Promise<void>
  checkForUpdate(manual?: boolean): Promise<void>
  installUpdate(): Promise<void>
  dismissAvailableUpdate(): void
}

/** True inside the host, on a system whose user agent names no phone or tablet. */
export function isDesktopHost(inHost: boolean, userAgent: string): boolean {
  return inHost && !isMobileUserAgent(userAgent)
}

/** A check is due when the stored time is unreadable or at least a day old. */
export function isCheckDue(stored: string | null, now: number): boolean {
  const last = stored === null ? 0 : Number(stored)
  return !Number.isFinite(last) || now - last >= CHECK_INTERVAL_MS
}

export function createDesktopUpdater(host: UpdaterHost, env: UpdaterEnv): DesktopUpdater {
  const state = reactive<UpdaterState>({
    automaticUpdatesEnabled: null,
    isDesktop: false,
    status: 'idle',
    errorMessage: '',
    availableVersion: '',
    releaseNotes: '',
    pendingUpdate: null,
  })
  const isBusy = computed(() => ['checking', 'downloading', 'restarting'].includes(state.status))

  async function checkForUpdate(manual = false): Promise<void> {
    if (!state.isDesktop || state.status === 'checking' || state.status === 'downloading') return
    const storage = env.storage()
    if (!manual && (state.automaticUpdatesEnabled !== true || !isCheckDue(storedText(storage, LAST_CHECK_ITEM), env.now())))
      return
    state.status = 'checking'
    state.errorMessage = ''
    // Written before the check, so a failed check counts as one.
    storeText(storage, LAST_CHECK_ITEM, String(env.now()))
    try {
      const update = await host.check()
      state.pendingUpdate = update
      if (update === null) {
        state.availableVersion = ''
        state.releaseNotes = ''
        state.status = 'up-to-date'
      } else {
        state.availableVersion = update.version
        state.releaseNotes = typeof update.body === 'string' ? update.body : ''
        state.status = 'available'
      }
    } catch (error) {
      state.errorMessage = errorText(error)
      state.status = 'error'
    }
  }

  async function installUpdate(): Promise<void> {
    const update = state.pendingUpdate
    if (update === null || (state.status !== 'available' && state.status !== 'error')) return
    state.status = 'downloading'
    state.errorMessage = ''
    try {
      await host.downloadAndInstall(update)
      state.status = 'restarting'
      await host.restart()
    } catch (error) {
      state.errorMessage = errorText(error)
      state.status = 'error'
    }
  }

  async function setAutomaticUpdates(enabled: boolean): Promise<void> {
    if (!state.isDesktop) return
    state.automaticUpdatesEnabled = enabled
    storeText(env.storage(), AUTOMATIC_UPDATES_ITEM, enabled ? 'true' : 'false')
    if (enabled) await checkForUpdate(false)
  }

  function dismissAvailableUpdate(): void {
    if (state.status === 'available' || state.status === 'error') state.status = 'idle'
  }

  async function initialize(): Promise<void> {
    state.isDesktop = isDesktopHost(env.inHost(), env.userAgent())
    if (!state.isDesktop) return
    const stored = storedText(env.storage(), AUTOMATIC_UPDATES_ITEM)
    state.automaticUpdatesEnabled = stored === null ? null : stored === 'true'
    if (state.automaticUpdatesEnabled === true) await checkForUpdate(false)
  }

  return {
    state: readonly(state),
    isBusy,
    initialize,
    setAutomaticUpdates,
    checkForUpdate,
    installUpdate,
    dismissAvailableUpdate,
  }
}

/** The host's updater and process facilities, through the bridge. */
export const hostUpdater: UpdaterHost = {
  check: () => invoke<UpdateDescriptor | null>('updater:check'),
  downloadAndInstall: async (update) => {
    await invoke('updater:download_and_install', { update })
  },
  restart: async () => {
    await invoke('process:restart')
  },
}

const pageEnv: UpdaterEnv = {
  inHost: isInHost,
  userAgent: () => (typeof navigator === 'undefined' ? '' : navigator.userAgent),
  storage: () => (typeof localStorage === 'undefined' ? undefined : localStorage),
  now: () => Date.now(),
}

/** The updater of this run, as a store: each Pinia (each run of the page,
 *  each test) has its own. Its `state` is the controller's reactive record,
 *  `isBusy` a getter, and the controller's methods its actions. */
export const useDesktopUpdater = defineStore('desktopUpdater', () => {
  const { state, isBusy, initialize, setAutomaticUpdates, checkForUpdate, installUpdate, dismissAvailableUpdate } =
    createDesktopUpdater(hostUpdater, pageEnv)
  return { state, isBusy, initialize, setAutomaticUpdates, checkForUpdate, installUpdate, dismissAvailableUpdate }
})

export async function initializeDesktopUpdater(): Promise<void> {
  await useDesktopUpdater().initialize()
}
