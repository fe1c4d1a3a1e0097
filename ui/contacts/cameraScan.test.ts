// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import type { CameraChoice, CameraQrScanner, ScanConfig } from './camera/qrScanner'
import type { CameraInfo } from './cameraErrors'
import { useCameraScan, type CameraPlatform } from './cameraScan'

function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

/** A scanner whose start the test finishes, which records its camera's life. */
class FakeScanner implements CameraQrScanner {
  choice: CameraChoice | undefined
  config: ScanConfig | undefined
  onDecoded: (text: string) => void = () => {}
  pending = deferred<void>()
  scanning = false
  /** The camera is on: started and neither stopped nor cleared. */
  on = false
  cleared = false

  get isScanning() {
    return this.scanning
  }
  start(choice: CameraChoice, config: ScanConfig, onDecoded: (text: string) => void) {
    this.choice = choice
    this.config = config
    this.onDecoded = onDecoded
    return this.pending.promise.then(() => {
      this.scanning = this.on = true
    })
  }
  async stop() {
    this.scanning = this.on = false
  }
  clear() {
    this.cleared = true
  }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

let scanners: FakeScanner[]
let cameras: ReturnType<typeof deferred<CameraInfo[]>>
let platform: CameraPlatform
let scanError = ref('')
let read: ReturnType<typeof vi.fn<(text: string) => boolean>>

beforeEach(() => {
  scanners = []
  cameras = deferred()
  platform = {
    listCameras: () => cameras.promise,
    createScanner: () => {
      const scanner = new FakeScanner()
      scanners.push(scanner)
      return scanner
    },
    areaReady: async () => {},
  }
  scanError = ref('')
  read = vi.fn((text: string) => text.startsWith('{'))
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => vi.restoreAllMocks())

const front = { id: 'f', label: 'Integrated front' }
const back = { id: 'b', label: 'Back camera' }

async function scanning(list: CameraInfo[] = [front, back]) {
  const scan = useCameraScan(platform, scanError, read)
  const started = scan.start()
  cameras.resolve(list)
  await flush()
  return { scan, started }
}

describe('starting', () => {
  it('prefers the back camera, at 10 frames per second with a 220 px box, and goes active', async () => {
    const { scan } = await scanning()
    expect(scan.cameraState.value).toBe('loading')
    expect(scanners[0]!.choice).toEqual({ deviceId: 'b' })
    expect(scanners[0]!.config).toEqual({ fps: 10, qrbox: 220 })
    scanners[0]!.pending.resolve()
    await flush()
    expect(scan.cameraState.value).toBe('active')
    expect(scan.selectedCamera.value).toBe('b')
    expect(scan.cameras.value).toEqual([front, back])
  })

  it('tries any camera when the selected one refuses its constraints, and shows the second failure', async () => {
    const { scan } = await scanning()
    scanners[0]!.pending.reject(new DOMException('', 'OverconstrainedError'))
    await flush()
    expect(scanners[1]!.choice).toEqual({})
    expect(scanners[0]!.cleared).toBe(true)
    scanners[1]!.pending.reject(new DOMException('', 'NotReadableError'))
    await flush()
    expect(scanners).toHaveLength(2)
    expect(scan.cameraState.value).toBe('error')
    expect(scanError.value).toBe('La caméra est déjà utilisée par une autre application ou ne peut pas être ouverte.')
    expect(console.error).toHaveBeenCalledWith('Desktop camera start strategy 2 failed:', expect.anything())
  })

  it('makes one try only for other failures', async () => {
    const { scan } = await scanning()
    scanners[0]!.pending.reject(new DOMException('', 'NotAllowedError'))
    await flush()
    expect(scanners).toHaveLength(1)
    expect(scan.cameraState.value).toBe('error')
    expect(scanError.value).toMatch(/^Accès à la caméra refusé/)
  })

  it('reports no camera at all as not found and starts nothing', async () => {
    const { scan } = await scanning([])
    expect(scanners).toHaveLength(0)
    expect(scan.cameraState.value).toBe('error')
    expect(scan.selectedCamera.value).toBeNull()
    expect(scanError.value).toBe('Aucune caméra détectée.')
  })

  it('reports a listing failure', async () => {
    const scan = useCameraScan(platform, scanError, read)
    const started = scan.start()
    cameras.reject(new Error('mediaDevices not supported'))
    await started
    expect(scanError.value).toBe('La capture caméra n’est pas disponible dans cette version de l’application.')
  })

  it('retries on the same camera with a fresh scanner', async () => {
    const { scan } = await scanning()
    scanners[0]!.pending.reject(new Error('boom'))
    await flush()
    const retried = scan.retry()
    expect(scan.cameraState.value).toBe('loading')
    expect(scanError.value).toBe('')
    await flush()
    scanners[1]!.pending.resolve()
    await retried
    expect(scanners[1]!.choice).toEqual({ deviceId: 'b' })
    expect(scan.cameraState.value).toBe('active')
  })
})

describe('decoded texts', () => {
  it('keeps scanning past an invalid text and stops on an accepted one', async () => {
    const { scan } = await scanning()
    scanners[0]!.pending.resolve()
    await flush()
    scanners[0]!.onDecoded('nonsense')
    expect(read).toHaveBeenCalledWith('nonsense')
    expect(scan.open.value).toBe(true)
    expect(scanners[0]!.on).toBe(true)
    scanners[0]!.onDecoded('{"contact"}')
    await flush()
    expect(scan.open.value).toBe(false)
    expect(scan.cameraState.value).toBe('idle')
    expect(scanners[0]!.on).toBe(false)
    expect(scanners[0]!.cleared).toBe(true)
    scanners[0]!.onDecoded('{"late"}')
    expect(read).toHaveBeenCalledTimes(2)
  })
})

describe('late camera operations', () => {
  it('a start that ends after the stop releases its camera and changes nothing', async () => {
    const { scan } = await scanning()
    await scan.stop()
    scanners[0]!.pending.resolve()
    await flush()
    expect(scanners[0]!.on).toBe(false)
    expect(scanners[0]!.cleared).toBe(true)
    expect(scan.open.value).toBe(false)
    expect(scan.cameraState.value).toBe('idle')
    expect(scanError.value).toBe('')
    scanners[0]!.onDecoded('{"late"}')
    expect(read).not.toHaveBeenCalled()
  })

  it('a failure that ends after the stop shows no error', async () => {
    const { scan } = await scanning()
    await scan.stop()
    scanners[0]!.pending.reject(new DOMException('', 'OverconstrainedError'))
    await flush()
    expect(scanners).toHaveLength(1)
    expect(scanError.value).toBe('')
    expect(scan.cameraState.value).toBe('idle')
  })

  it('a camera list that comes after the stop starts nothing', async () => {
    const scan = useCameraScan(platform, scanError, read)
    const started = scan.start()
    await scan.stop()
    cameras.resolve([front])
    await started
    expect(scanners).toHaveLength(0)
    expect(scan.cameras.value).toEqual([])
  })

  it('switching cameras during a start leaves only the last one on', async () => {
    const { scan } = await scanning()
    const switched = scan.selectCamera('f')
    await flush()
    expect(scanners[1]!.choice).toEqual({ deviceId: 'f' })
    scanners[1]!.pending.resolve()
    scanners[0]!.pending.resolve()
    await switched
    await flush()
    expect(scanners.map((s) => s.on)).toEqual([false, true])
    expect(scan.cameraState.value).toBe('active')
    scanners[0]!.onDecoded('{"old camera"}')
    expect(read).not.toHaveBeenCalled()
  })

  it('leaving Home turns a running camera off and silences a pending one', async () => {
    const { scan } = await scanning()
    scanners[0]!.pending.resolve()
    await flush()
    const retried = scan.retry()
    await flush()
    scan.dispose()
    scanners[1]!.pending.resolve()
    await retried
    await flush()
    expect(scanners.map((s) => s.on)).toEqual([false, false])
    scanners[1]!.onDecoded('{"late"}')
    expect(read).not.toHaveBeenCalled()
  })

  it('a failed release is logged and the scan still stops', async () => {
    const { scan } = await scanning()
    scanners[0]!.pending.resolve()
    await flush()
    scanners[0]!.stop = () => Promise.reject(new Error('stuck'))
    await scan.stop()
    expect(console.error).toHaveBeenCalledWith('Failed to stop camera scanner:', expect.any(Error))
    expect(scan.open.value).toBe(false)
  })
})
