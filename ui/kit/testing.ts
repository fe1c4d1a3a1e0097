// A page for the component tests of the views: happy-dom's window and local
// storage, fresh stores, a stand-in host and a clipboard that records writes.

import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { vi } from 'vitest'
import { FakeHost } from '../state/testing'

export interface Page {
  pinia: Pinia
  host: FakeHost
  /** Every text written to the clipboard. */
  clipboard: string[]
  /** Makes the next clipboard writes fail (or succeed again with undefined). */
  failClipboard(error: Error | undefined): void
}

export function freshPage(): Page {
  const pinia = createPinia()
  setActivePinia(pinia)
  localStorage.clear()
  document.body.replaceChildren()
  const host = new FakeHost()
  window.__VORN_HOST__ = host
  const clipboard: string[] = []
  let failure: Error | undefined
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: async (text: string) => {
        await Promise.resolve()
        if (failure !== undefined) throw failure
        clipboard.push(text)
      },
    },
  })
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  return { pinia, host, clipboard, failClipboard: (error) => (failure = error) }
}

export function endPage(): void {
  delete window.__VORN_HOST__
  document.body.replaceChildren()
  vi.useRealTimers()
  vi.restoreAllMocks()
}

/** Lets promises, Vue's scheduler and a second round of promises settle. */
export async function settle(): Promise<void> {
  await flushPromises()
  await flushPromises()
}

/** The texts of the elements matching `selector` anywhere in the page
 *  (dialogs live at the end of the body). */
export function texts(selector: string): string[] {
  return [...document.querySelectorAll(selector)].map((element) => element.textContent?.trim() ?? '')
}

export function find<T extends Element = HTMLElement>(selector: string): T {
  const element = document.querySelector<T>(selector)
  if (element === null) throw new Error(`nothing matches ${selector}`)
  return element
}
