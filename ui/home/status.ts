import type { ConnectionStatus } from '../state'

/** The reception status as Home shows it: a style class and a label. */
export function receptionStatus(status: ConnectionStatus | string): { cls: string; label: string } {
  switch (status) {
    case 'online':
      return { cls: 'status--connected', label: 'Réception active' }
    case 'connecting':
      return { cls: 'status--connecting', label: 'Connexion au relais…' }
    default:
      return { cls: 'status--disconnected', label: 'Aucun relais ne répond' }
  }
}
