// The desktop updater: consent, checks, download, installation, relaunch.

export async function initializeDesktopUpdater(): Promise<void> {}
