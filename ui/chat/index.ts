// One conversation: its messages and the field that sends.

export { default as Chat } from './Chat.vue'
export { afterSend, SEND_FAILED } from './compose'
