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
