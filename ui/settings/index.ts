// Settings: keys, relays, updates and the danger zone.

export { default as Settings } from './Settings.vue'
export { DELETE_WORD, isDeleteConfirmed, originProblem, moveOrigin } from './settings'
