// Which envelopes were already filed. A relay may hand an envelope out again
// (its removal after a delivery can be lost in a crash), so each
// (sender, message id) is filed once. Kept in memory and bounded: the relay
// hands out the oldest envelopes first, so a repeat comes soon after the
// first delivery.

const REMEMBERED = 10_000

export class FiledEnvelopes {
  private readonly seen = new Set<string>()

  constructor(private readonly capacity = REMEMBERED) {}

  /** Whether (sender, messageId) was filed for this recipient. */
  has(recipient: string, sender: string, messageId: string): boolean {
    return this.seen.has(JSON.stringify([recipient, sender, messageId]))
  }

  /** True the first time this recipient sees (sender, messageId); false for a repeat. */
  first(recipient: string, sender: string, messageId: string): boolean {
    const key = JSON.stringify([recipient, sender, messageId])
    if (this.seen.has(key)) return false
    this.seen.add(key)
    if (this.seen.size > this.capacity) {
      const oldest = this.seen.values().next().value
      if (oldest !== undefined) this.seen.delete(oldest)
    }
    return true
  }
}
