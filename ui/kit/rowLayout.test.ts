import { describe, expect, it } from 'vitest'
import { rowAt, rowOffsets, rowsInView } from './rowLayout'

describe('the layout of a long list', () => {
  const offsets = rowOffsets(5, (i) => [10, 20, 30, 40, 50][i]!)

  it('places each row after the ones above it', () => {
    expect([...offsets]).toEqual([0, 10, 30, 60, 100, 150])
  })

  it.each([
    ['before the start', -5, 0],
    ['the top of the first row', 0, 0],
    ['inside the second row', 15, 1],
    ['the top edge between two rows', 30, 2],
    ['the last row', 149, 4],
    ['past the end', 1000, 4],
  ])('finds the row at %s', (_name, y, row) => {
    expect(rowAt(offsets, y)).toBe(row)
  })

  it.each([
    ['the rows a view meets', 15, 65, 0, { start: 1, end: 4 }],
    ['a margin on both sides', 35, 45, 10, { start: 1, end: 3 }],
    ['a view past the end keeps the last row', 500, 600, 0, { start: 4, end: 5 }],
    ['a view of the whole list', 0, 1000, 100, { start: 0, end: 5 }],
  ])('draws %s', (_name, top, bottom, margin, range) => {
    expect(rowsInView(offsets, top, bottom, margin)).toEqual(range)
  })

  it('draws nothing of an empty list', () => {
    expect(rowsInView(rowOffsets(0, () => 10), 0, 100, 50)).toEqual({ start: 0, end: 0 })
  })

  it('lays out 100,000 rows', () => {
    const big = rowOffsets(100_000, () => 64)
    expect(big[100_000]).toBe(6_400_000)
    expect(rowsInView(big, 640_000, 640_640, 0)).toEqual({ start: 10_000, end: 10_011 })
  })
})
