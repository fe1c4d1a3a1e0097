// Two real windows, Alice's and Bob's, both on the same real relay: the time
// from Alice pressing send to the message appearing in Bob's open chat, and
// the requests an idle window sends the relay each minute. Once through a
// relay that speaks only the first version of the exchange (polled every
// 5 s), once with waiting polls; both through a small counting proxy.
//
// Both times are read from the same clock: Alice's page notes Date.now()
// just before its send button is clicked, Bob's page when the bubble enters
// its chat (a mutation observer). Messages are sent at random moments, so
// that every phase of the old 5-second poll is sampled.

import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { eventually, Profile, sleep } from '../../e2e/lib/app'
import { addContact, person, profileOf, RELAY, setOrigins, startOnHome, type Person } from '../../e2e/history/window'
import { startRelay } from '../../e2e/lib/relay'
import { relayProxy, type RelayProxy } from '../../e2e/lib/relayProxy'
import { freePort, type WebDriver } from '../../e2e/lib/webdriver'

const STORE = `const store = (id) => document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get(id);`
const OLD_INTERVAL_MS = 5000

const began = Date.now()
function progress(text: string): void {
  process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${text}\n`)
}

/** Nearest-rank percentile of `values` (sorted here), 0 < p ≤ 100. */
export function percentile(values: readonly number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b)
  const rank = Math.ceil((p / 100) * sorted.length)
  return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1] ?? Number.NaN
}

interface Run {
  name: string
  latencies: number[]
  idlePerClientPerMinute: number
}

async function openChat(driver: WebDriver, name: string): Promise<void> {
  await driver.click(await driver.find('.tab:nth-child(1)'))
  const names = await driver.run<string[]>("return [...document.querySelectorAll('.contact-name')].map((e) => e.textContent.trim())")
  const index = names.indexOf(name)
  if (index < 0) throw new Error(`no contact ${name}`)
  await driver.click(await driver.find(`.contact-item:nth-child(${index + 1}) .btn-icon:nth-child(2)`))
  await eventually(
    () => driver.run<string>("return document.querySelector('.chat-name')?.textContent.trim() ?? ''"),
    (shown) => shown === name,
    `the chat with ${name}`,
  )
}

/** Notes in the page when each received bubble first enters the chat. */
function watchArrivals(driver: WebDriver): Promise<void> {
  return driver.run(`
    const seen = new Map(); const waiting = new Map();
    const look = () => {
      for (const b of document.querySelectorAll('.message.received .message-bubble')) {
        const t = b.textContent.trim();
        if (seen.has(t)) continue;
        seen.set(t, Date.now());
        waiting.get(t)?.(seen.get(t));
      }
    };
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
    look();
    window.__arrival = (t) => seen.has(t) ? Promise.resolve(seen.get(t)) : new Promise((r) => waiting.set(t, r));`)
}

/** Types `message` and clicks send; the time of the click. */
function sendNow(driver: WebDriver, message: string): Promise<number> {
  return driver.run<number>(
    `const f = document.querySelector('.message-input'); f.value = args[0]; f.dispatchEvent(new Event('input'));
     await new Promise((r) => requestAnimationFrame(r));
     const at = Date.now(); document.querySelector('.btn-send').click(); return at;`,
    message,
  )
}

function online(driver: WebDriver): Promise<string> {
  return eventually(() => driver.run<string>(`${STORE} return store('app').connectionStatus`), (s) => s === 'online', 'a relay answering', 600)
}

async function measure(
  name: string,
  proxy: RelayProxy,
  alice: WebDriver,
  bob: WebDriver,
  messages: number,
  idleMs: number,
): Promise<Run> {
  for (const driver of [alice, bob]) await setOrigins(driver, [proxy.origin])
  await online(bob)
  await online(alice)
  progress(`${name}: both windows receiving`)
  // One message first, so that both sides run in their steady state.
  const warm = `${name} : premier`
  const warmArrival = bob.run<number>('return await window.__arrival(args[0])', warm)
  const warmSent = await sendNow(alice, warm)
  progress(`${name}: first message after ${(await warmArrival) - warmSent} ms`)

  const latencies: number[] = []
  for (let i = 0; i < messages; i++) {
    await sleep(Math.random() * OLD_INTERVAL_MS)
    const text = `${name} ${i + 1}`
    const arrival = bob.run<number>('return await window.__arrival(args[0])', text)
    const sent = await sendNow(alice, text)
    latencies.push((await arrival) - sent)
    if ((i + 1) % 10 === 0) progress(`${name}: ${i + 1} of ${messages}, median so far ${percentile(latencies, 50)} ms`)
  }

  // Idle: what reaches the relay while nobody writes (receipts settled first).
  await sleep(3000)
  const before = [...proxy.counts.values()].reduce((a, b) => a + b, 0)
  await sleep(idleMs)
  const after = [...proxy.counts.values()].reduce((a, b) => a + b, 0)
  const idlePerClientPerMinute = (after - before) / 2 / (idleMs / 60_000)
  progress(`${name}: ${idlePerClientPerMinute.toFixed(1)} requests per idle client per minute`)
  return { name, latencies, idlePerClientPerMinute }
}

/** Runs both ways, `messages` each, and gives the table. */
export async function runDeliveryBench(messages = 50, idleMs = 120_000): Promise<string> {
  const work = mkdtempSync(join(tmpdir(), 'vorn-bench-delivery-'))
  const ports: [number, number] = [await freePort(), await freePort()]
  // Waiting polls are signed for the relay's name: the counting proxy's here.
  const waiting = await relayProxy(ports[0])
  const old = await relayProxy(ports[0], { version1Only: true })
  const relay = await startRelay(RELAY, join(work, 'relay.db'), ['--public-origin', waiting.origin], ports)
  const people: Array<[Person, Profile]> = [person(), person()].map((p) => [p, profileOf(p)])
  const [[alice, aliceProfile], [bob, bobProfile]] = people as [[Person, Profile], [Person, Profile]]
  const drivers: WebDriver[] = []
  try {
    const a = await startOnHome(aliceProfile)
    drivers.push(a)
    const b = await startOnHome(bobProfile)
    drivers.push(b)
    await addContact(a, bob, 'Bob')
    await addContact(b, alice, 'Alice')
    await openChat(a, 'Bob')
    await openChat(b, 'Alice')
    await watchArrivals(b)
    progress('two windows open on their chats')
    const runs = [
      await measure('polling every 5 s (version 1)', old, a, b, messages, idleMs),
      await measure('waiting polls (version 2)', waiting, a, b, messages, idleMs),
    ]
    const rows = runs.map(
      (r) =>
        `| ${r.name} | ${r.latencies.length} | ${percentile(r.latencies, 50)} | ${percentile(r.latencies, 99)} | ` +
        `${Math.max(...r.latencies)} | ${r.idlePerClientPerMinute.toFixed(1)} |`,
    )
    return [
      'Delivery latency, two real windows on one loopback relay (ms from pressing send to the bubble in the open chat)',
      '',
      '| receiving | messages | median | p99 | max | idle requests per client per minute |',
      '|---|---|---|---|---|---|',
      ...rows,
    ].join('\n')
  } finally {
    for (const driver of drivers) await driver.quit()
    for (const [, profile] of people) await profile.remove()
    await waiting.close()
    await old.close()
    await relay.stop()
    rmSync(work, { recursive: true, force: true })
  }
}
