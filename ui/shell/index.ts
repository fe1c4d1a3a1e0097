// The application shell: what shows while starting, and which view is current.

export { default as LoadingView } from './LoadingView.vue'
export { default as KeyringError } from './KeyringError.vue'
export { selectView, initialNavigation, toSettings, toChat, back } from './navigation'
export type { CurrentView, ShownView, ShellState, Navigation } from './navigation'
