// The scanner dialog's work: list the cameras, start the chosen one (then
// any camera when it refuses its constraints), hand decoded texts to the
// contact reading, and stop. Listing and starting take time; every start,
// stop and leaving of Home takes a new attempt number, and a step that
// resumes under an old number releases what it started and changes nothing.

import { ref, type Ref } from 'vue'
import type { CameraChoice, CameraQrScanner } from './camera/qrScanner'
import { cameraErrorText, chooseCamera, isOverconstrained, noCameraError, type CameraInfo } from './cameraErrors'

export type CameraState = 'idle' | 'loading' | 'active' | 'error'
export type ScanMode = 'none' | 'native' | 'web'

export const SCANNER_AREA = 'qr-reader'
const SCAN_CONFIG = { fps: 10, qrbox: 220 }

export interface CameraPlatform {
  listCameras(): Promise<CameraInfo[]>
  createScanner(areaId: string): CameraQrScanner
  /** Resolves once the dialog's scanner area is in the page. */
  areaReady(): Promise<void>
}

export interface CameraScan {
  open: Ref<boolean>
  mode: Ref<ScanMode>
  cameraState: Ref<CameraState>
  cameras: Ref<CameraInfo[]>
  selectedCamera: Ref<string | null>
  settingsShown: Ref<boolean>
  start(): Promise<void>
  retry(): Promise<void>
  selectCamera(id: string): Promise<void>
  stop(): Promise<void>
  dispose(): void
}

export function useCameraScan(
  platform: CameraPlatform,
  scanError: Ref<string>,
  /** Reads a decoded text; true when it named a contact. */
  readScannedText: (text: string) => boolean,
): CameraScan {
  const open = ref(false)
  const mode = ref<ScanMode>('none')
  const cameraState = ref<CameraState>('idle')
  const cameras = ref<CameraInfo[]>([])
  const selectedCamera = ref<string | null>(null)
  const settingsShown = ref(false)
  let running: CameraQrScanner | null = null
  let attempts = 0

  const current = (attempt: number) => attempt === attempts

  async function release(scanner: CameraQrScanner, log: boolean): Promise<void> {
    if (running === scanner) running = null
    try {
      if (scanner.isScanning) await scanner.stop()
      scanner.clear()
    } catch (error) {
      if (log) console.error('Failed to stop camera scanner:', error)
    }
  }

  async function releaseRunning(log = true): Promise<void> {
    if (running !== null) await release(running, log)
  }

  async function startCamera(attempt: number): Promise<void> {
    const camera = selectedCamera.value
    if (camera === null || mode.value !== 'web') return
    scanError.value = ''
    cameraState.value = 'loading'
    await releaseRunning()
    if (!current(attempt)) return
    const tries: CameraChoice[] = [{ deviceId: camera }, {}]
    let lastError: unknown
    for (const [index, choice] of tries.entries()) {
      const scanner = platform.createScanner(SCANNER_AREA)
      running = scanner
      try {
        await scanner.start(choice, SCAN_CONFIG, (text) => {
          if (current(attempt) && readScannedText(text)) void stop()
        })
      } catch (error) {
        console.error(`Desktop camera start strategy ${index + 1} failed:`, error)
        await release(scanner, true)
        if (!current(attempt)) return
        lastError = error
        if (isOverconstrained(error)) continue
        break
      }
      if (!current(attempt)) {
        await release(scanner, true)
        return
      }
      cameraState.value = 'active'
      return
    }
    cameraState.value = 'error'
    scanError.value = cameraErrorText(lastError)
  }

  async function start(): Promise<void> {
    scanError.value = ''
    settingsShown.value = false
    // The native scanner of a mobile host would be taken here (see
    // usesNativeScanner); this host always films through the page.
    open.value = true
    mode.value = 'web'
    cameraState.value = 'loading'
    const attempt = ++attempts
    try {
      await platform.areaReady()
      const list = await platform.listCameras()
      if (!current(attempt)) return
      cameras.value = list.map(({ id, label }) => ({ id, label }))
      const chosen = chooseCamera(list)
      if (chosen === undefined) throw noCameraError()
      selectedCamera.value = chosen.id
    } catch (error) {
      if (!current(attempt)) return
      await releaseRunning()
      cameraState.value = 'error'
      scanError.value = cameraErrorText(error)
      return
    }
    await startCamera(attempt)
  }

  function restart(): Promise<void> {
    return startCamera(++attempts)
  }

  function selectCamera(id: string): Promise<void> {
    selectedCamera.value = id
    return restart()
  }

  async function stop(): Promise<void> {
    attempts++
    open.value = false
    mode.value = 'none'
    cameraState.value = 'idle'
    cameras.value = []
    selectedCamera.value = null
    scanError.value = ''
    settingsShown.value = false
    document.documentElement.classList.remove('native-scan-active')
    await releaseRunning()
  }

  function dispose(): void {
    attempts++
    document.documentElement.classList.remove('native-scan-active')
    void releaseRunning(false)
  }

  return { open, mode, cameraState, cameras, selectedCamera, settingsShown, start, retry: restart, selectCamera, stop, dispose }
}
