import sodium from 'libsodium-wrappers-sumo'

let started: Promise<void> | undefined
let ready = false

/** Waits for libsodium's WebAssembly start-up; later calls share the first one. */
export function initCrypto(): Promise<void> {
  started ??= sodium.ready.then(() => {
    ready = true
  })
  return started
}

export function isCryptoReady(): boolean {
  return ready
}

/** libsodium, once started; its functions do not exist before that. */
export function lib(): typeof sodium {
  if (!ready) throw new Error('Crypto not initialized: await initCrypto() first')
  return sodium
}

/** Overwrites secret bytes that are no longer needed. */
export function wipe(...buffers: Uint8Array[]): void {
  for (const buffer of buffers) {
    if (ready) sodium.memzero(buffer)
    else buffer.fill(0)
  }
}
