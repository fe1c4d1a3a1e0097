// What a contact's QR code carries, and the checks on what other programs'
// codes and typed keys give us. Everything here is pure: the dialogs call it.

export interface ScannedContact {
  identity: string
  encryption: string
  /** '' when the code names nobody. */
  name: string
}

/** The text of the own QR code: the two public keys and nothing else, in
 *  this order, with no white space (117 characters for 43-character keys).
 *  No name, no version: a peer reading it needs only the keys. */
export function writeContactPayload(identity: string, encryption: string): string {
  return JSON.stringify({ identity, encryption })
}

const nonEmptyText = (value: unknown): value is string => typeof value === 'string' && value !== ''

export type PayloadReading =
  | { kind: 'contact'; contact: ScannedContact }
  /** Not JSON at all: for an image this means no usable code was found. */
  | { kind: 'not-json' }
  /** JSON, but without two non-empty keys. */
  | { kind: 'invalid' }

/** Reads a decoded text. Members other than the three known ones are ignored. */
export function readContactPayload(text: string): PayloadReading {
  let value: unknown
  try {
    value = JSON.parse(text)
  } catch {
    return { kind: 'not-json' }
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { kind: 'invalid' }
  const { identity, encryption, name } = value as Record<string, unknown>
  if (!nonEmptyText(identity) || !nonEmptyText(encryption)) return { kind: 'invalid' }
  return { kind: 'contact', contact: { identity, encryption, name: nonEmptyText(name) ? name : '' } }
}

export const INVALID_CODE = 'QR code invalide'
export const NO_CODE_IN_IMAGE = "Aucun QR code trouvé dans l'image"

/** The avatar letters of a name typed in the new contact dialog: first letters
 *  of the first and last words, or the first two letters of a single word. */
export function contactInitials(name: string): string {
  const stripped = name.trim()
  if (stripped === '') return '?'
  const parts = stripped.split(' ')
  const chars = (text: string) => [...text]
  const first = parts[0] ?? ''
  const last = parts[parts.length - 1] ?? ''
  const letters = parts.length >= 2 ? (chars(first)[0] ?? '') + (chars(last)[0] ?? '') : chars(first).slice(0, 2).join('')
  return letters.toUpperCase()
}

export interface ManualFields {
  name: string
  identity: string
  encryption: string
}

export type ManualEntry =
  | { ok: true; identity: string; encryption: string; name: string | undefined }
  | { ok: false; error: string }

/** Checks the manual contact dialog's fields. Any non-empty text is taken as
 *  a key; only the identity key's absence is reported when both are missing. */
export function readManualEntry(fields: ManualFields): ManualEntry {
  const identity = fields.identity.trim()
  const encryption = fields.encryption.trim()
  const name = fields.name.trim()
  if (identity === '') return { ok: false, error: "Clé d'identité requise" }
  if (encryption === '') return { ok: false, error: 'Clé de chiffrement requise' }
  return { ok: true, identity, encryption, name: name === '' ? undefined : name }
}

/** The start of a key as the new contact dialog shows it. */
export function keyPreview(key: string): string {
  return `${key.slice(0, 30)}...`
}
