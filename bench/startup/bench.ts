// Start-up and memory of the messenger's window against the smallest
// WebKitGTK window (bench_hello_window), started alternately in one run:
// the time from the process's start to its first interactive view
// (Onboarding for a new user, Home for a known one) or the hello window's
// first paint, and the proportional memory (PSS) of the host, web and
// network processes once settled. The messenger is started through
// WebKitWebDriver, the one way to read its page's mark, so the hello window
// is measured that way too, and the ratios are given against both. The
// messenger has its pages painted by the processor; a row shows the hello
// window painted that way too, for a like-for-like look.

import { spawn } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { basename, join } from 'node:path'
import { createInterface } from 'node:readline'
import nacl from 'tweetnacl'
import { APP, eventually, openApp, Profile, ROOT, sleep } from '../../e2e/lib/app'
import { WebDriver } from '../../e2e/lib/webdriver'
import { loadAverage, median, pssByRole, ROLES, startedAt, type Role } from '../lib/processes'

const HELLO = join(ROOT, process.env.BUILD ?? 'build', 'bench/bench_hello_window')
const IDENTIFIER = 'org.vorn.messenger'
/** How long a window is left alone before its memory is read. */
const SETTLE_MS = 3000

interface Sample {
  /** Milliseconds from the process's start to the first interactive view. */
  ready: number
  memory: Record<Role, number>
}

const began = Date.now()
function progress(text: string): void {
  process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${text}\n`)
}

const b64url = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url')

/** A key record as an earlier installation left it: the app starts on Home. */
function signIn(profile: Profile): void {
  const identity = nacl.sign.keyPair()
  const encryption = nacl.box.keyPair()
  const folder = join(profile.data, IDENTIFIER)
  mkdirSync(folder, { recursive: true })
  writeFileSync(
    join(folder, 'vorn-secrets.json'),
    JSON.stringify({
      vorn_keys: JSON.stringify({
        encryptionPublicKey: b64url(encryption.publicKey),
        encryptionSecretKey: b64url(encryption.secretKey),
        identityPublicKey: b64url(identity.publicKey),
        identitySecretKey: b64url(identity.secretKey),
      }),
    }),
  )
}

/** The messenger has its pages painted by the processor; the hello window
 *  as WebKitGTK starts by default, or (`painting`) the same way. */
async function helloWindow(painting: NodeJS.ProcessEnv = {}): Promise<Sample> {
  const profile = new Profile()
  const child = spawn(HELLO, [], { env: { ...profile.env, ...painting }, stdio: ['ignore', 'pipe', 'inherit'] })
  try {
    const painted = await new Promise<number>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the hello window did not paint within 60 s')), 60_000)
      child.once('exit', (code) => reject(new Error(`the hello window exited with ${String(code)}`)))
      createInterface({ input: child.stdout! }).on('line', (line) => {
        const match = /^painted (\d+(?:\.\d+)?)$/.exec(line)
        if (match === null) return
        clearTimeout(timer)
        resolve(Number(match[1]))
      })
    })
    const ready = painted - startedAt(child.pid!)
    await sleep(SETTLE_MS)
    return { ready, memory: pssByRole(profile.processes().keys(), [basename(HELLO)]) }
  } finally {
    child.kill('SIGTERM')
    await profile.remove()
  }
}

/** The hello window started through WebKitWebDriver, as the messenger is:
 *  what the driver's own session costs is then on both sides. */
async function drivenHelloWindow(): Promise<Sample> {
  const profile = new Profile()
  try {
    return await settled(await WebDriver.start({ binary: HELLO, args: ['--automation'], env: profile.env }), profile, HELLO)
  } finally {
    await profile.remove()
  }
}

/** Milliseconds from the window process's start to the page's mark. */
async function readyAfter(driver: WebDriver): Promise<number> {
  const mark = await eventually(
    () =>
      driver.run<number | null>(
        "const [m] = performance.getEntriesByName('vorn:interactive'); return m ? performance.timeOrigin + m.startTime : null",
      ),
    (value) => value !== null,
    'the first interactive view',
    600,
  )
  const [host] = driver.launched()
  if (host === undefined) throw new Error('no window process below the driver')
  return mark! - startedAt(host)
}

/** The sample of a driven window: its start-up, and its memory once
 *  settled; the window is closed after. */
async function settled(driver: WebDriver, profile: Profile, binary: string): Promise<Sample> {
  try {
    const ready = await readyAfter(driver)
    await sleep(SETTLE_MS)
    return { ready, memory: pssByRole(profile.processes().keys(), [basename(binary)]) }
  } finally {
    await driver.quit()
  }
}

/** A new user's first start, or a known user's second one: the first start
 *  moves the key record into the keyring, once. */
async function messengerWindow(known: boolean): Promise<Sample> {
  const profile = new Profile()
  try {
    if (known) {
      signIn(profile)
      const first = await openApp(profile)
      await readyAfter(first)
      await first.quit()
    }
    return await settled(await openApp(profile), profile, APP)
  } finally {
    await profile.remove()
  }
}

const fixed = (value: number, width: number) => value.toFixed(1).padStart(width)

/** `rounds` of the four windows, one after another; gives the table. */
export async function runStartupBench(rounds: number): Promise<string> {
  const kinds = {
    'hello window': () => helloWindow(),
    'hello, driven': () => drivenHelloWindow(),
    'hello, CPU-painted': () => helloWindow({ WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' }),
    'vorn, Onboarding': () => messengerWindow(false),
    'vorn, Home': () => messengerWindow(true),
  } as const
  const samples = new Map<string, Sample[]>(Object.keys(kinds).map((name) => [name, []]))
  const loads: number[] = []
  for (let round = 0; round < rounds; round++)
    for (const [name, start] of Object.entries(kinds)) {
      loads.push(loadAverage())
      const sample = await start()
      samples.get(name)!.push(sample)
      progress(`${name}: ${sample.ready.toFixed(0)} ms, ${ROLES.map((role) => `${role} ${sample.memory[role].toFixed(1)} MB`).join(', ')}`)
    }
  const summary = [...samples].map(([name, list]) => {
    const memory = Object.fromEntries(ROLES.map((role) => [role, median(list.map((s) => s.memory[role]))])) as Record<Role, number>
    return { name, ready: median(list.map((s) => s.ready)), memory, total: ROLES.reduce((sum, role) => sum + memory[role], 0) }
  })
  // Against the hello window, and against the same window started through
  // the driver, which the messenger's rows pay for as well.
  const [plain, driven] = [summary[0]!, summary[1]!]
  const times = (value: number, base: number) => `${(value / base).toFixed(2)}`.padStart(7)
  const lines = [
    `start-up in the window, median of ${rounds} rounds; load average ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)}`,
    `${'window'.padEnd(20)}${'ready ms'.padStart(10)}${'×'.padStart(7)}${'× dr.'.padStart(7)}${'host MB'.padStart(9)}${'web MB'.padStart(9)}${'net MB'.padStart(9)}${'PSS MB'.padStart(9)}${'×'.padStart(7)}${'× dr.'.padStart(7)}`,
  ]
  for (const row of summary)
    lines.push(
      `${row.name.padEnd(20)}${fixed(row.ready, 10)}${times(row.ready, plain.ready)}${times(row.ready, driven.ready)}` +
        `${ROLES.map((role) => fixed(row.memory[role], 9)).join('')}${fixed(row.total, 9)}${times(row.total, plain.total)}${times(row.total, driven.total)}`,
    )
  return lines.join('\n')
}
