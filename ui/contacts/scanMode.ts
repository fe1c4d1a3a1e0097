// Which scanner serves "Scanner". A mobile host films with its own native
// barcode scanner behind the page; this desktop host has none and always
// takes the page's camera scanner. A mobile host would pass its scanner here.

import { isMobileUserAgent } from '../kit/platform'

export interface NativeBarcodeScanner {
  checkPermission(): Promise<string>
  requestPermission(): Promise<string>
  scan(options: { camera: 'back'; formats: ['QR_CODE']; windowed: true }): Promise<string>
  cancel(): Promise<void>
  openAppSettings(): Promise<void>
}

export function usesNativeScanner(inHost: boolean, userAgent: string, native: NativeBarcodeScanner | undefined): boolean {
  return native !== undefined && inHost && isMobileUserAgent(userAgent)
}
