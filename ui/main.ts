import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { initCrypto } from './crypto'
import './style/index.css'

// libsodium starts asynchronously; once it has, every crypto call is synchronous.
initCrypto()
  .catch((error: unknown) => console.error('Failed to start cryptography:', error))
  .finally(() => createApp(App).use(createPinia()).mount('#app'))
