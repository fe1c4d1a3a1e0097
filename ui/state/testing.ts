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

export type Handler = (args: HostArgs) => unknown

interface StoredMessage {
  seq: number
  peer: string
  message: Record<string, unknown>
}
interface StoredConversation {
  peerPublicKey: string
  lastMessage: string
  lastMessageAt: number
  unread: number
}

/**
 * The host's history commands over memory, with the same meaning: messages in
 * the order they were filed, conversations newest first (stable), envelopes a
 * poll handed over waiting until filed once. The real one is tested in
 * host/history.
 */
/** Lower case without accents, as the host searches (for texts whose
 *  folded form keeps their length). */
function fold(text: string): string {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').normalize('NFC').toLowerCase()
}

export class FakeHistory {
  conversations: StoredConversation[] = []
  messages: StoredMessage[] = []
  pending: Array<{ seq: number; sender: string; envelope: unknown }> = []
  imported = new Set<string>()
  /** (sender, message id) of every filed envelope. */
  envelopeIds = new Set<string>()
  /** Envelopes no relay confirmed yet, oldest first. */
  outbox: Array<{ peer: string; id: string; envelope: unknown }> = []
  drafts = new Map<string, string>()
  /** The senders the page last named as contacts. */
  contacts: string[] = []
  private seq = 0

  private append(peer: string, message: Record<string, unknown>): void {
    this.messages.push({ seq: ++this.seq, peer, message: { ...message } })
    const at = Number(message.receivedAt ?? message.timestamp)
    const sent = message.sent === true
    const found = this.conversations.find((c) => c.peerPublicKey === peer)
    if (found !== undefined) {
      found.lastMessage = String(message.content)
      found.lastMessageAt = at
      if (!sent) found.unread += 1
    } else {
      this.conversations.push({ peerPublicKey: peer, lastMessage: String(message.content), lastMessageAt: at, unread: sent ? 0 : 1 })
    }
    this.conversations.sort((a, b) => b.lastMessageAt - a.lastMessageAt)
  }

  private before(peer: string, before: number, limit: number): { messages: Array<Record<string, unknown>>; older: number | null } {
    const all = this.messages.filter((m) => m.peer === peer && m.seq < before)
    const page = all.slice(-limit)
    return { messages: page.map((m) => ({ ...m.message })), older: all.length > limit ? (page[0]?.seq ?? null) : null }
  }

  private setDraft(peer: string, text: string): void {
    if (text === '') this.drafts.delete(peer)
    else this.drafts.set(peer, text)
  }

  keep(envelopes: unknown[]): void {
    for (const envelope of envelopes) {
      const from = (envelope as { from?: unknown }).from
      this.pending.push({ seq: ++this.seq, sender: typeof from === 'string' ? from : '', envelope })
    }
  }

