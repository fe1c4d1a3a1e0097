// What the sealed plaintext of an envelope carries. A text typed by a user is
// its UTF-8 bytes. Any other kind of content starts with the byte 0xFF, which
// no UTF-8 text holds anywhere, followed by one JSON object in UTF-8 whose
// `kind` names it: no text a user can send is ever read as anything else.
//
// Kinds known here: "receipt" {"kind":"receipt","ids":[message ids]}, the
// messages of the sender that the recipient's Vorn has filed.

import { utf8Decode, utf8Encode } from '../crypto'

export const CONTENT_MARK = 0xff

/** The most ids one receipt names: one poll's batch is smaller. */
export const MAX_RECEIPT_IDS = 500
/** Larger than any receipt of MAX_RECEIPT_IDS ids. */
const MAX_CONTENT_BYTES = 64 * 1024
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

export type Content =
  | { kind: 'text'; text: string }
  | { kind: 'receipt'; ids: string[] }
  /** A kind a later version sends; shown to nobody, answered with nothing. */
  | { kind: 'unknown'; name: string }

/** Whether `id` is a message id as senders make them (a version-4 UUID). */
export function isMessageId(id: string): boolean {
  return UUID.test(id)
}

function marked(object: Record<string, unknown>): Uint8Array {
  const body = utf8Encode(JSON.stringify(object))
  const bytes = new Uint8Array(body.length + 1)
  bytes[0] = CONTENT_MARK
  bytes.set(body, 1)
  return bytes
}

export function encodeReceipt(ids: readonly string[]): Uint8Array {
  if (ids.length === 0 || ids.length > MAX_RECEIPT_IDS || !ids.every((id) => UUID.test(id)))
    throw new Error('Invalid receipt: expected 1 to 500 message ids')
  return marked({ kind: 'receipt', ids: [...ids] })
}

function refuse(why: string): never {
  throw new Error(`Invalid content: ${why}`)
}

function readReceipt(object: Record<string, unknown>): Content {
  const keys = Object.keys(object)
  if (keys.length !== 2 || !keys.includes('ids')) refuse('a receipt has exactly kind and ids')
  const ids = object.ids
  if (!Array.isArray(ids) || ids.length === 0 || ids.length > MAX_RECEIPT_IDS)
    refuse('a receipt names 1 to 500 message ids')
  const list: string[] = []
  for (const id of ids as unknown[]) {
    if (typeof id !== 'string' || !UUID.test(id)) refuse('a receipt names message ids')
    if (!list.includes(id)) list.push(id)
  }
  return { kind: 'receipt', ids: list }
}

/** Reads a plaintext. Marked content that is not well formed is refused with
 *  an error; it never falls back to being shown as text. */
export function decodeContent(bytes: Uint8Array): Content {
  if (bytes[0] !== CONTENT_MARK) return { kind: 'text', text: utf8Decode(bytes) }
  if (bytes.length > MAX_CONTENT_BYTES) refuse('too large')
  let parsed: unknown
  try {
    parsed = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(1)))
  } catch {
    refuse('not a JSON object')
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) refuse('not a JSON object')
  const object = parsed as Record<string, unknown>
  const kind = object.kind
  if (typeof kind !== 'string' || kind === '' || kind.length > 64) refuse('no kind')
  if (kind === 'receipt') return readReceipt(object)
  return { kind: 'unknown', name: kind }
}
