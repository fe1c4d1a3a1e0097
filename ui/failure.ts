// How a failure travels in the page: it is thrown, as an Error whose message
// is the text to show or log. Host calls, store actions and storage all
// throw; only the edges catch: a view or the dialog runner shows the text, a
// loop that must keep running (receiving, timers, calls nobody waits for)
// logs it. Nothing answers `false` or a result value to mean "failed".
// Whatever arrives in a catch (an Error, the host's plain text, a DOM
// exception, anything else) becomes text here and nowhere else.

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

/** A thrown value as an Error, for a border that must throw one. */
export function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(errorText(reason))
}
