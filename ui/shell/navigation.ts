// What the root shows and where navigation leads, as plain functions.

export type CurrentView = 'home' | 'settings' | 'chat'
export type ShownView = 'loading' | 'keyring-error' | 'onboarding' | CurrentView

export interface ShellState {
  isLoading: boolean
  /** The key record could not be read: an identity may exist, so the user is
   *  offered a retry rather than onboarding, which would overwrite it. */
  keysError: string | null
  isOnboarded: boolean
  currentView: CurrentView
}

export function selectView(state: ShellState): ShownView {
  if (state.isLoading) return 'loading'
  if (state.keysError !== null) return 'keyring-error'
  if (!state.isOnboarded) return 'onboarding'
  return state.currentView
}

export interface Navigation {
  currentView: CurrentView
  /** Identity public key of the open chat's peer; "" when none is open. */
  chatPeer: string
}

export const initialNavigation: Navigation = { currentView: 'home', chatPeer: '' }

export const toSettings = (): Navigation => ({ currentView: 'settings', chatPeer: '' })
export const toChat = (peer: string): Navigation => ({ currentView: 'chat', chatPeer: peer })
export const back = (): Navigation => ({ currentView: 'home', chatPeer: '' })
