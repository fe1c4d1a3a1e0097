// The small rules of the settings view.

/** The clear data dialog's confirmation: exactly this word, nothing around it. */
export const DELETE_WORD = 'SUPPRIMER'

export function isDeleteConfirmed(text: string): boolean {
  return text === DELETE_WORD
}

/** The key boxes show the first 40 characters. */
export function settingsKeyExcerpt(key: string): string {
  return `${key.slice(0, 40)}...`
}
