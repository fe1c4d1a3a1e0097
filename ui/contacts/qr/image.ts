// Draws the own QR code: error correction M, the smallest version that holds
// the text, the standard mask choice, 280 × 280 pixels with a 2-module quiet
// zone, black on white, as a PNG data URL.

import QRCode from 'qrcode'

export const QR_IMAGE_SIZE = 280

export function qrImageDataUrl(text: string): Promise<string> {
  return QRCode.toDataURL(text, {
    errorCorrectionLevel: 'M',
    type: 'image/png',
    width: QR_IMAGE_SIZE,
    margin: 2,
    color: { dark: '#000000', light: '#FFFFFF' },
  })
}

/** The name the own code's picture is saved under. */
export const OWN_CODE_FILE = 'vorn-mes-cles.png'

/** The PNG bytes of a base64 data URL such as qrImageDataUrl gives. */
export function pngFromDataUrl(dataUrl: string): Blob {
  const base64 = dataUrl.slice(dataUrl.indexOf(',') + 1)
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
  return new Blob([bytes], { type: 'image/png' })
}