  handle(command: string, args: HostArgs): unknown {
    const peer = String(args.peer)
    switch (command) {
      case 'history:conversations':
        return this.conversations.map((c) => {
          const last = this.messages.filter((m) => m.peer === c.peerPublicKey).at(-1)?.message
          const out: Record<string, unknown> = { ...c }
          if (last !== undefined && typeof last.state === 'string') out.lastState = last.state
          const draft = this.drafts.get(c.peerPublicKey)
          if (draft !== undefined) out.draft = draft
          return out
        })
      case 'history:messages': {
        const limit = Number(args.limit)
        if (typeof args.after === 'number') {
          const after = args.after
          const all = this.messages.filter((m) => m.peer === peer && m.seq > after)
          const page = all.slice(0, limit)
          return { messages: page.map((m) => ({ ...m.message })), newer: all.length > limit ? (page.at(-1)?.seq ?? null) : null }
        }
        return this.before(peer, typeof args.before === 'number' ? args.before : Infinity, limit)
      }
      case 'history:around': {
        const seq = Number(args.seq)
        const limit = Number(args.limit)
        const page = this.before(peer, seq + 1, limit)
        const all = this.messages.filter((m) => m.peer === peer && m.seq > seq)
        const later = all.slice(0, limit)
        return {
          messages: [...page.messages, ...later.map((m) => ({ ...m.message }))],
          older: page.older,
          newer: all.length > limit ? (later.at(-1)?.seq ?? null) : null,
        }
      }
      case 'history:search': {
        const words = fold(String(args.query)).split(/\s+/).filter((w) => w !== '')
        const found = this.messages
          .filter((m) => (typeof args.peer !== 'string' || m.peer === args.peer) && words.length > 0)
          .filter((m) => words.every((w) => fold(String(m.message.content)).includes(w)))
          .reverse()
          .slice(0, Number(args.limit))
        return {
          found: found.map((m) => {
            const text = String(m.message.content)
            const at = fold(text).indexOf(words[0] ?? '')
            return { peer: m.peer, seq: m.seq, message: { ...m.message }, snippet: text, marks: [[at, at + (words[0]?.length ?? 0)]], cutBefore: false, cutAfter: false }
          }),
          older: null,
          cancelled: false,
        }
      }
      case 'history:mark_unread': {
        const found = this.conversations.find((c) => c.peerPublicKey === peer)
        if (found === undefined || found.unread > 0) return false
        found.unread = 1
        return true
      }
      case 'history:append': {
        const message = args.message as Record<string, unknown>
        this.append(peer, message.sent === true ? { state: 'sent', ...message } : message)
        return null
      }
      case 'history:enqueue': {
        const envelope = args.envelope as { messageId: string }
        const id = envelope.messageId
        if (this.outbox.some((o) => o.peer === peer && o.id === id)) return false
        if (this.messages.some((m) => m.peer === peer && m.message.id === id)) return false
        this.outbox.push({ peer, id, envelope })
        if (args.message !== undefined && args.message !== null) {
          this.append(peer, { ...(args.message as Record<string, unknown>), state: 'sending' })
        }
        if (typeof args.draft === 'string') this.setDraft(peer, args.draft)
        return true
      }
      case 'history:outbox':
        return this.outbox.map((o) => ({ ...o }))
      case 'history:mark': {
        const from: Record<string, string[]> = {
          sending: ['failed'],
          failed: ['sending'],
          sent: ['sending', 'failed'],
          received: ['sending', 'failed', 'sent'],
        }
        const state = String(args.state)
        return (args.ids as string[]).map((id) => {
          const own = this.messages.find((m) => m.peer === peer && m.message.id === id && m.message.sent === true)
          let changed = false
          if (own !== undefined && (from[state] ?? []).includes(String(own.message.state))) {
            own.message.state = state
            if (state === 'failed') own.message.reason = args.reason
            else delete own.message.reason
            changed = true
          }
          if (state === 'sent' || (state === 'received' && own !== undefined)) {
            const index = this.outbox.findIndex((o) => o.peer === peer && o.id === id)
            if (index >= 0) {
              this.outbox.splice(index, 1)
              changed = true
            }
          }
          return changed
        })
      }
      case 'history:draft':
        return this.drafts.get(peer) ?? null
      case 'history:set_draft':
        this.setDraft(peer, String(args.text))
        return null
      case 'history:mark_read': {
        const found = this.conversations.find((c) => c.peerPublicKey === peer)
        if (found === undefined || found.unread === 0) return false
        found.unread = 0
        return true
      }
      case 'history:delete_conversation':
        this.conversations = this.conversations.filter((c) => c.peerPublicKey !== peer)
        this.messages = this.messages.filter((m) => m.peer !== peer)
        this.outbox = this.outbox.filter((o) => o.peer !== peer)
        this.drafts.delete(peer)
        return null
      case 'history:clear':
        this.conversations = []
        this.messages = []
        this.pending = []
        this.outbox = []
        this.drafts.clear()
        this.envelopeIds.clear()
        this.contacts = []
        return null
      case 'history:contacts':
        this.contacts = [...(args.peers as string[])]
        return null
      case 'history:import': {
        let conversations = 0
        let messages = 0
        let doneBefore = false
        if (Array.isArray(args.conversations)) {
          if (this.imported.has('conversations')) doneBefore = true
          else {
            for (const c of args.conversations as StoredConversation[]) this.conversations.push({ ...c })
            conversations = args.conversations.length
            this.imported.add('conversations')
          }
        }
        if (args.messages !== undefined && args.messages !== null) {
          if (this.imported.has('messages')) doneBefore = true
          else {
            for (const [p, list] of Object.entries(args.messages as Record<string, unknown[]>)) {
              for (const m of list) this.messages.push({ seq: ++this.seq, peer: p, message: m as Record<string, unknown> })
              messages += list.length
            }
            this.imported.add('messages')
          }
        }
        return { conversations, messages, doneBefore }
      }
      case 'history:waiting': {
        const senders = Array.isArray(args.senders) ? (args.senders as string[]) : undefined
        const after = typeof args.after === 'number' ? args.after : 0
        const found = this.pending.filter((p) => p.seq > after && (senders === undefined || senders.includes(p.sender)))
        return found.slice(0, typeof args.limit === 'number' ? args.limit : undefined).map((p) => ({ ...p }))
      }
      case 'history:add_received':
        return (args.received as Array<{ seq: number; peer: string; messageId: string; message: Record<string, unknown> }>).map((f) => {
          const index = this.pending.findIndex((p) => p.seq === f.seq)
          if (index < 0) return false
          this.pending.splice(index, 1)
          // A relay's repeat of a sender's message id leaves the waiting list only.
          const key = JSON.stringify([f.message.from, f.messageId])
          if (this.envelopeIds.has(key)) return false
          this.envelopeIds.add(key)
          this.append(f.peer, { ...f.message, receivedAt: Date.now() })
          return true
        })
      case 'history:drop': {
        const index = this.pending.findIndex((p) => p.seq === args.seq)
        if (index >= 0) this.pending.splice(index, 1)
        return index >= 0
      }
      default:
        throw `Command ${command} not found`
    }
  }
}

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
  readonly history = new FakeHistory()
  /** The relay origins the host was last given. */
  relayOrigins: string[] | undefined
  /** Store file paths by resource id (index + 1). */
  private readonly storePaths: string[] = []

  async invoke(command: string, args: HostArgs = {}): Promise<unknown> {
    this.calls.push({ command, args })
    // Answer on a later turn, as the real bridge does.
    await Promise.resolve()
    const failure = this.failures.get(command)
    if (failure !== undefined) throw failure
    const handler = this.handlers.get(command)
    if (handler !== undefined) {
      const answer: unknown = await handler(args)
      // The host keeps what a relay handed over before the page sees it.
      if (command === 'poll_envelopes' && Array.isArray(answer)) this.history.keep(answer)
      return answer
    }
    if (command.startsWith('history:')) return this.history.handle(command, args)
    return this.builtIn(command, args)
  }

  commands(): string[] {
    return this.calls.map((c) => c.command)
  }

  private file(rid: unknown): Record<string, unknown> {
    const path = this.storePaths[Number(rid) - 1]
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
        if (!this.storePaths.includes(path)) this.storePaths.push(path)
        return this.storePaths.indexOf(path) + 1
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
        this.saved.push(this.storePaths[Number(args.rid) - 1] ?? '')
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
