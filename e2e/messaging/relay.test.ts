// Two identities exchange a message through a real vorn-relay: the UI's
// sending and polling code runs here, and its host commands run in the real
// command registry through `vorn-cli invoke`.

import { execFile } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { createServer, type AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { HostArgs, HostBridge } from '../../ui/host'
import type { KeyRecord } from '../../ui/crypto'
import { pollMessages, sendMessage } from '../../ui/messaging'
import { useAppStore, useMessagesStore } from '../../ui/state'
import { MemoryStorage } from '../../ui/state/testing'
import { identity, signIn } from '../../ui/messaging/testing'
import { startRelay, type RunningRelay } from '../lib/relay'

const ROOT = fileURLToPath(new URL('../..', import.meta.url))
// The programs of `make build`, or of another build folder named in VORN_BIN_DIR.
const BIN = process.env.VORN_BIN_DIR ?? join(ROOT, 'build/bin')
const CLI = join(BIN, 'vorn-cli')
const RELAY = join(BIN, 'vorn-relay')

/** The suite's title, saying why it is skipped when a program it needs is not built. */
function titled(title: string, programs: string[]): { title: string; skip: boolean } {
  const missing = programs.filter((path) => !existsSync(path)).map((path) => path.replace(ROOT, ''))
  if (missing.length === 0) return { title, skip: false }
  const skipped = `${title} (skipped: ${missing.join(' and ')} not built; run make build)`
  console.warn(`e2e/messaging: ${skipped}`)
  return { title: skipped, skip: true }
}

const throughRelay = titled('messaging through a real relay', [CLI, RELAY])
const withoutRelay = titled('sending with no relay listening', [CLI])

type Global = { window?: { __VORN_HOST__?: HostBridge }; localStorage?: Storage }
const g = globalThis as unknown as Global

let work = ''

/** The host bridge, as `vorn-cli` runs it: JSON on stdout, or the error text
 *  on stderr. Each user has a data folder (and so a history) of their own. */
const cliHost = (name: string): HostBridge => ({
  invoke(command: string, args: HostArgs = {}) {
    return new Promise((resolve, reject) => {
      execFile(
        CLI,
        ['invoke', command, JSON.stringify(args)],
        { env: { ...process.env, XDG_DATA_HOME: join(work, 'data', name) } },
        (error, stdout, stderr) => {
          if (error === null) resolve(JSON.parse(stdout) as unknown)
          else reject(stderr.replace(/\n$/, '') || error.message)
        },
      )
    })
  },
})

interface User {
  keys: KeyRecord
  pinia: Pinia
  storage: MemoryStorage
  host: HostBridge
}

async function user(phrase: string): Promise<User> {
  return { keys: await identity(phrase), pinia: createPinia(), storage: new MemoryStorage(), host: cliHost(phrase.split(' ')[0] ?? phrase) }
}

/** Runs `body` as `who`: that user's stores and local storage. */
async function as<T>(who: User, body: () => T | Promise<T>): Promise<T> {
  setActivePinia(who.pinia)
  g.localStorage = who.storage
  g.window = { __VORN_HOST__: who.host }
  try {
    return await body()
  } finally {
    // Nothing of this user's is still being written when the next one acts.
    await useMessagesStore().settled()
  }
}

/** A loopback port that nothing listens on. */
function closedPort(): Promise<number> {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address() as AddressInfo
      server.close(() => resolve(port))
    })
  })
}

function useCliHost(): void {
  beforeAll(() => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-messaging-'))
  })
  afterAll(() => {
    delete g.window
    rmSync(work, { recursive: true, force: true })
  })
}

describe.skipIf(throughRelay.skip)(throughRelay.title, () => {
  let relay: RunningRelay | undefined
  let ports: number[] = []

  useCliHost()
  beforeAll(async () => {
    relay = await startRelay(RELAY, join(work, 'relay.db'))
    ports = relay.ports
  })
  afterAll(async () => {
    await relay?.stop()
  })

  it("files Alice's message in Bob's history after one poll, unread and first in his list", async () => {
    const alice = await user('alice e2e phrase')
    const bob = await user('bob e2e phrase')
    const [first, second] = ports.map((port) => `127.0.0.1:${port}`)
    const dead = `127.0.0.1:${await closedPort()}`

    await as(alice, async () => {
      // The first origin refuses; the second (same relay store) takes it.
      signIn(alice.keys, [dead, first!], [['Bob', bob.keys]])
      await sendMessage(bob.keys.identityPublicKey, 'Bonjour Bob')
    })

    await as(bob, async () => {
      signIn(bob.keys, [second!], [['Alice', alice.keys]])
      const messages = useMessagesStore()
      messages.addMessage('an older peer', 'earlier', false, bob.keys.identityPublicKey)
      await new Promise((resolve) => setTimeout(resolve, 5))
      const app = useAppStore()
      app.setConnectionStatus('connecting')

      await expect(pollMessages('')).resolves.toBe(true)
      expect(app.connectionStatus).toBe('online')
      // The chat reads its latest page from the history.
      messages.getMessages(alice.keys.identityPublicKey)
      await messages.settled()
      expect(messages.getMessages(alice.keys.identityPublicKey)).toMatchObject([
        { content: 'Bonjour Bob', from: alice.keys.identityPublicKey, to: bob.keys.identityPublicKey, sent: false },
      ])
      expect(messages.conversations[0]).toMatchObject({
        peerPublicKey: alice.keys.identityPublicKey,
        lastMessage: 'Bonjour Bob',
        unread: 1,
      })
      expect(messages.conversations).toHaveLength(2)
    })
  })
})

describe.skipIf(withoutRelay.skip)(withoutRelay.title, () => {
  useCliHost()

  it('reports a refused relay with the host error after the retries', async () => {
    const carol = await user('carol e2e phrase')
    const dave = await user('dave e2e phrase')
    const dead = `127.0.0.1:${await closedPort()}`
    await as(carol, async () => {
      signIn(carol.keys, [dead], [['Dave', dave.keys]])
      await expect(sendMessage(dave.keys.identityPublicKey, 'perdu')).rejects.toThrow(
        /^Failed to connect to any relay: Failed to connect: /,
      )
    })
  })
})
