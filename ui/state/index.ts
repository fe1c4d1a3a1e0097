// Client state: secret storage and the three stores of the user interface.

export { platformSecrets } from './secrets'
export { useAppStore, defaultOrigins } from './app'
export { useContactsStore, isVerified } from './contacts'
export { useMessagesStore } from './messages'

export type { AppStore, ConnectionStatus } from './app'
export type { SecretBackend } from './secrets'
export type { ContactsStore, Contact } from './contacts'
export type { MessagesStore, Message, Conversation, MessageMap } from './messages'
