import type { ConnectionStatus } from '../state'

/** The reception status as Home shows it: a style class and a label. */
export function receptionStatus(status: ConnectionStatus | string): { cls: string; label: string } {
  switch (status) {
    case 'online':
      return { cls: 'status--connected', label: 'Réception relay active' }
    case 'connecting':
      return { cls: 'status--connecting', label: 'Vérification du relay...' }
    default:
      return { cls: 'status--disconnected', label: 'Réception relay indisponible' }
  }
}
