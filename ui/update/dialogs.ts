// When the root's update dialogs show, and what their progress line says.

import type { DeepReadonly } from 'vue'
import type { UpdaterState } from './desktopUpdater'

type State = DeepReadonly<UpdaterState>

export function consentShown(state: State, isOnboarded: boolean): boolean {
  return state.isDesktop && isOnboarded && state.automaticUpdatesEnabled === null
}

const OFFERING = new Set(['available', 'downloading', 'restarting', 'error'])

export function updateDialogShown(state: State): boolean {
  return state.availableVersion !== '' && OFFERING.has(state.status)
}

export type ProgressLine = { kind: 'none' } | { kind: 'progress' | 'error'; text: string }

export function progressLine(state: State): ProgressLine {
  if (state.status === 'downloading') return { kind: 'progress', text: 'Téléchargement et installation en cours…' }
  if (state.status === 'restarting') return { kind: 'progress', text: 'Redémarrage de Vorn…' }
  if (state.errorMessage !== '') return { kind: 'error', text: state.errorMessage }
  return { kind: 'none' }
}

/** The status line of the settings section. */
export function settingsStatusLine(state: State): ProgressLine {
  if (state.status === 'up-to-date') return { kind: 'progress', text: 'Vorn est à jour.' }
  if (state.status === 'error')
    return { kind: 'error', text: `Impossible de vérifier les mises à jour : ${state.errorMessage}` }
  return { kind: 'none' }
}
