// How a failure crosses a module's border in the page: as a value carrying
// the text to show or log. Whatever was thrown (an Error, the host's plain
// text, a DOM exception, anything else) becomes that text here and nowhere else.

export type Result<T> = { readonly ok: true; readonly value: T } | { readonly ok: false; readonly error: string }

export function ok<T>(value: T): Result<T> {
  return { ok: true, value }
}

export function failed(error: string): Result<never> {
  return { ok: false, error }
}

/** The text a thrown value carries: an Error's message, a plain string as it
 *  is, the message of anything else that has one (WebKit wraps a host reply
 *  error in such an object), otherwise its string form. Empty when there is
 *  nothing to say (null, undefined): callers that show it supply their own. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  if (reason === null || reason === undefined) return ''
  if (typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message
    if (typeof message === 'string') return message
  }
  return String(reason)
}

/** A thrown value as an Error, for callers whose own border throws. */
export function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(errorText(reason))
}

/** Runs synchronous `work` and keeps what it threw as a failure value. */
export function attemptNow<T>(work: () => T): Result<T> {
  try {
    return ok(work())
  } catch (reason) {
    return failed(errorText(reason))
  }
}

/** Runs `work` and keeps what it threw, or its promise rejected with, as a
 *  failure value. */
export async function attempt<T>(work: () => Promise<T> | T): Promise<Result<T>> {
  try {
    return ok(await work())
  } catch (reason) {
    return failed(errorText(reason))
  }
}
