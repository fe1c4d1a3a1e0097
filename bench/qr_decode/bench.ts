// The camera scanner's decode step on 640 × 480 frames: one holding the own
// QR code as a camera would film it, one of the same scene without a code.

import { FrameDecoder } from '../../ui/contacts/camera/qrScanner'
import { qrImageDataUrl } from '../../ui/contacts/qr/image'
import { useReaderOverrides } from '../../ui/contacts/qr/reader'
import { writeContactPayload } from '../../ui/contacts/payload'

const WIDTH = 640
const HEIGHT = 480
const KEY = 'Xk3vQ9c2hJt7LmP0aBcDeFgHiJkLmNoPqRsTuVwXyZ_'

async function frame(withCode: boolean): Promise<HTMLCanvasElement> {
  const canvas = document.createElement('canvas')
  canvas.width = WIDTH
  canvas.height = HEIGHT
  const context = canvas.getContext('2d')!
  // A grey room with a little sensor noise, lighter in the middle.
  const gradient = context.createRadialGradient(320, 240, 40, 320, 240, 400)
  gradient.addColorStop(0, '#b8b8b0')
  gradient.addColorStop(1, '#505048')
  context.fillStyle = gradient
  context.fillRect(0, 0, WIDTH, HEIGHT)
  const pixels = context.getImageData(0, 0, WIDTH, HEIGHT)
  let seed = 7
  for (let i = 0; i < pixels.data.length; i += 4) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff
    const noise = (seed % 17) - 8
    for (let c = 0; c < 3; c++) pixels.data[i + c] = Math.max(0, Math.min(255, (pixels.data[i + c] ?? 0) + noise))
  }
  context.putImageData(pixels, 0, 0)
  if (withCode) {
    const image = new Image()
    image.src = await qrImageDataUrl(writeContactPayload(KEY, KEY))
    await image.decode()
    // Held a little off-centre and smaller than the sheet shows it.
    context.drawImage(image, 200, 130, 240, 240)
  }
  return canvas
}

async function rate(decoder: FrameDecoder, canvas: HTMLCanvasElement, seconds: number): Promise<{ fps: number; read: string | null }> {
  let read: string | null = null
  let count = 0
  const start = performance.now()
  const end = start + seconds * 1000
  while (performance.now() < end) {
    read = await decoder.decode(canvas, WIDTH, HEIGHT)
    count++
  }
  return { fps: (count * 1000) / (performance.now() - start), read }
}

export interface DecodeFigures {
  withCode: number
  withoutCode: number
  decoded: boolean
}

/** Frames per second of the decode step, best of `rounds`. */
export async function runDecodeBench(wasm: Uint8Array, seconds: number, rounds: number): Promise<DecodeFigures> {
  useReaderOverrides({ wasmBinary: wasm.buffer as ArrayBuffer })
  const decoder = new FrameDecoder()
  const coded = await frame(true)
  const plain = await frame(false)
  await decoder.decode(coded, WIDTH, HEIGHT) // compiles the module
  const figures: DecodeFigures = { withCode: 0, withoutCode: 0, decoded: true }
  for (let round = 0; round < rounds; round++) {
    const a = await rate(decoder, coded, seconds)
    const b = await rate(decoder, plain, seconds)
    figures.withCode = Math.max(figures.withCode, a.fps)
    figures.withoutCode = Math.max(figures.withoutCode, b.fps)
    figures.decoded &&= a.read === writeContactPayload(KEY, KEY) && b.read === null
  }
  return figures
}

export function formatFigures(where: string, f: DecodeFigures): string {
  const line = (label: string, fps: number) =>
    `  ${label.padEnd(22)} ${fps.toFixed(1).padStart(7)} frames/s   ${(fps / 10).toFixed(1).padStart(5)}× the 10 frames/s the scanner asks`
  return [
    `QR decode step, 640 × 480 frames, ${where}${f.decoded ? '' : '  (WRONG RESULT: the code was not read)'}`,
    line('frames with a code', f.withCode),
    line('frames without a code', f.withoutCode),
    `  with / without a code: ${(f.withCode / f.withoutCode).toFixed(2)}`,
  ].join('\n')
}
