// How camera failures read to the user, and which camera to try first.

import { errorText } from '../failure'

export interface CameraInfo {
  id: string
  label: string
}

/** A DOM exception's name, or undefined for any other failure. */
function errorName(error: unknown): string | undefined {
  if (error !== null && typeof error === 'object' && 'name' in error) {
    const name = (error as { name: unknown }).name
    // Plain `Error`s carry the name "Error": that is no DOM exception name.
    if (typeof name === 'string' && name !== 'Error') return name
  }
  return undefined
}

export function isOverconstrained(error: unknown): boolean {
  const message = errorText(error).toLowerCase()
  return (
    errorName(error) === 'OverconstrainedError' ||
    message.includes('overconstrained') ||
    message.includes('invalid constraint')
  )
}

export function cameraErrorText(error: unknown): string {
  const name = errorName(error)
  const message = errorText(error)
  const lower = message.toLowerCase()
  const has = (...words: string[]) => words.some((word) => lower.includes(word))
  if (name === 'NotAllowedError' || has('permission', 'notallowed', 'denied', 'refus'))
    return 'Accès à la caméra refusé. Autorisez Vorn à utiliser votre webcam dans les réglages système, puis réessayez.'
  if (name === 'NotFoundError' || /no cameras? found/.test(lower) || has('notfound')) return 'Aucune caméra détectée.'
  if (name === 'NotReadableError' || has('notreadable', 'could not start', 'already in use', 'occup'))
    return 'La caméra est déjà utilisée par une autre application ou ne peut pas être ouverte.'
  if (has('mediadevices not supported', 'camera streaming not supported'))
    return 'La capture caméra n’est pas disponible dans cette version de l’application.'
  if (isOverconstrained(error))
    return 'La caméra sélectionnée ne prend pas en charge les réglages demandés. Essayez une autre caméra.'
  return `Impossible de démarrer la caméra : ${message}`
}

const PREFERRED = /(?:back|rear|environment|external|arri[eè]re|externe)/i

/** A camera facing away from the user, or one plugged in, before the first
 *  listed (usually the built-in front camera); undefined with none at all. */
export function chooseCamera(cameras: readonly CameraInfo[]): CameraInfo | undefined {
  return cameras.find((camera) => PREFERRED.test(camera.label)) ?? cameras[0]
}

/** The name of a camera in the drop-down list. */
export function cameraLabel(camera: CameraInfo, index: number): string {
  const label = camera.label.trim()
  return label === '' ? `Caméra ${index + 1}` : label
}

/** The error that listing reports when there is no camera. */
export function noCameraError(): Error {
  const error = new Error('No cameras found')
  error.name = 'NotFoundError'
  return error
}
