import { describe, expect, it } from 'vitest'
import { asError, attempt, attemptNow, errorText } from './result'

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

  it('keeps what work threw, synchronously or not, as a failure value', async () => {
    expect(attemptNow(() => JSON.parse('{'))).toMatchObject({ ok: false })
    expect(attemptNow(() => 2)).toEqual({ ok: true, value: 2 })
    await expect(attempt(() => 1)).resolves.toEqual({ ok: true, value: 1 })
    await expect(attempt(() => Promise.reject(new Error('late')))).resolves.toEqual({ ok: false, error: 'late' })
    await expect(
      attempt(() => {
        throw 'at once'
      }),
    ).resolves.toEqual({ ok: false, error: 'at once' })
  })
})
