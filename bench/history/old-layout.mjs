// The old layout for comparison: every conversation and message in two
// local storage items, both rewritten in full on each added message. Runs in
// Node: the cost measured is building the two texts (the page's
// JSON.stringify of both members); the web view's local storage takes about
// 5,000,000 characters per origin, so the layout fails where the two texts
// pass that, and every write after it throws.
const QUOTA = 5_000_000
const CONVERSATIONS = 100
const sizes = process.argv.slice(2).map(Number)
if (sizes.length === 0) sizes.push(1_000, 100_000, 1_000_000)

const pad = (i) => `peer${i % CONVERSATIONS}`.padEnd(43, 'x')
const text = (i) => {
  let t = `Message ${i} `
  while (t.length < 100) t += 'lorem ipsum '
  return t
}
function message(i, sent) {
  const id = `${i.toString(16).padStart(8, '0')}-0000-4000-8000-${i.toString(16).padStart(12, '0')}`
  const me = 'm'.repeat(43)
  return { id, content: text(i), from: sent ? me : pad(i), to: sent ? pad(i) : me, timestamp: 1_700_000_000_000 + i, sent }
}

function add(state, i) {
  const m = message(i, false)
  const peer = pad(i)
  ;(state.messages[peer] ??= []).push(m)
  let c = state.conversations.find((x) => x.peerPublicKey === peer)
  if (c === undefined) state.conversations.push((c = { peerPublicKey: peer, lastMessage: '', lastMessageAt: 0, unread: 0 }))
  c.lastMessage = m.content
  c.lastMessageAt = m.timestamp
  c.unread += 1
  state.conversations.sort((a, b) => b.lastMessageAt - a.lastMessageAt)
  const written = JSON.stringify(state.conversations).length + JSON.stringify(state.messages).length
  if (written > QUOTA) throw new Error('QuotaExceededError')
}

const ms = (f) => {
  const t = performance.now()
  f()
  return performance.now() - t
}

console.log(`${'messages'.padStart(10)} ${'file one ms'.padStart(14)} ${'batch 200 ms'.padStart(16)} ${'open page ms'.padStart(12)} ${'chars/msg'.padStart(10)}`)
for (const size of sizes) {
  const state = { conversations: [], messages: Object.create(null) }
  let i = 0
  try {
    // The items grow by at least each record's own text: stop filling once
    // they cannot fit, as every write from there on throws.
    let chars = 0
    for (; i < size; i++) {
      const m = message(i, i % 3 === 0)
      chars += JSON.stringify(m).length + 1
      if (chars > QUOTA) throw new Error('QuotaExceededError')
      ;(state.messages[pad(i)] ??= []).push(m)
    }
    for (let p = 0; p < CONVERSATIONS; p++) {
      const list = state.messages[pad(p)]
      const last = list[list.length - 1]
      state.conversations.push({ peerPublicKey: pad(p), lastMessage: last.content, lastMessageAt: last.timestamp, unread: 0 })
    }
    const total = JSON.stringify(state.conversations).length + JSON.stringify(state.messages).length
    if (total > QUOTA) throw new Error('QuotaExceededError')
    const one = ms(() => add(state, i++))
    const batch = ms(() => {
      for (let k = 0; k < 200; k++) add(state, i++)
    })
    // Opening reads and parses both items whole.
    const itemC = JSON.stringify(state.conversations)
    const itemM = JSON.stringify(state.messages)
    const open = ms(() => {
      JSON.parse(itemC)
      JSON.parse(itemM)
    })
    const perMessage = (itemC.length + itemM.length) / i
    console.log(`${String(size).padStart(10)} ${one.toFixed(2).padStart(14)} ${batch.toFixed(1).padStart(16)} ${open.toFixed(2).padStart(12)} ${perMessage.toFixed(0).padStart(10)}`)
  } catch {
    console.log(`${String(size).padStart(10)} ${'fails: the items pass 5,000,000 characters (QuotaExceededError); every message after is lost'.padStart(10)}`)
  }
}
