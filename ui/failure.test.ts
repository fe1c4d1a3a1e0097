import { describe, expect, it } from 'vitest'
import { asError, errorText } from './failure'

describe('failure texts', () => {
  it.each([
    ['a DOM exception', new DOMException('The quota has been exceeded.', 'QuotaExceededError'), 'The quota has been exceeded.'],
    ['an object whose message is not text', { message: 7 }, '[object Object]'],
    ['undefined', undefined, ''],
    ['null', null, ''],
  ])('reads %s', (_name, reason, text) => {
    expect(errorText(reason)).toBe(text)
  })

  it('keeps an Error as it is and makes one of anything else', () => {
    const error = new TypeError('bad')
    expect(asError(error)).toBe(error)
    expect(asError('Secret Service is locked')).toEqual(new Error('Secret Service is locked'))
  })
})
