// The small rules of the settings view.

/** The clear data dialog's confirmation: exactly this word, nothing around it. */
export const DELETE_WORD = 'SUPPRIMER'

export function isDeleteConfirmed(text: string): boolean {
  return text === DELETE_WORD
}

const HOST_NAME = /^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/u

/** What is wrong with a relay origin as typed, or '' when it is a host name
 *  or IPv4 address, a colon and a port from 1 to 65535. */
export function originProblem(origin: string): string {
  const text = origin.trim()
  if (text === '') return 'Indiquez une adresse, par exemple 127.0.0.1:12000.'
  const colon = text.lastIndexOf(':')
  if (colon < 0) return `« ${text} » n'est pas un relais : écrivez hôte:port, par exemple 127.0.0.1:12000.`
  const host = text.slice(0, colon)
  const port = text.slice(colon + 1)
  if (!HOST_NAME.test(host)) return `« ${host} » n'est pas un nom d'hôte ni une adresse IPv4.`
  if (!/^\d{1,5}$/u.test(port) || Number(port) < 1 || Number(port) > 65535)
    return `Le port « ${port} » doit être un nombre de 1 à 65535.`
  return ''
}

/** The list moved one place: the entry at `index` changes place with its
 *  neighbour `by` (-1 up, +1 down); a move past either end changes nothing. */
export function moveOrigin(list: readonly string[], index: number, by: -1 | 1): string[] {
  const target = index + by
  const moved = [...list]
  if (index < 0 || index >= list.length || target < 0 || target >= list.length) return moved
  ;[moved[index], moved[target]] = [moved[target]!, moved[index]!]
  return moved
}
