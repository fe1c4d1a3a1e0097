// The local storage items of the updater, apart from its controller so that
// what only names them (the backup) does not load the controller with it.

export const AUTOMATIC_UPDATES_ITEM = 'vorn.automatic-updates'
export const LAST_CHECK_ITEM = 'vorn.last-update-check'
