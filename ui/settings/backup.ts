// The backup store: export and import through the host (which writes and
// reads the file, and asks the person where), the page's own records that
// travel with the history, and the daily automatic backup.

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invoke, isInHost } from '../host'
import { useAppStore, useContactsStore, useMessagesStore } from '../state'
import { collectPageRecords, mergeContacts, readPageRecords, type Progress } from './backupRecords'

export type BackupOperation = 'export' | 'import'

export interface AutomaticBackups {
  enabled: boolean
  folder: string | null
  /** The newest backup's file name in the folder. */
  newest: string | null
}

export interface BackupDone {
  path: string
  conversations: number
  messages: number
}

interface HostProgress extends Progress {
  running: boolean
}

const PROGRESS_EVERY_MS = 250
// Often enough to catch the day's first hour the program runs.
const AUTOMATIC_EVERY_MS = 60 * 60 * 1000

export const useBackupStore = defineStore('backup', () => {
  const running = ref<BackupOperation | null>(null)
  const progress = ref<Progress>({ done: 0, total: 0 })
  const automatic = ref<AutomaticBackups | null>(null)
  /** Set once a phrase was restored on onboarding: the import is offered. */
  const offerImport = ref(false)
  let automaticTimer: ReturnType<typeof setInterval> | undefined

  async function withProgress<T>(operation: BackupOperation, work: () => Promise<T>): Promise<T> {
    if (running.value !== null) throw new Error('Une sauvegarde est déjà en cours')
    running.value = operation
    progress.value = { done: 0, total: 0 }
    const timer = setInterval(() => {
      invoke<HostProgress>('backup:progress')
        .then((now) => {
          if (now.running && running.value === operation) progress.value = { done: now.done, total: now.total }
        })
        .catch(() => undefined) // the next tick asks again
    }, PROGRESS_EVERY_MS)
    try {
      return await work()
    } finally {
      clearInterval(timer)
      running.value = null
    }
  }

  function pageRecords() {
    return collectPageRecords(useContactsStore().contacts, useAppStore().origins, localStorage)
  }

  function applyPage(value: unknown): void {
    const records = readPageRecords(value)
    const contacts = useContactsStore()
    contacts.replaceAll(mergeContacts(contacts.contacts, records.contacts))
    if (records.origins.length > 0) useAppStore().setOrigins(records.origins)
    for (const [name, text] of Object.entries(records.settings)) localStorage.setItem(name, text)
  }

  /** Writes a backup where the person chooses; null when they cancelled. */
  async function exportBackup(): Promise<BackupDone | null> {
    return withProgress('export', () => invoke<BackupDone | null>('backup:export', { page: pageRecords() }))
  }

  /** Merges the backup the person chooses; null when they cancelled. The
   *  history is merged by the host; contacts, relays and settings here. */
  async function importBackup(): Promise<BackupDone | null> {
    const answer = await withProgress('import', () => invoke<(BackupDone & { page: unknown }) | null>('backup:import'))
    if (answer === null) return null
    applyPage(answer.page)
    await useMessagesStore().reload()
    return { path: answer.path, conversations: answer.conversations, messages: answer.messages }
  }

  async function loadAutomatic(): Promise<void> {
    automatic.value = await invoke<AutomaticBackups>('backup:automatic')
  }

  /** Turns the daily backup on or off; turning it on without a folder (or
   *  `chooseFolder`) asks for one, and a cancelled choice changes nothing. */
  async function setAutomatic(enabled: boolean, chooseFolder = false): Promise<void> {
    automatic.value = await invoke<AutomaticBackups>('backup:set_automatic', { enabled, chooseFolder })
    if (automatic.value.enabled) await runAutomatic()
  }

  /** Today's automatic backup, when it is on and not written yet. */
  async function runAutomatic(): Promise<void> {
    if (!isInHost() || running.value !== null) return
    const answer = await invoke<{ path: string | null }>('backup:run_automatic', { page: pageRecords() })
    if (answer.path !== null && automatic.value !== null) await loadAutomatic()
  }

  function startAutomatic(): void {
    stopAutomatic()
    const run = () => runAutomatic().catch((error: unknown) => console.error('Automatic backup failed:', error))
    run()
    automaticTimer = setInterval(run, AUTOMATIC_EVERY_MS)
  }

  function stopAutomatic(): void {
    clearInterval(automaticTimer)
    automaticTimer = undefined
  }

  return {
    running,
    progress,
    automatic,
    offerImport,
    exportBackup,
    importBackup,
    loadAutomatic,
    setAutomatic,
    runAutomatic,
    startAutomatic,
    stopAutomatic,
  }
})

export type BackupStore = ReturnType<typeof useBackupStore>
