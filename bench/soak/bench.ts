// A window left open on a chat, polling a real relay, with a message from
// the peer every minute: the proportional memory (PSS) of its host, web and
// network processes read every minute, and how fast it grows after the
// first minutes (a line fitted through the samples, per hour, against the
// memory at its start). The other ways to run it tell apart what the growth
// follows: the messages, the chat that shows them, or the time alone.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { basename, join } from 'node:path'
import nacl from 'tweetnacl'
import { initCrypto, sealEnvelope, type EnvelopeJson } from '../../ui/crypto/index'
import { APP, eventually, openApp, Profile, ROOT, sleep } from '../../e2e/lib/app'
import { startRelay } from '../../e2e/lib/relay'
import { loadAverage, memoryByRole, privateKb, pssByRole, ROLES, type Role } from '../lib/processes'

const RELAY = join(ROOT, process.env.BUILD ?? 'build', 'bin/vorn-relay')
const IDENTIFIER = 'org.vorn.messenger'
const MINUTE = 60_000
/** The first minutes, when caches fill, are left out of the growth. */
const WARM_UP_MINUTES = 5

const b64url = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url')

const began = Date.now()
function progress(text: string): void {
  process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${text}\n`)
}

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

/** What the window sees each minute, as the table's first line says it. */
export const VARIANTS = ['chat', 'home', 'stranger', 'quiet'] as const
export type Variant = (typeof VARIANTS)[number]

const DESCRIPTION: Record<Variant, string> = {
  chat: 'a window open on a chat, a message a minute from its peer',
  home: 'a window on Home, a message a minute from the same contact',
  // It waits for the user to accept the sender: nothing is opened or filed.
  stranger: 'a window open on a chat, a message a minute from a stranger',
  quiet: 'a window open on a chat, no message',
}

interface Sample {
  minute: number
  memory: Record<Role, number>
  total: number
  /** Private memory of all three, in megabytes. */
  own: number
}

/** Least-squares slope of `values` against `minutes`, per minute. */
export function slope(minutes: number[], values: number[]): number {
  const n = minutes.length
  const mx = minutes.reduce((a, b) => a + b, 0) / n
  const my = values.reduce((a, b) => a + b, 0) / n
  let num = 0
  let den = 0
  for (let i = 0; i < n; i++) {
    num += (minutes[i]! - mx) * (values[i]! - my)
    den += (minutes[i]! - mx) ** 2
  }
  return den === 0 ? 0 : num / den
}

/** Keeps a window open for `minutes` and gives the table of its memory. */
export async function runSoakBench(minutes: number, variant: Variant = 'chat'): Promise<string> {
  await initCrypto()
  const work = mkdtempSync(join(tmpdir(), 'vorn-bench-soak-'))
  const relay = await startRelay(RELAY, join(work, 'relay.db'))
  const own = { identity: nacl.sign.keyPair(), encryption: nacl.box.keyPair() }
  const peer = { identity: nacl.sign.keyPair(), encryption: nacl.box.keyPair() }
  const sender = variant === 'stranger' ? { identity: nacl.sign.keyPair(), encryption: nacl.box.keyPair() } : peer
  const profile = new Profile()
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
  const origins = relay.ports.map((port) => `127.0.0.1:${port}`)
  const samples: Sample[] = []
  const loads: number[] = []
  const driver = await openApp(profile)
  try {
    const home = () =>
      eventually(() => driver.run<boolean>("return document.querySelector('.identity-label') !== null"), Boolean, 'Home', 300)
    await home()
    await driver.run(
      `localStorage.setItem('vorn_contacts', JSON.stringify([{ id: crypto.randomUUID(), identityPublicKey: args[0],
         encryptionPublicKey: args[1], name: 'Alice', addedAt: Date.now() }]));
       localStorage.setItem('vorn_origins', JSON.stringify(args[2]));`,
      b64url(peer.identity.publicKey),
      b64url(peer.encryption.publicKey),
      origins,
    )
    await driver.navigate('vorn://localhost/')
    await home()
    if (variant !== 'home') await driver.run(`document.querySelector('.contact-item [aria-label="Écrire à ce contact"]').click()`)
    const [host, port] = origins[0]!.split(':') as [string, string]
    const start = Date.now()
    for (let minute = 0; minute <= minutes; minute++) {
      await sleep(Math.max(0, start + minute * MINUTE - Date.now()))
      loads.push(loadAverage())
      const pids = [...profile.processes().keys()]
      const memory = pssByRole(pids, [basename(APP)])
      const total = ROLES.reduce((sum, role) => sum + memory[role], 0)
      const privately = memoryByRole(pids, [basename(APP)], privateKb)
      const unshared = ROLES.reduce((sum, role) => sum + privately[role], 0)
      samples.push({ minute, memory, total, own: unshared })
      progress(`minute ${minute}: ${ROLES.map((role) => `${role} ${memory[role].toFixed(1)} MB`).join(', ')}`)
      if (minute === minutes) break
      if (variant === 'quiet') continue
      const envelope = sealEnvelope(
        `Message de la minute ${minute}`,
        sender.identity.secretKey,
        sender.encryption.secretKey,
        own.identity.publicKey,
        own.encryption.publicKey,
        sender.identity.publicKey,
      )
      await pushEnvelope(host, Number(port), envelope)
    }
    // Counted in the history: the chat draws only the messages near the view,
    // and the page loads only the chats opened.
    const filed = await driver.run<number>(
      `let n = 0;
       for (const c of await window.__VORN_HOST__.invoke('history:conversations'))
         n += (await window.__VORN_HOST__.invoke('history:messages', { peer: c.peerPublicKey, limit: 1000 })).messages.length;
       return n;`,
    )
    // A stranger's messages wait for the user to add them; none is filed.
    const expected = variant === 'chat' || variant === 'home' ? minutes : 0
    if (filed < expected) throw new Error(`the history holds ${filed} messages of the ${expected} sent`)
  } finally {
    await driver.quit()
    await profile.remove()
    await relay.stop()
    rmSync(work, { recursive: true, force: true })
  }

  const warmUp = Math.min(WARM_UP_MINUTES, Math.floor(minutes / 3))
  const after = samples.filter((s) => s.minute >= warmUp)
  const growth = (pick: (s: Sample) => number) => {
    const base = pick(after[0]!)
    const perHour = slope(after.map((s) => s.minute), after.map(pick)) * 60
    return `${perHour >= 0 ? '+' : ''}${perHour.toFixed(1)} MB/h (${((perHour / base) * 100).toFixed(1)} %/h)`
  }
  const lines = [
    `${DESCRIPTION[variant]}, for ${minutes} min; load average ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)}`,
    `${'minute'.padStart(6)}${'host MB'.padStart(9)}${'web MB'.padStart(9)}${'net MB'.padStart(9)}${'PSS MB'.padStart(9)}${'private'.padStart(9)}`,
    ...samples.map(
      (s) =>
        `${String(s.minute).padStart(6)}${ROLES.map((role) => s.memory[role].toFixed(1).padStart(9)).join('')}` +
        `${s.total.toFixed(1).padStart(9)}${s.own.toFixed(1).padStart(9)}`,
    ),
    `growth from minute ${warmUp}: PSS ${growth((s) => s.total)}; private ${growth((s) => s.own)}; web PSS ${growth((s) => s.memory.web)}`,
  ]
  return lines.join('\n')
}
