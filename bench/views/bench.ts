// The views in the real window with large stores beside the same views with
// empty stores, in the same run: Home with N contacts and N conversations, a
// Chat of 10 × N messages opened and scrolled 1,000 messages back, and a poll
// batch of 200 messages arriving in that open chat through a real relay; N is
// 1,000 and 10,000 unless other scales are given.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import nacl from 'tweetnacl'
import { initCrypto, sealEnvelope, type EnvelopeJson } from '../../ui/crypto/index'
import { APP, eventually, openApp, Profile, ROOT } from '../../e2e/lib/app'
import { startRelay } from '../../e2e/lib/relay'
import type { WebDriver } from '../../e2e/lib/webdriver'
import { loadAverage, median } from '../lib/processes'

const RELAY = join(ROOT, process.env.BUILD ?? 'build', 'bin/vorn-relay')
const IDENTIFIER = 'org.vorn.messenger'
const BATCH = 200
/** A count that asks for at least one element, as many as the view chose. */
const SOME = -1

export interface Sizes {
  contacts: number
  conversations: number
  chat: number
}

/** Home with `n` contacts and `n` conversations, one of them `10 × n` messages long. */
export function scaled(n: number): Sizes {
  return { contacts: n, conversations: n, chat: 10 * n }
}
/** How far back the scrolling measure goes. */
const SCROLL_BACK = 1000
/** The one contact the batch comes from, and nothing else. */
export const EMPTY: Sizes = { contacts: 1, conversations: 0, chat: 0 }

/** Milliseconds, the median of the rounds, by measure. */
export type Figures = Record<string, number>

interface Keys {
  identity: nacl.SignKeyPair
  encryption: nacl.BoxKeyPair
}

const b64url = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url')

function newKeys(): Keys {
  return { identity: nacl.sign.keyPair(), encryption: nacl.box.keyPair() }
}

/** The page's own store `id`, as its views use it. */
const STORE = `const store = (id) => document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get(id);`
/** Two frames on: what the last change rendered has been painted. */
const FRAMES = 'const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));'

