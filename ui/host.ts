// The one module that talks to the native host. Everything else imports
// `invoke` and `isInHost` from here, so tests can stand in a host of
// their own.

import { asError } from './failure'

export type HostArgs = Record<string, unknown>

export interface HostBridge {
  invoke(command: string, args?: HostArgs): Promise<unknown>
}

declare global {
  interface Window {
    __VORN_HOST__?: HostBridge
  }
}

function bridge(): HostBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__VORN_HOST__
}

/** True when the page runs inside the Vorn host window. */
export function isInHost(): boolean {
  return bridge() !== undefined
}

/** Calls a host command: resolves with its JSON result; rejects with an
 *  Error whose message is the host's text (WebKit wraps a reply error in an
 *  object whose message is that text; it is unwrapped here, once). */
export async function invoke<T = unknown>(command: string, args: HostArgs = {}): Promise<T> {
  const host = bridge()
  if (host === undefined) throw new Error('Host unavailable')
  try {
    return (await host.invoke(command, args)) as T
  } catch (reason) {
    throw asError(reason)
  }
}

/** What the host tells the page unasked: a notification's conversation to
 *  open, or the window's keyboard focus coming or going. */
export type HostEvent = { event: 'open-conversation'; peer: string } | { event: 'focus'; focused: boolean }

/** The event in a "vorn-host" window event's detail, or null for anything
 *  else: the detail is checked, never trusted. */
export function readHostEvent(detail: unknown): HostEvent | null {
  if (detail === null || typeof detail !== 'object') return null
  const record = detail as Record<string, unknown>
  if (record.event === 'open-conversation' && typeof record.peer === 'string' && record.peer !== '') {
    return { event: 'open-conversation', peer: record.peer }
  }
  if (record.event === 'focus' && typeof record.focused === 'boolean') {
    return { event: 'focus', focused: record.focused }
  }
  return null
}

/** Calls `listener` with each host event; returns the way to stop. */
export function onHostEvent(listener: (event: HostEvent) => void): () => void {
  if (typeof window === 'undefined') return () => undefined
  const handler = (event: Event): void => {
    const read = readHostEvent((event as CustomEvent<unknown>).detail)
    if (read !== null) listener(read)
  }
  window.addEventListener('vorn-host', handler)
  return () => window.removeEventListener('vorn-host', handler)
}
