// Ties the page to the desktop: a notification for each conversation that
// receives while the user looks elsewhere, withdrawn once it is read; the
// unread total in the page's title and, through the host, in the window's
// title and on the launcher.

import { watch } from 'vue'
import { invoke, isInHost, onHostEvent } from '../host'
import { useAppStore, useContactsStore, useMessagesStore } from '../state'
import { noticeFor, pageTitle, unreadTotal } from './notices'
import { useNotificationPreferences } from './preferences'

export interface DesktopNotices {
  stop(): void
}

/** `activePeer` gives the chat shown now ('' for another view); `open`
 *  opens a conversation whose notification was clicked. */
export function startDesktopNotices(activePeer: () => string, open: (peer: string) => void): DesktopNotices {
  const app = useAppStore()
  const contacts = useContactsStore()
  const messages = useMessagesStore()
  const preferences = useNotificationPreferences()
  const inHost = isInHost()
  let focused = typeof document !== 'undefined' && document.hasFocus()
  const shown = new Set<string>()

  const onFocus = (): void => void (focused = true)
  const onBlur = (): void => void (focused = false)
  if (typeof window !== 'undefined') {
    window.addEventListener('focus', onFocus)
    window.addEventListener('blur', onBlur)
  }
  if (inHost) {
    invoke<{ focused: boolean }>('desktop:state')
      .then((state) => void (focused = state.focused))
      .catch((error: unknown) => console.error('Failed to read the window state:', error))
  }
  const stopEvents = onHostEvent((event) => {
    if (event.event === 'focus') focused = event.focused
    else if (contacts.contacts.some((c) => c.identityPublicKey === event.peer)) open(event.peer)
  })

  const stopReceived = messages.onReceived((peer, message) => {
    const notice = noticeFor(peer, message, {
      contacts: contacts.contacts,
      ownPublicKey: app.keys?.identityPublicKey ?? '',
      activePeer: activePeer(),
      focused,
      preferences: { enabled: preferences.enabled, showText: preferences.showText },
    })
    if (notice === null || !inHost) return
    shown.add(peer)
    invoke('desktop:notify', { peer: notice.peer, title: notice.title, body: notice.body }).catch((error: unknown) =>
      console.error('Failed to show a notification:', error),
    )
  })

  // A conversation read (here or by its notification) takes its notice away.
  const stopRead = watch(
    () => messages.conversations.filter((c) => c.unread === 0).map((c) => c.peerPublicKey),
    (read) => {
      for (const peer of read) {
        if (!shown.delete(peer)) continue
        invoke('desktop:withdraw', { peer }).catch((error: unknown) => console.error('Failed to withdraw a notification:', error))
      }
    },
  )

  const stopTotal = watch(
    () => unreadTotal(messages.conversations),
    (total) => {
      document.title = pageTitle(total)
      if (inHost) invoke('desktop:set_unread', { count: total }).catch((error: unknown) => console.error('Failed to show the unread count:', error))
    },
    { immediate: true },
  )

  return {
    stop(): void {
      stopEvents()
      stopReceived()
      stopRead()
      stopTotal()
      if (typeof window !== 'undefined') {
        window.removeEventListener('focus', onFocus)
        window.removeEventListener('blur', onBlur)
      }
    },
  }
}
