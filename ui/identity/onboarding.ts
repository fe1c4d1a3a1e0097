// Storing a new or restored identity, as the onboarding view needs it.

import { errorText } from '../failure'

export const STORE_FAILED = "Impossible d'enregistrer l'identité : "

/** The text shown when storing an identity failed. */
export function storeFailure(error: unknown): string {
  return `${STORE_FAILED}${errorText(error)}`
}
