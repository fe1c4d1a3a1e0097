import { describe, expect, it } from 'vitest'
import { backgroundWait, nextState, STATE_LABELS, type MessageState, type StateEvent } from './states'

describe('the state of an own message', () => {
  // Every state against every event: a state only moves forward, and
  // "Réessayer" is the one way back, from a failure.
  const table: Array<[MessageState, StateEvent, MessageState]> = [
    ['sending', 'confirmed', 'sent'],
    ['sending', 'receipt', 'received'],
    ['sending', 'gaveUp', 'failed'],
    ['sending', 'retry', 'sending'],
    ['failed', 'confirmed', 'sent'],
    ['failed', 'receipt', 'received'],
    ['failed', 'gaveUp', 'failed'],
    ['failed', 'retry', 'sending'],
    ['sent', 'confirmed', 'sent'],
    ['sent', 'receipt', 'received'],
    ['sent', 'gaveUp', 'sent'],
    ['sent', 'retry', 'sent'],
    ['received', 'confirmed', 'received'],
    ['received', 'receipt', 'received'],
    ['received', 'gaveUp', 'received'],
    ['received', 'retry', 'received'],
  ]
  it.each(table)('%s, then %s: %s', (state, event, after) => {
    expect(nextState(state, event)).toBe(after)
  })

  it('is shown in French', () => {
    expect(STATE_LABELS).toEqual({ sending: 'Envoi…', sent: 'Envoyé', received: 'Reçu', failed: "Échec de l'envoi" })
  })
})

describe('the wait between background passes', () => {
  it('doubles from 4 s and stays at 5 minutes', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 7, 100].map(backgroundWait)).toEqual([
      4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000,
    ])
  })
})
