// Stand-ins for the web view's local storage and for the native host, for the
// unit tests of ui/state and ui/messaging (Vitest runs them under node).

import type { HostArgs, HostBridge } from '../host'

/** An in-memory `Storage` that also keeps the order of its writes. */
export class MemoryStorage implements Storage {
  private readonly items = new Map<string, string>()
  /** Every setItem and removeItem, in order, as "set NAME" or "remove NAME". */
  readonly log: string[] = []
  /** When set, setItem throws this error (a full storage). */
  failWrites: Error | undefined

  get length(): number {
    return this.items.size
  }
  clear(): void {
    this.items.clear()
  }
  getItem(name: string): string | null {
    return this.items.get(name) ?? null
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null
  }
  removeItem(name: string): void {
    this.log.push(`remove ${name}`)
    this.items.delete(name)
  }
  setItem(name: string, value: string): void {
    if (this.failWrites !== undefined) throw this.failWrites
    this.log.push(`set ${name}`)
    this.items.set(name, String(value))
  }
  names(): string[] {
    return [...this.items.keys()].sort()
  }
}

type Global = { window?: { __VORN_HOST__?: HostBridge }; localStorage?: Storage }
const g = globalThis as unknown as Global

/** A fresh, empty local storage for the page. */
export function installStorage(): MemoryStorage {
  const storage = new MemoryStorage()
  g.localStorage = storage
  return storage
}

// Resource ids of store files stay valid from one fake host to the next, as
// the secret storage keeps the id it got for the whole test run.
const storePaths: string[] = []

export type Handler = (args: HostArgs) => unknown

/**
 * A host with an in-memory credential store and key-value store files. Every
 * call is logged; any command can be given its own handler, or made to fail
 * with an error text.
 */
export class FakeHost implements HostBridge {
  readonly calls: Array<{ command: string; args: HostArgs }> = []
  readonly keychain = new Map<string, string>()
  /** Members of the store file, by file path. */
  readonly files = new Map<string, Record<string, unknown>>()
  readonly saved: string[] = []
  readonly handlers = new Map<string, Handler>()
  readonly failures = new Map<string, string>()
  /** The relay origins the host was last given. */
  relayOrigins: string[] | undefined

  async invoke(command: string, args: HostArgs = {}): Promise<unknown> {
    this.calls.push({ command, args })
    // Answer on a later turn, as the real bridge does.
    await Promise.resolve()
    const failure = this.failures.get(command)
    if (failure !== undefined) throw failure
    const handler = this.handlers.get(command)
    if (handler !== undefined) return handler(args)
    return this.builtIn(command, args)
  }

  commands(): string[] {
    return this.calls.map((c) => c.command)
  }

  private file(rid: unknown): Record<string, unknown> {
    const path = storePaths[Number(rid) - 1]
    if (path === undefined) throw `Store resource ${String(rid)} not found`
    let members = this.files.get(path)
    if (members === undefined) this.files.set(path, (members = {}))
    return members
  }

  private builtIn(command: string, args: HostArgs): unknown {
    const key = String(args.key)
    switch (command) {
      case 'keychain:get':
        return this.keychain.get(key) ?? null
      case 'keychain:set':
        this.keychain.set(key, String(args.value))
        return null
      case 'keychain:delete':
        this.keychain.delete(key)
        return null
      case 'store:load': {
        const path = String(args.path)
        if (!storePaths.includes(path)) storePaths.push(path)
        return storePaths.indexOf(path) + 1
      }
      case 'store:get': {
        const members = this.file(args.rid)
        return Object.hasOwn(members, key) ? [members[key], true] : [null, false]
      }
      case 'store:delete': {
        const members = this.file(args.rid)
        const had = Object.hasOwn(members, key)
        delete members[key]
        return had
      }
      case 'relays:set_origins':
        this.relayOrigins = (args.origins as string[]).slice()
        return null
      case 'store:save':
        this.saved.push(storePaths[Number(args.rid) - 1] ?? '')
        return null
      default:
        throw `Command ${command} not found`
    }
  }
}

export function installHost(host: FakeHost = new FakeHost()): FakeHost {
  g.window = { __VORN_HOST__: host }
  return host
}

/** Back to a plain browser page: no host marker. */
export function removeHost(): void {
  delete g.window
}
