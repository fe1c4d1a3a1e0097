// Local storage items of the stores: each holds the compact JSON text of a
// whole record and is rewritten in full on every change.

/** The parsed item, or undefined when it is missing or empty; throws when
 *  the text does not parse or does not have the shape `accept` asks for. */
export function readItem<T>(name: string, accept: (value: unknown) => value is T): T | undefined {
  const text = localStorage.getItem(name)
  if (text === null || text === '') return undefined
  const value: unknown = JSON.parse(text)
  if (!accept(value)) throw new Error(`Stored ${name} has an unexpected shape`)
  return value
}

/** `readItem`, with a damaged item read as a missing one: for settings
 *  whose default is the right answer to a damaged copy. */
export function readItemOr<T>(name: string, accept: (value: unknown) => value is T): T | undefined {
  try {
    return readItem(name, accept)
  } catch {
    return undefined
  }
}

export function writeItem(name: string, value: unknown): void {
  localStorage.setItem(name, JSON.stringify(value))
}

export function isArray(value: unknown): value is unknown[] {
  return Array.isArray(value)
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/** A plain text item of `storage`, or null when it is missing or the
 *  storage cannot be read. */
export function storedText(storage: Storage | undefined, name: string): string | null {
  try {
    return storage?.getItem(name) ?? null
  } catch {
    return null
  }
}

/** Keeps a plain text item; a full or refused storage is logged, never
 *  thrown, so that the choice still takes effect for this run. */
export function storeText(storage: Storage | undefined, name: string, value: string): void {
  try {
    storage?.setItem(name, value)
  } catch (error) {
    console.warn(`Failed to store ${name}:`, error)
  }
}
