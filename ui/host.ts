// The one module that talks to the native host. Everything else imports
// `invoke` and `isInHost` from here, so tests can stand in a host of their own.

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

/** The plain error text of a rejected host call. WebKit wraps a reply error in
 *  an `Error` whose message is the text the host sent; callers want the text. */
export function hostErrorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  if (reason !== null && typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message
    if (typeof message === 'string') return message
  }
  return String(reason)
}

/** Calls a host command. Resolves with its JSON result; rejects with its error
 *  text as a plain string. */
export async function invoke<T = unknown>(command: string, args: HostArgs = {}): Promise<T> {
  const host = bridge()
  if (host === undefined) throw 'Host unavailable'
  try {
    return (await host.invoke(command, args)) as T
  } catch (reason) {
    throw hostErrorText(reason)
  }
}
