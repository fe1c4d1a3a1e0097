import { describe, expect, it } from 'vitest'
import { cameraErrorText, cameraLabel, chooseCamera, isOverconstrained } from './cameraErrors'

const dom = (name: string, message = '') => new DOMException(message, name)

const DENIED = 'Accès à la caméra refusé. Autorisez Vorn à utiliser votre webcam dans les réglages système, puis réessayez.'
const NONE = 'Aucune caméra détectée.'
const BUSY = 'La caméra est déjà utilisée par une autre application ou ne peut pas être ouverte.'
const UNSUPPORTED = 'La capture caméra n’est pas disponible dans cette version de l’application.'
const CONSTRAINTS = 'La caméra sélectionnée ne prend pas en charge les réglages demandés. Essayez une autre caméra.'

describe('camera error texts', () => {
  it.each<[string, unknown, string]>([
    ['NotAllowedError', dom('NotAllowedError'), DENIED],
    ['a refusal in the message', new Error('Permission refusée'), DENIED],
    ['"denied" in any case', 'Access DENIED by user', DENIED],
    ['NotFoundError', dom('NotFoundError'), NONE],
    ['"no camera found"', new Error('No camera found'), NONE],
    ['"no cameras found"', 'no cameras found on this device', NONE],
    ['NotReadableError', dom('NotReadableError', 'x'), BUSY],
    ['"could not start"', new Error('Could not start video source'), BUSY],
    ['"occupée"', 'Caméra occupée', BUSY],
    ['no mediaDevices', new Error('mediaDevices not supported'), UNSUPPORTED],
    ['OverconstrainedError', dom('OverconstrainedError'), CONSTRAINTS],
    ['"invalid constraint"', new Error('Invalid constraint: deviceId'), CONSTRAINTS],
    ['a denied over-constraint (first row wins)', dom('OverconstrainedError', 'permission denied'), DENIED],
    ['anything else', new Error('boom'), 'Impossible de démarrer la caméra : boom'],
    ['a thrown value', 42, 'Impossible de démarrer la caméra : 42'],
  ])('%s', (_, error, text) => {
    expect(cameraErrorText(error)).toBe(text)
  })

  it('knows an over-constraint error by name or message only', () => {
    expect(isOverconstrained(dom('OverconstrainedError'))).toBe(true)
    expect(isOverconstrained(new Error('OVERCONSTRAINED'))).toBe(true)
    expect(isOverconstrained(dom('NotReadableError'))).toBe(false)
  })
})

describe('the camera choice', () => {
  const cam = (label: string, id = label) => ({ id, label })

  it.each([
    [[cam('Front'), cam('Back Camera')], 'Back Camera'],
    [[cam('FaceTime HD'), cam('USB External webcam')], 'USB External webcam'],
    [[cam('Caméra avant'), cam('Caméra ARRIÈRE')], 'Caméra ARRIÈRE'],
    [[cam('Caméra avant'), cam('camera arriere')], 'camera arriere'],
    [[cam('a'), cam('Webcam externe'), cam('rear')], 'Webcam externe'],
    [[cam('Integrated'), cam('')], 'Integrated'],
    [[cam(''), cam('')], ''],
  ])('among %j takes %s', (cameras, label) => {
    expect(chooseCamera(cameras)?.label).toBe(label)
  })

  it('has nothing to choose without cameras', () => {
    expect(chooseCamera([])).toBeUndefined()
  })

  it('names an unlabelled camera by its position', () => {
    expect(cameraLabel(cam('  '), 1)).toBe('Caméra 2')
    expect(cameraLabel(cam(' Integrated '), 0)).toBe('Integrated')
  })
})
