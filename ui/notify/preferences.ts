// The user's notification choices, kept in local storage.

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { isPlainObject, readItem, writeItem } from '../state/persist'

export const NOTIFICATIONS_ITEM = 'vorn_notifications'

export interface NotificationPreferences {
  enabled: boolean
  showText: boolean
}

export const defaultPreferences: NotificationPreferences = { enabled: true, showText: true }

/** The stored choices, each member that is missing or not a boolean at its default. */
export function readPreferences(): NotificationPreferences {
  let value: Record<string, unknown> | undefined
  try {
    value = readItem(NOTIFICATIONS_ITEM, isPlainObject)
  } catch (error) {
    console.error('Failed to load notification settings:', error)
  }
  return {
    enabled: typeof value?.enabled === 'boolean' ? value.enabled : defaultPreferences.enabled,
    showText: typeof value?.showText === 'boolean' ? value.showText : defaultPreferences.showText,
  }
}

export const useNotificationPreferences = defineStore('notifications', () => {
  const read = readPreferences()
  const enabled = ref(read.enabled)
  const showText = ref(read.showText)

  function save(): void {
    try {
      writeItem(NOTIFICATIONS_ITEM, { enabled: enabled.value, showText: showText.value })
    } catch (error) {
      console.error('Failed to save notification settings:', error)
    }
  }

  function setEnabled(on: boolean): void {
    enabled.value = on
    save()
  }

  function setShowText(on: boolean): void {
    showText.value = on
    save()
  }

  return { enabled, showText, setEnabled, setShowText }
})

export type NotificationPreferencesStore = ReturnType<typeof useNotificationPreferences>
