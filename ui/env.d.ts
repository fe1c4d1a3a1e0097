/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

/** Host name of the built-in relay, fixed when the user interface is built. */
declare const __VORN_RELAY_HOST__: string
declare const __VORN_DEFAULT_ORIGINS__: string[]
