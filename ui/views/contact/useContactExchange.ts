// Adding contacts from Home: the identity sheet, QR scanning and import,
// manual entry. Home wires its card and buttons here and shows the dialogs
// through ContactExchangeDialogs.

import { ref, type Ref } from 'vue'

export interface ContactExchange {
  /** The scan error banner text in Home's contacts tab ('' = hidden). */
  scanError: Ref<string>
  /** Identity card click. */
  openIdentitySheet(): void
  /** "Scanner". */
  startScan(): void
  /** "Importer". */
  importImage(): void
  /** "Manuel". */
  openManual(): void
  /** Home is going away: stop any camera. */
  dispose(): void
}

export function useContactExchange(): ContactExchange {
  return {
    scanError: ref(''),
    openIdentitySheet: () => {},
    startScan: () => {},
    importImage: () => {},
    openManual: () => {},
    dispose: () => {},
  }
}
