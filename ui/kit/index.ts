// The small kit every view builds on: the modal dialog, its focus trap, copy
// feedback, the dialog runner, empty states and the labels derived from
// stored values.

export { default as ModalDialog } from './ModalDialog.vue'
export { default as EmptyState } from './EmptyState.vue'
export { default as VirtualList } from './VirtualList.vue'
export { keepTabInside } from './focusTrap'
export { writeClipboard, useCopyFeedback, COPY_FEEDBACK_MS } from './clipboard'
export { useDialogRun } from './dialogRun'
export type { DialogRun } from './dialogRun'
export {
  conversationTime,
  timeOfDay,
  dayLabel,
  startsDay,
  LOCALE,
  initial,
  identityInitials,
  keyExcerpt,
  contactFor,
  contactIndex,
  peerName,
} from './format'
export type { ContactIndex } from './format'
export type { CopyFeedback } from './clipboard'
export { useLongPress, LONG_PRESS_MS } from './longPress'
export { isMobileUserAgent } from './platform'
export type { LongPressHandlers } from './longPress'
