// The views and the small functions they are built from.

export { default as LoadingView } from './LoadingView.vue'
export { default as KeyringError } from './KeyringError.vue'
export { default as Onboarding } from './Onboarding.vue'
export { default as Home } from './Home.vue'
export { default as Chat } from './Chat.vue'
export { default as Settings } from './Settings.vue'
export { selectView, initialNavigation, toSettings, toChat, back } from './shell'
export type { CurrentView, ShownView, ShellState, Navigation } from './shell'
