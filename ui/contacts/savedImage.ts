// Saving the own code's picture as a file the page makes from the drawn PNG;
// apart from the QR drawing, which the page loads only when first used.

/** The name the own code's picture is saved under. */
export const OWN_CODE_FILE = 'vorn-mes-cles.png'

/** The PNG bytes of a base64 data URL such as qrImageDataUrl gives. */
export function pngFromDataUrl(dataUrl: string): Blob {
  const base64 = dataUrl.slice(dataUrl.indexOf(',') + 1)
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
  return new Blob([bytes], { type: 'image/png' })
}
