// Storing a new or restored identity, as the onboarding view needs it.

export const STORE_FAILED = "Impossible d'enregistrer l'identité : "

/** The text shown when storing an identity failed. */
export function storeFailure(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error)
  return `${STORE_FAILED}${message}`
}