const began = Date.now()
/** Where the run is, on stderr: a window that stalls shows where. */
function progress(text: string): void {
  process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${text}\n`)
}


/** The stored records of a user with `sizes`: the peer's chat holds `chat`
 *  messages, each other conversation one, with times over the last weeks.
 *  Contacts go where the contacts store keeps them; the history is imported
 *  straight into the host (it is too large for a local storage item). */
function seedScript(): string {
  return `
    const [own, peer, peerEncryption, sizes] = args;
    const now = Date.now();
    const fake = (i) => 'K' + String(i).padStart(42, '0');
    const contacts = [];
    const conversations = [];
    const messages = {};
    if (sizes.contacts > 0)
      contacts.push({ id: crypto.randomUUID(), identityPublicKey: peer, encryptionPublicKey: peerEncryption, name: 'Alice', addedAt: now });
    for (let i = 1; i < sizes.contacts; i++)
      contacts.push({ id: crypto.randomUUID(), identityPublicKey: fake(i), encryptionPublicKey: fake(i), name: 'Contact ' + i, addedAt: now - i });
    if (sizes.chat > 0) {
      const list = [];
      for (let i = 0; i < sizes.chat; i++) {
        const sent = i % 2 === 0;
        list.push({ id: crypto.randomUUID(), content: 'Message ' + i + (i % 5 === 0 ? ' : une réponse un peu plus longue, sur deux lignes peut-être.' : ''),
          from: sent ? own : peer, to: sent ? peer : own, timestamp: now - (sizes.chat - i) * 60000, sent });
      }
      messages[peer] = list;
      conversations.push({ peerPublicKey: peer, lastMessage: list[list.length - 1].content, lastMessageAt: now, unread: 0 });
    }
    for (let i = 1; i < sizes.conversations; i++) {
      const at = now - i * 3600000;
      messages[fake(i)] = [{ id: crypto.randomUUID(), content: 'Bonjour ' + i, from: fake(i), to: own, timestamp: at, sent: false }];
      conversations.push({ peerPublicKey: fake(i), lastMessage: 'Bonjour ' + i, lastMessageAt: at, unread: i % 3 });
    }
    localStorage.setItem('vorn_contacts', JSON.stringify(contacts));
    await window.__VORN_HOST__.invoke('history:import', { conversations, messages });`
}

/** Scrolls the open chat up a screen a frame, as a wheel or a held key does,
 *  until \`args[0]\` messages older than the first ones shown have come in;
 *  gives the longest gap between two frames meanwhile. */
const SCROLL_SCRIPT = `
  const area = document.querySelector('.messages');
  const messages = store('messages');
  const peer = Object.keys(messages.messages).find((key) => messages.messages[key].length > 1);
  const first = messages.messages[peer].length;
  await frames();
  const start = performance.now();
  let last = start, longest = 0;
  while (messages.messages[peer].length - first < args[0] && performance.now() - start < 180000) {
    area.scrollTop = Math.max(0, area.scrollTop - area.clientHeight);
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }
  return { longest, elapsed: performance.now() - start, loaded: messages.messages[peer].length - first };`

/** One relay exchange: a push request, then the relay's answer until it closes. */
function pushEnvelope(host: string, port: number, envelope: EnvelopeJson): Promise<void> {
  return new Promise((resolve, reject) => {
    let answer = ''
    const socket = connect({ host, port }, () => socket.end(`${JSON.stringify({ type: 'pushEnvelope', data: envelope })}\n`))
    socket.setEncoding('utf8')
    socket.on('data', (chunk: string) => (answer += chunk))
    socket.on('error', reject)
    socket.on('close', () =>
      answer.includes('"envelopeReceptionConfirmation"') ? resolve() : reject(new Error(`relay refused a push: ${answer}`)),
    )
  })
}

/** Runs `action` in the page and gives the milliseconds until `css` matches
 *  `count` elements (or `SOME`) and that frame has been painted. */
async function timeView(driver: WebDriver, action: string, css: string, count: number): Promise<number> {
  const { elapsed, found } = await driver.run<{ elapsed: number; found: number }>(
    `${FRAMES}
     await frames();
     const start = performance.now();
     ${action};
     await frames();
     return { elapsed: performance.now() - start, found: document.querySelectorAll(args[0]).length };`,
    css,
  )
  if (count === SOME ? found === 0 : found !== count) throw new Error(`expected ${count} × ${css} after "${action}", found ${found}`)
  return elapsed
}

/** One user with `sizes`, in a window of their own, measured `rounds` times. */
async function measure(sizes: Sizes, rounds: number, relayOrigins: string[]): Promise<Figures> {
  await initCrypto()
  const own = newKeys()
  const peer = newKeys()
  const profile = new Profile()
  // A key record as an earlier installation left it: the app starts signed in.
  const folder = join(profile.data, IDENTIFIER)
  mkdirSync(folder, { recursive: true })
  writeFileSync(
    join(folder, 'vorn-secrets.json'),
    JSON.stringify({
      vorn_keys: JSON.stringify({
        encryptionPublicKey: b64url(own.encryption.publicKey),
        encryptionSecretKey: b64url(own.encryption.secretKey),
        identityPublicKey: b64url(own.identity.publicKey),
        identitySecretKey: b64url(own.identity.secretKey),
      }),
    }),
  )
  let driver: WebDriver | undefined
  const samples: Record<string, number[]> = {}
  const add = (name: string, value: number) => {
    ;(samples[name] ??= []).push(value)
    progress(`${name}: ${value.toFixed(1)} ms`)
  }
  try {
    driver = await openApp(profile)
    // Large stores on a busy machine take their time; the figures say how much.
    await driver.setScriptTimeout(600_000)
    const ready = () =>
      eventually(
        () => driver!.run<boolean>("return document.querySelector('.identity-label') !== null"),
        Boolean,
        'Home',
        300,
      )
    await ready()
    progress(`signed in; storing ${JSON.stringify(sizes)}`)
    const peerKey = b64url(peer.identity.publicKey)
    await driver.run(seedScript(), b64url(own.identity.publicKey), peerKey, b64url(peer.encryption.publicKey), sizes)
    await driver.run("localStorage.setItem('vorn_origins', JSON.stringify([]))")
    await driver.navigate('vorn://localhost/')
    await ready()
    progress('Home shown with the stored records')

    const chatRow = '.contact-item [aria-label="Écrire à ce contact"]'
    // Lists may render only the rows in view: any row shown will do.
    const rows = (n: number) => (n === 0 ? 0 : SOME)
    for (let round = 0; round < rounds; round++) {
      // The floor under every view below: two frames with nothing changed.
      add('nothing, two frames', await timeView(driver, 'void 0', 'body', SOME))
      add(
        'read the stores',
        await driver.run<number>(
          `${STORE} const start = performance.now();
           await Promise.all([store('contacts').loadFromStorage(), store('messages').loadFromStorage()]);
           return performance.now() - start;`,
        ),
      )
      // The chat shows its latest page of messages; older ones come on scrolling up.
      add('open Chat', await timeView(driver, `document.querySelector('${chatRow}').click()`, '.message', sizes.chat === 0 ? 0 : SOME))
      add('back to Home (Contacts)', await timeView(driver, "document.querySelector('.btn-back').click()", '.contact-item', rows(sizes.contacts)))
      add(
        'Home, Conversations tab',
        await timeView(driver, "document.querySelector('.tab:nth-child(2)').click()", '.conversation-item', rows(sizes.conversations)),
      )
      await timeView(driver, "document.querySelector('.tab:nth-child(1)').click()", '.contact-item', rows(sizes.contacts))
    }

    if (sizes.chat > SCROLL_BACK) {
      for (let round = 0; round < rounds; round++) {
        await timeView(driver, `document.querySelector('${chatRow}').click()`, '.message', SOME)
        const { longest, elapsed, loaded } = await driver.run<{ longest: number; elapsed: number; loaded: number }>(
          `${STORE} ${FRAMES} ${SCROLL_SCRIPT}`,
          SCROLL_BACK,
        )
        // A window too slow to get there within the time says how far it got.
        add('scroll 1,000 messages back, longest frame', longest)
        add('scroll 1,000 messages back, all', elapsed)
        add('scroll back: messages reached (count)', loaded)
        await timeView(driver, "document.querySelector('.btn-back').click()", '.contact-item', SOME)
      }
    }

    // The batch comes in while the sender's chat is open, through the app's own
    // poll timer: the poll is held (no origins) while the relay is filled.
    await driver.run(`document.querySelector('${chatRow}').click()`)
    const [host, port] = relayOrigins[0]!.split(':') as [string, string]
    for (let round = 0; round < rounds; round++) {
      const envelopes: EnvelopeJson[] = []
      for (let i = 0; i < BATCH; i++)
        envelopes.push(
          sealEnvelope(
            `Lot ${round}, message ${i}`,
            peer.identity.secretKey,
            peer.encryption.secretKey,
            own.identity.publicKey,
            own.encryption.publicKey,
            peer.identity.publicKey,
          ),
        )
      progress(`pushing ${BATCH} envelopes`)
      // Straight to the relay, as another user's client would: the window
      // talks only to its configured origins, and it has none just now.
      for (let i = 0; i < envelopes.length; i += 20)
        await Promise.all(envelopes.slice(i, i + 20).map((envelope) => pushEnvelope(host, Number(port), envelope)))
      // Counted in the store: the chat draws only the messages near the view.
      const before = await driver.run<number>(`${STORE} return Object.values(store('messages').messages).reduce((n, list) => n + list.length, 0)`)
      const { filed, shown, count } = await driver.run<{ filed: number; shown: number; count: number }>(
        `${STORE} ${FRAMES}
         const messages = store('messages');
         let start = 0, filed = 0, count = 0;
         const done = new Promise((resolve) => {
           const stop = messages.$onAction(({ name, after }) => {
             if (name !== 'addMessage' && name !== 'addReceived') return;
             if (count === 0) start = performance.now();
             after((result) => {
               // A poll's envelopes are filed together: count the messages.
               count += Array.isArray(result) ? result.filter((m) => m !== null).length : 1;
               if (count < args[0]) return;
               filed = performance.now() - start;
               stop();
               frames().then(() => resolve());
             });
           });
         });
         store('app').setOrigins(args[1]);
         await done;
         const shown = performance.now() - start;
         store('app').setOrigins([]);
         const last = [...document.querySelectorAll('.message-bubble')].at(-1)?.textContent ?? '';
         if (!last.endsWith('message ' + (args[0] - 1))) throw new Error('the batch is not in view: ' + last);
         return { filed, shown, count: Object.values(store('messages').messages).reduce((n, list) => n + list.length, 0) - args[2] };`,
        BATCH,
        relayOrigins,
        before,
      )
      if (count !== BATCH) throw new Error(`expected ${BATCH} new messages in the chat, found ${count}`)
      add('file a poll batch of 200', filed)
      add('file and show a poll batch of 200', shown)
    }
  } finally {
    await driver?.quit()
    await profile.remove()
  }
  return Object.fromEntries(Object.entries(samples).map(([name, values]) => [name, median(values)]))
}

/** Measures empty stores, then each scale, against one relay; gives the table. */
export async function runViewsBench(rounds: number, scales: number[] = [1000, 10000]): Promise<string> {
  const work = mkdtempSync(join(tmpdir(), 'vorn-bench-views-'))
  const relay = await startRelay(RELAY, join(work, 'relay.db'), ['--poll-batch', String(BATCH)])
  try {
    const origins = relay.ports.map((port) => `127.0.0.1:${port}`)
    const loads = [loadAverage()]
    const empty = await measure(EMPTY, rounds, origins)
    const large: Figures[] = []
    for (const n of scales) {
      loads.push(loadAverage())
      large.push(await measure(scaled(n), rounds, origins))
    }
    loads.push(loadAverage())
    const lines = [
      `views in the window (${APP.slice(ROOT.length)}), median of ${rounds} rounds; load average ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)}`,
      `N: N contacts, N conversations, a chat of 10 × N messages; empty: one contact`,
      `${'measure'.padEnd(44)}${'empty ms'.padStart(10)}${scales.map((n) => `${`N=${n} ms`.padStart(13)}${'ratio'.padStart(8)}`).join('')}`,
    ]
    const names = [...new Set(large.flatMap((figures) => Object.keys(figures)))]
    for (const name of names) {
      const base = empty[name] ?? NaN
      let line = `${name.padEnd(44)}${(Number.isNaN(base) ? '—' : base.toFixed(1)).padStart(10)}`
      for (const figures of large) {
        const big = figures[name] ?? NaN
        // The page's clock counts whole milliseconds: below one, no ratio.
        const ratio = base >= 1 ? `${(big / base).toFixed(1)}×` : '—'
        line += `${big.toFixed(1).padStart(13)}${ratio.padStart(8)}`
      }
      lines.push(line)
    }
    return lines.join('\n')
  } finally {
    await relay.stop()
    rmSync(work, { recursive: true, force: true })
  }
}
