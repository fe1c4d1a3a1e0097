// Searching what was said: the host opens the texts and matches them; the
// page asks as the user types and shows the excerpts it gets back.

import { ref, watch, type Ref } from 'vue'
import { invoke } from '../host'
import { errorText } from '../failure'
import type { Message } from '../state'

/** How long typing must pause before a search starts. */
export const SEARCH_DELAY_MS = 250
/** Results asked for at once. */
export const SEARCH_LIMIT = 50
export const NO_RESULT = 'Aucun résultat'

export interface SearchResult {
  peer: string
  seq: number
  message: Message
  snippet: string
  /** [start, end) stretches of `snippet` to highlight, in UTF-16 units. */
  marks: Array<[number, number]>
  cutBefore: boolean
  cutAfter: boolean
}

interface Findings {
  found: SearchResult[]
  older: number | null
  cancelled: boolean
}

export interface SnippetPart {
  text: string
  marked: boolean
}

/** The excerpt cut into plain and highlighted parts, with "…" where the
 *  message goes on. Marks out of order, overlapping or out of range are
 *  clamped, never trusted. */
export function snippetParts(result: Pick<SearchResult, 'snippet' | 'marks' | 'cutBefore' | 'cutAfter'>): SnippetPart[] {
  const text = result.snippet
  const parts: SnippetPart[] = []
  let at = 0
  const marks = [...result.marks].sort((a, b) => a[0] - b[0])
  for (const [rawStart, rawEnd] of marks) {
    const start = Math.max(at, Math.min(text.length, rawStart))
    const end = Math.max(start, Math.min(text.length, rawEnd))
    if (end === start) continue
    if (start > at) parts.push({ text: text.slice(at, start), marked: false })
    parts.push({ text: text.slice(start, end), marked: true })
    at = end
  }
  if (at < text.length) parts.push({ text: text.slice(at), marked: false })
  if (result.cutBefore) parts.unshift({ text: '…', marked: false })
  if (result.cutAfter) parts.push({ text: '…', marked: false })
  return parts
}

export type SearchState = 'idle' | 'searching' | 'done' | 'failed'

export interface Search {
  query: Ref<string>
  results: Ref<SearchResult[]>
  state: Ref<SearchState>
  error: Ref<string>
  clear(): void
  stop(): void
}

/** Searches as `query` changes, after a pause: every conversation, or only
 *  `peer()`'s when it gives one. An answer to an older query is dropped. */
export function useSearch(peer: () => string | undefined = () => undefined): Search {
  const query = ref('')
  const results = ref<SearchResult[]>([])
  const state = ref<SearchState>('idle')
  const error = ref('')
  let timer: ReturnType<typeof setTimeout> | undefined
  let asked = 0

  async function run(text: string, ticket: number): Promise<void> {
    const scope = peer()
    const args: Record<string, unknown> = { query: text, limit: SEARCH_LIMIT }
    if (scope !== undefined) args.peer = scope
    let answer: Findings
    try {
      answer = await invoke<Findings>('history:search', args)
    } catch (failure) {
      if (ticket !== asked) return
      state.value = 'failed'
      error.value = errorText(failure)
      results.value = []
      return
    }
    if (ticket !== asked) return
    if (answer.cancelled) return
    results.value = answer.found
    state.value = 'done'
  }

  const stopWatch = watch(query, (text) => {
    clearTimeout(timer)
    const ticket = ++asked
    if (text.trim() === '') {
      results.value = []
      state.value = 'idle'
      return
    }
    state.value = 'searching'
    timer = setTimeout(() => void run(text, ticket), SEARCH_DELAY_MS)
  })

  function clear(): void {
    query.value = ''
  }

  function stop(): void {
    clearTimeout(timer)
    asked++
    stopWatch()
  }

  return { query, results, state, error, clear, stop }
}
