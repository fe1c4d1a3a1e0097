import { describe, expect, it } from 'vitest'
import { wordList } from '../crypto'
import { checkPhrase, editDistance, nearestWords, phraseProblem } from './phraseCheck'

const TWELVE = 'abandon ability able about above absent absorb abstract absurd abuse access catalog'

describe('the recovery phrase word check', () => {
  it.each([
    ['twelve known words', TWELVE, true, ''],
    ['a trailing space and a final line break', `${TWELVE} \n`, true, ''],
    ['"catalogue" for "catalog"', TWELVE.replace('catalog', 'catalogue'), false, 'Mot inconnu : catalogue (vouliez-vous dire catalog ?)'],
    ['a capital letter', TWELVE.replace('abandon', 'Abandon'), false, 'Mot inconnu : Abandon (vouliez-vous dire abandon ?)'],
    ['a word far from every list word', TWELVE.replace('able', 'xqzvw'), false, 'Mot inconnu : xqzvw'],
    ['eleven words', TWELVE.replace(' catalog', ''), false, ''],
    ['thirteen words', `${TWELVE} zoo`, false, 'La phrase compte 13 mots ; il en faut 12.'],
    ['nothing', '', false, ''],
  ])('%s', (_name, text, complete, problem) => {
    const check = checkPhrase(text)
    expect(check.complete).toBe(complete)
    expect(phraseProblem(check)).toBe(problem)
  })

  it('waits while the last word is still being typed, and names it once a space follows', () => {
    expect(phraseProblem(checkPhrase('abandon abi'))).toBe('')
    expect(phraseProblem(checkPhrase('abandon abi '))).toMatch(/^Mot inconnu : abi/)
    // No list word begins so: it cannot become one.
    expect(phraseProblem(checkPhrase('abandon abq'))).toMatch(/^Mot inconnu : abq/)
  })

  it('names each unknown word once, in order', () => {
    const check = checkPhrase('foo abandon foo qux ')
    expect(check.unknown.map((u) => u.word)).toEqual(['foo', 'qux'])
  })

  it('gives the words joined by single spaces, as a generated phrase is', () => {
    expect(checkPhrase(`  abandon\t ability\n\nable  `).normalized).toBe('abandon ability able')
  })

  it('suggests the nearest list words, a swap of two letters counting as one edit', () => {
    expect(editDistance('catalgo', 'catalog')).toBe(1)
    expect(editDistance('', 'abc')).toBe(3)
    expect(nearestWords('catalgo')[0]).toBe('catalog')
    expect(nearestWords('abandn')).toEqual(['abandon'])
    expect(nearestWords('xqzvw')).toEqual([])
    expect(nearestWords('cat').length).toBeLessThanOrEqual(3)
  })

  it('checks a long pasted text, with no suggestion for a word longer than any list word', () => {
    const check = checkPhrase(`${'x'.repeat(100_000)} ${wordList.slice(0, 2000).join(' ')}`)
    expect(check.complete).toBe(false)
    expect(check.unknown[0]?.suggestions).toEqual([])
  })
})
