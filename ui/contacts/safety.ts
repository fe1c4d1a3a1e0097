// What the safety number dialog reads from a scanned code: the other side's
// safety number, compared with the one computed here.

import { SAFETY_NUMBER_DIGITS, SAFETY_QR_PREFIX } from '../crypto'

/** The text of the safety QR code. */
export function safetyCodeText(digits: string): string {
  return `${SAFETY_QR_PREFIX}${digits}`
}

export type SafetyReading = 'match' | 'mismatch' | 'not-safety'

const SAFETY_CODE = new RegExp(`^${SAFETY_QR_PREFIX}(\\d{${SAFETY_NUMBER_DIGITS}})$`, 'u')

/** Compares a decoded text (null: no code found) with our own number. */
export function readSafetyCode(text: string | null, expected: string): SafetyReading {
  const digits = text === null ? undefined : SAFETY_CODE.exec(text.trim())?.[1]
  if (digits === undefined) return 'not-safety'
  return digits === expected ? 'match' : 'mismatch'
}

export function safetyResultText(reading: SafetyReading, name: string): string {
  switch (reading) {
    case 'match':
      return `Vérifié : vous et ${name} avez bien les clés l'un de l'autre.`
    case 'mismatch':
      return `Ce numéro ne correspond pas : les clés que vous avez pour ${name} ne sont pas celles que ${name} a pour vous. Échangez à nouveau vos clés, de préférence en personne.`
    default:
      return "Ce n'est pas un numéro de sécurité : scannez le code affiché dans « Numéro de sécurité » chez votre contact."
  }
}
