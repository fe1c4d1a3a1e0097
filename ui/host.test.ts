import { afterEach, describe, expect, it } from 'vitest'
import { invoke, isInHost, readHostEvent } from './host'
import { errorText } from './failure'

type Global = { window?: { __VORN_HOST__?: unknown } }
const g = globalThis as unknown as Global

afterEach(() => {
  delete g.window
})

describe('host bridge', () => {
  it('knows when no host is present', async () => {
    expect(isInHost()).toBe(false)
    await expect(invoke('push_envelope')).rejects.toEqual(new Error('Host unavailable'))
  })

  it('passes command, arguments and result through', async () => {
    const calls: unknown[] = []
    g.window = { __VORN_HOST__: { invoke: async (c: string, a: unknown) => (calls.push([c, a]), [1, 2]) } }
    expect(isInHost()).toBe(true)
    await expect(invoke('poll_envelopes', { port: 1 })).resolves.toEqual([1, 2])
    await expect(invoke('poll_envelopes', { port: 2 })).resolves.toEqual([1, 2])
    expect(calls).toEqual([
      ['poll_envelopes', { port: 1 }],
      ['poll_envelopes', { port: 2 }],
    ])
  })

  it.each([
    ['an Error from the web view', new Error('Command nope not found'), 'Command nope not found'],
    ['a plain string', 'Connection timeout', 'Connection timeout'],
    ['an object with a message', { message: 'Empty response' }, 'Empty response'],
    ['anything else', 42, '42'],
  ])('rejects with an Error carrying the text for %s', async (_name, reason, text) => {
    g.window = { __VORN_HOST__: { invoke: () => Promise.reject(reason) } }
    await expect(invoke('x')).rejects.toEqual(new Error(text))
    expect(errorText(reason)).toBe(text)
  })
})

describe('host events', () => {
  it.each([
    [{ event: 'open-conversation', peer: 'alice' }, { event: 'open-conversation', peer: 'alice' }],
    [{ event: 'focus', focused: false }, { event: 'focus', focused: false }],
    [{ event: 'open-conversation', peer: '' }, null],
    [{ event: 'open-conversation', peer: 3 }, null],
    [{ event: 'focus', focused: 'yes' }, null],
    [{ event: 'unknown' }, null],
    ['open-conversation', null],
    [null, null],
  ])('reads %j as %j', (detail, read) => {
    expect(readHostEvent(detail)).toEqual(read)
  })
})
