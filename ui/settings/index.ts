// Settings: keys, relays, backups, updates and the danger zone.

export { default as Settings } from './Settings.vue'
export { DELETE_WORD, isDeleteConfirmed, originProblem, moveOrigin } from './settings'
export { default as BackupOfferDialog } from './BackupOfferDialog.vue'
export { useBackupStore } from './backup'
export type { BackupStore, AutomaticBackups, BackupDone, BackupOperation } from './backup'
