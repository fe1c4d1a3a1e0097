// Checks a typed recovery phrase against the word list before restoring: a
// typo would otherwise make another identity without a word (any text gives
// keys). The list's words are the only ones a generated phrase holds.

import { wordList } from '../crypto'

export const PHRASE_WORDS = 12

const known = new Set(wordList)

export interface UnknownWord {
  word: string
  /** The nearest list words, closest first; empty when none is close. */
  suggestions: string[]
}

export interface PhraseCheck {
  /** The words as typed, in order. */
  words: string[]
  /** The typed words not in the list, each once, in order of appearance. */
  unknown: UnknownWord[]
  /** Twelve words, all in the list: the phrase may be restored. */
  complete: boolean
  /** The phrase as it was generated: the words joined by single spaces. */
  normalized: string
}

/** Edit distance where swapping two neighbouring letters counts as one edit. */
export function editDistance(a: string, b: string): number {
  const rows = a.length + 1
  const cols = b.length + 1
  const d: number[] = new Array<number>(rows * cols).fill(0)
  for (let i = 0; i < rows; i++) d[i * cols] = i
  for (let j = 0; j < cols; j++) d[j] = j
  for (let i = 1; i < rows; i++) {
    for (let j = 1; j < cols; j++) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1
      let best = Math.min(d[(i - 1) * cols + j]! + 1, d[i * cols + j - 1]! + 1, d[(i - 1) * cols + j - 1]! + cost)
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) best = Math.min(best, d[(i - 2) * cols + j - 2]! + 1)
      d[i * cols + j] = best
    }
  }
  return d[rows * cols - 1]!
}

/** Up to `count` list words nearest to `word`: within a third of its length
 *  in edits (at least two), closest first, then in list order. */
export function nearestWords(word: string, count = 3): string[] {
  const lower = word.toLowerCase()
  const limit = Math.max(2, Math.floor(lower.length / 3))
  const scored: { word: string; distance: number }[] = []
  for (const candidate of known) {
    if (Math.abs(candidate.length - lower.length) > limit) continue
    const distance = editDistance(lower, candidate)
    if (distance <= limit) scored.push({ word: candidate, distance })
  }
  // A stable sort keeps list order among equals.
  return scored.sort((x, y) => x.distance - y.distance).slice(0, count).map((s) => s.word)
}

/**
 * The word check of a typed phrase. A last word still being typed (no
 * space after it) that begins a list word is not reported yet.
 */
export function checkPhrase(text: string): PhraseCheck {
  const words = text.split(/\s+/u).filter((w) => w !== '')
  const typing = text !== '' && !/\s$/u.test(text) ? words[words.length - 1] : undefined
  const unknown: UnknownWord[] = []
  const seen = new Set<string>()
  words.forEach((word, index) => {
    if (known.has(word) || seen.has(word)) return
    const last = index === words.length - 1
    if (last && typing !== undefined && wordList.some((w) => w.startsWith(word))) return
    seen.add(word)
    unknown.push({ word, suggestions: nearestWords(word) })
  })
  const allKnown = words.every((w) => known.has(w))
  return { words, unknown, complete: allKnown && words.length === PHRASE_WORDS, normalized: words.join(' ') }
}

/** What the restore form says of a check, or '' when nothing is wrong yet. */
export function phraseProblem(check: PhraseCheck): string {
  const first = check.unknown[0]
  if (first !== undefined) {
    const hint = first.suggestions.length > 0 ? ` (vouliez-vous dire ${first.suggestions.join(', ')} ?)` : ''
    return `Mot inconnu : ${first.word}${hint}`
  }
  if (check.words.length > PHRASE_WORDS) return `La phrase compte ${check.words.length} mots ; il en faut ${PHRASE_WORDS}.`
  return ''
}
