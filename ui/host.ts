// The one module that talks to the native host. Everything else imports
// `invoke`, `call` and `isInHost` from here, so tests can stand in a host of
// their own.

import { errorText, failed, ok, type Result } from './result'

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

/** Calls a host command. Its JSON result, or its error text as a failure:
 *  WebKit wraps a reply error in an `Error` whose message is the host's text. */
export async function call<T = unknown>(command: string, args: HostArgs = {}): Promise<Result<T>> {
  const host = bridge()
  if (host === undefined) return failed('Host unavailable')
  try {
    return ok((await host.invoke(command, args)) as T)
  } catch (reason) {
    return failed(errorText(reason))
  }
}

/** `call` for callers that await in a try block: resolves with the result;
 *  rejects with the error text as a plain string. */
export async function invoke<T = unknown>(command: string, args: HostArgs = {}): Promise<T> {
  const answer = await call<T>(command, args)
  if (!answer.ok) throw answer.error
  return answer.value
}
