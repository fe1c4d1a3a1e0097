// Home: the contacts and the conversations.

export { default as Home } from './Home.vue'
