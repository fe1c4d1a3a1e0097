import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { initCrypto } from './crypto'
import './style/index.css'

// libsodium compiles its WebAssembly while the first view is drawn: nothing
// on screen needs it, and whatever seals, opens or signs awaits it first.
initCrypto().catch((error: unknown) => console.error('Failed to start cryptography:', error))
createApp(App).use(createPinia()).mount('#app')
