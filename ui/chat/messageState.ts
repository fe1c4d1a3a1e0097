// How the state of an own message is drawn under its bubble.

import { STATE_LABELS, type MessageState } from '../messaging/states'
import type { IconName } from '../style/icons'

const ICONS: Record<MessageState, IconName> = {
  sending: 'clock',
  sent: 'check',
  received: 'check-double',
  failed: 'warning',
}

export function stateView(state: MessageState): { icon: IconName; label: string } {
  return { icon: ICONS[state], label: STATE_LABELS[state] }
}
