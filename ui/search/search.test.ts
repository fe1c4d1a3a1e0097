import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { installHost, removeHost, FakeHost } from '../state/testing'
import { SEARCH_DELAY_MS, snippetParts, useSearch } from './search'

describe('snippet parts', () => {
  it.each([
    ['one mark', { snippet: "L'École", marks: [[2, 7]] }, ["L'", '[École]']],
    ['two marks out of order', { snippet: 'été, ÉTÉ', marks: [[5, 8], [0, 3]] }, ['[été]', ', ', '[ÉTÉ]']],
    ['overlapping marks', { snippet: 'abcdef', marks: [[0, 3], [2, 5]] }, ['[abc]', '[de]', 'f']],
    ['marks past the end', { snippet: 'abc', marks: [[1, 99], [50, 60]] }, ['a', '[bc]']],
    ['an empty or inverted mark', { snippet: 'abc', marks: [[2, 2], [2, 1]] }, ['abc']],
    ['cut on both sides', { snippet: 'mot', marks: [[0, 3]], cutBefore: true, cutAfter: true }, ['…', '[mot]', '…']],
  ])('%s', (_name, input, expected) => {
    const parts = snippetParts({ cutBefore: false, cutAfter: false, ...input, marks: input.marks as Array<[number, number]> })
    expect(parts.map((p) => (p.marked ? `[${p.text}]` : p.text))).toEqual(expected)
  })

  it('keeps markup as text', () => {
    const parts = snippetParts({ snippet: '<img src=x onerror=alert(1)>', marks: [[0, 4]], cutBefore: false, cutAfter: false })
    expect(parts.map((p) => p.text).join('')).toBe('<img src=x onerror=alert(1)>')
  })
})

describe('search as the user types', () => {
  let host: FakeHost
  beforeEach(() => {
    host = installHost(new FakeHost())
    vi.useFakeTimers()
    host.history.messages.push(
      { seq: 1, peer: 'alice', message: { id: 'a', content: "On va à l'École", from: 'alice', to: 'me', timestamp: 1, sent: false } },
      { seq: 2, peer: 'bob', message: { id: 'b', content: 'ecole fermée', from: 'me', to: 'bob', timestamp: 2, sent: true } },
    )
  })
  afterEach(() => {
    removeHost()
    vi.useRealTimers()
  })

  async function settle(): Promise<void> {
    await nextTick()
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS)
    await vi.runAllTimersAsync()
  }

  it('asks once typing pauses, newest first, and says when nothing matches', async () => {
    const search = useSearch()
    search.query.value = 'e'
    await nextTick()
    search.query.value = 'ECOLE'
    await settle()
    expect(host.commands().filter((c) => c === 'history:search')).toHaveLength(1)
    expect(search.results.value.map((r) => r.message.id)).toEqual(['b', 'a'])
    expect(search.state.value).toBe('done')
    search.query.value = 'rien'
    await settle()
    expect(search.results.value).toEqual([])
    expect(search.state.value).toBe('done')
    search.clear()
    await nextTick()
    expect(search.state.value).toBe('idle')
  })

  it('searches one conversation when given its peer', async () => {
    const search = useSearch(() => 'alice')
    search.query.value = 'ecole'
    await settle()
    expect(search.results.value.map((r) => r.peer)).toEqual(['alice'])
    expect(host.calls.find((c) => c.command === 'history:search')?.args).toMatchObject({ peer: 'alice' })
  })

  it('drops an answer to an older query and shows a failure', async () => {
    const search = useSearch()
    let release: () => void = () => undefined
    host.handlers.set('history:search', (args) => {
      if (args.query === 'slow') return new Promise((resolve) => (release = () => resolve({ found: [{ peer: 'x' }], older: null, cancelled: false })))
      throw 'Secret Service is locked'
    })
    search.query.value = 'slow'
    await settle()
    search.query.value = 'other'
    await settle()
    release()
    await vi.runAllTimersAsync()
    expect(search.state.value).toBe('failed')
    expect(search.error.value).toBe('Secret Service is locked')
    expect(search.results.value).toEqual([])
  })
})
