// A camera QR scanner of our own: lists the cameras, films one into a page
// area, and decodes a frame at a steady rate with the same QR reader as
// image import. Failures are the browser's own (DOMException name and
// message), so callers can tell a refusal from a missing or busy camera.

import { readQrCode } from '../qr/reader'

export interface CameraDevice {
  id: string
  label: string
}

/** A camera asked for by id, as a preference; or, empty, any camera. */
export type CameraChoice = { deviceId: string } | Record<string, never>

export interface ScanConfig {
  /** Frames decoded per second. */
  fps: number
  /** Side of the square scan box drawn over the picture, in CSS pixels. */
  qrbox: number
}

export interface CameraQrScanner {
  /** Films the camera into the area and calls `onDecoded` with the text of
   *  each frame in which a code is read. Resolves once the picture runs. */
  start(camera: CameraChoice, config: ScanConfig, onDecoded: (text: string) => void): Promise<void>
  readonly isScanning: boolean
  /** Stops decoding and turns the camera off. */
  stop(): Promise<void>
  /** Empties the area. A start still under way turns its camera off as soon
   *  as it has one and fails. */
  clear(): void
}

function mediaDevices(): MediaDevices {
  const devices = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices
  if (devices?.getUserMedia === undefined) throw new Error('mediaDevices not supported')
  return devices
}

async function videoInputs(devices: MediaDevices): Promise<MediaDeviceInfo[]> {
  return (await devices.enumerateDevices()).filter((device) => device.kind === 'videoinput')
}

function stopTracks(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop()
}

/** The cameras, in the system's order. Browsers hide ids and labels until
 *  the page may use a camera, so a first short capture asks for that. */
export async function listCameras(): Promise<CameraDevice[]> {
  const devices = mediaDevices()
  let inputs = await videoInputs(devices)
  if (inputs.length === 0) return []
  if (inputs.some((input) => input.deviceId === '' || input.label === '')) {
    stopTracks(await devices.getUserMedia({ video: true, audio: false }))
    inputs = await videoInputs(devices)
  }
  return inputs.map((input) => ({ id: input.deviceId, label: input.label }))
}

/** The decode step: one frame of a video (or any picture source) read for a
 *  QR code. Keeps one canvas for every frame. */
export class FrameDecoder {
  private readonly canvas = document.createElement('canvas')
  private readonly context = this.canvas.getContext('2d', { willReadFrequently: true })

  async decode(source: CanvasImageSource, width: number, height: number): Promise<string | null> {
    if (this.context === null || width === 0 || height === 0) return null
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width
      this.canvas.height = height
    }
    this.context.drawImage(source, 0, 0, width, height)
    return readQrCode(this.context.getImageData(0, 0, width, height))
  }
}

function released(): DOMException {
  return new DOMException('The scanner was cleared while its camera was starting', 'AbortError')
}

class VideoQrScanner implements CameraQrScanner {
  private stream: MediaStream | null = null
  private video: HTMLVideoElement | null = null
  private timer: ReturnType<typeof setInterval> | undefined
  private scanning = false
  private cleared = false
  private readonly elements: HTMLElement[] = []

  constructor(private readonly areaId: string) {}

  get isScanning(): boolean {
    return this.scanning
  }

  async start(camera: CameraChoice, config: ScanConfig, onDecoded: (text: string) => void): Promise<void> {
    if (this.scanning || this.stream !== null) throw new Error('The scanner is already started')
    const area = document.getElementById(this.areaId)
    if (area === null) throw new Error(`No scanner area ${this.areaId}`)
    const video: MediaTrackConstraints = 'deviceId' in camera ? { deviceId: camera.deviceId } : {}
    const stream = await mediaDevices().getUserMedia({ video, audio: false })
    if (this.cleared) {
      stopTracks(stream)
      throw released()
    }
    this.stream = stream
    try {
      this.video = await this.show(area, stream, config)
    } catch (error) {
      this.turnOff()
      throw error
    }
    if (this.cleared) {
      this.turnOff()
      throw released()
    }
    this.scanning = true
    this.decodeEvery(1000 / config.fps, onDecoded)
  }

  private async show(area: HTMLElement, stream: MediaStream, config: ScanConfig): Promise<HTMLVideoElement> {
    const video = document.createElement('video')
    video.className = 'qr-video'
    video.muted = true
    video.playsInline = true
    video.setAttribute('aria-hidden', 'true')
    video.srcObject = stream
    const box = document.createElement('div')
    box.className = 'qr-scan-box'
    box.style.setProperty('--qr-box', `${config.qrbox}px`)
    box.setAttribute('aria-hidden', 'true')
    area.append(video, box)
    this.elements.push(video, box)
    await video.play()
    return video
  }

  private decodeEvery(intervalMs: number, onDecoded: (text: string) => void): void {
    const decoder = new FrameDecoder()
    let busy = false
    // A slow frame is skipped rather than queued, so decoding never falls
    // behind the picture.
    this.timer = setInterval(() => {
      const video = this.video
      if (busy || !this.scanning || video === null) return
      busy = true
      decoder
        .decode(video, video.videoWidth, video.videoHeight)
        .then((text) => {
          if (text !== null && this.scanning) onDecoded(text)
        })
        .catch(() => {})
        .finally(() => (busy = false))
    }, intervalMs)
  }

  private turnOff(): void {
    this.scanning = false
    clearInterval(this.timer)
    this.timer = undefined
    if (this.video !== null) {
      this.video.pause()
      this.video.srcObject = null
      this.video = null
    }
    if (this.stream !== null) stopTracks(this.stream)
    this.stream = null
  }

  async stop(): Promise<void> {
    this.turnOff()
  }

  clear(): void {
    this.cleared = true
    this.turnOff()
    for (const element of this.elements.splice(0)) element.remove()
  }
}

export function createCameraQrScanner(areaId: string): CameraQrScanner {
  return new VideoQrScanner(areaId)
}
