// Desktop notifications and the unread total.

export { default as NotificationSettingsSection } from './NotificationSettingsSection.vue'
export { startDesktopNotices } from './desktop'
export { noticeFor, pageTitle, unreadTotal, contactName } from './notices'
export { useNotificationPreferences, readPreferences, defaultPreferences, NOTIFICATIONS_ITEM } from './preferences'

export type { DesktopNotices } from './desktop'
export type { Notice, NoticeContext, ReceivedMessage } from './notices'
export type { NotificationPreferences, NotificationPreferencesStore } from './preferences'
