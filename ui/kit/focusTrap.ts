/** Keeps Tab and Shift+Tab cycling among `items`, the focusable controls of a
 *  dialog on top, since the page behind it is inert. */
export function keepTabInside(event: KeyboardEvent, items: readonly HTMLElement[]): void {
  if (event.key !== 'Tab') return
  const first = items[0]
  const last = items[items.length - 1]
  if (first === undefined || last === undefined) {
    event.preventDefault()
    return
  }
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault()
    last.focus()
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault()
    first.focus()
  }
}
