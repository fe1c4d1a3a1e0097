// Reads QR codes from images and camera frames with the ZXing reader compiled
// to WebAssembly. Its .wasm file is one of our own embedded assets: the
// library's default would fetch it from a CDN, which the page must never do.

import { prepareZXingModule, readBarcodes, type ReaderOptions } from 'zxing-wasm/reader'
import wasmUrl from 'zxing-wasm/reader/zxing_reader.wasm?url'

type Overrides = NonNullable<Parameters<typeof prepareZXingModule>[0]>['overrides']

const OPTIONS: ReaderOptions = { formats: ['QRCode'], maxNumberOfSymbols: 1 }

let prepared = false

function prepare(): void {
  if (prepared) return
  prepared = true
  prepareZXingModule({
    overrides: {
      locateFile: (path: string, prefix: string) => (path.endsWith('.wasm') ? wasmUrl : prefix + path),
    },
  })
}

/** For tests and benchmarks outside a page: hand the module its bytes. */
export function useReaderOverrides(overrides: Overrides): void {
  prepared = true
  prepareZXingModule({ overrides })
}

/** The text of the first QR code in the input, or null when none is found.
 *  Rejects only when the reader itself cannot run. */
export async function readQrCode(input: Blob | ImageData | Uint8Array): Promise<string | null> {
  prepare()
  const results = await readBarcodes(input, OPTIONS)
  const found = results.find((result) => result.isValid && result.text !== '')
  return found?.text ?? null
}
