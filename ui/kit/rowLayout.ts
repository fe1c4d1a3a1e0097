// Where each row of a long list sits, from the heights measured so far and an
// estimate for the rest, and which rows a view of the list needs.

/** The top of every row and, last, the end of the list: `n + 1` offsets. */
export function rowOffsets(count: number, heightOf: (index: number) => number): Float64Array {
  const offsets = new Float64Array(count + 1)
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i]! + heightOf(i)
  return offsets
}

/** The row that covers `y` (the last row for a `y` past the end, 0 before the start). */
export function rowAt(offsets: Float64Array, y: number): number {
  const count = offsets.length - 1
  if (count <= 0) return 0
  let low = 0
  let high = count - 1
  while (low < high) {
    const middle = (low + high + 1) >> 1
    if (offsets[middle]! <= y) low = middle
    else high = middle - 1
  }
  return low
}

export interface RowRange {
  /** First row drawn. */
  start: number
  /** One past the last row drawn. */
  end: number
}

/** The rows that meet the view from `top` to `bottom` (list coordinates),
 *  widened by `margin` pixels on both sides. */
export function rowsInView(offsets: Float64Array, top: number, bottom: number, margin: number): RowRange {
  const count = offsets.length - 1
  if (count <= 0) return { start: 0, end: 0 }
  const start = rowAt(offsets, Math.max(0, top - margin))
  const end = Math.min(count, rowAt(offsets, Math.max(0, bottom + margin)) + 1)
  return { start, end: Math.max(start + 1, end) }
}
