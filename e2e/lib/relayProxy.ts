// A small TCP proxy in front of a real relay, counting the requests of each
// type. With `version1Only` it answers a version-2 poll the way a relay that
// knows only the first version of the exchange answers any request it does
// not know, and passes everything else on: such a relay, made of the real one.

import { connect, createServer, type Socket } from 'node:net'

export interface RelayProxy {
  readonly port: number
  readonly origin: string
  /** Requests seen, by their type. */
  readonly counts: Map<string, number>
  /** Where requests go from now on. */
  target: number
  close(): Promise<void>
}

const UNKNOWN = `${JSON.stringify({ type: 'error', data: { message: 'Unknown request type' } })}\n`

/** A proxy on a free loopback port, passing requests on to `target`. */
export function relayProxy(target: number, options: { version1Only?: boolean } = {}): Promise<RelayProxy> {
  const open = new Set<Socket>()
  const counts = new Map<string, number>()
  const server = createServer((client) => {
    open.add(client)
    client.on('close', () => open.delete(client))
    client.on('error', () => client.destroy())
    let head = Buffer.alloc(0)
    const firstLine = (chunk: Buffer): void => {
      head = Buffer.concat([head, chunk])
      const end = head.indexOf(0x0a)
      if (end < 0) return
      client.off('data', firstLine)
      client.pause()
      let type = '?'
      try {
        type = String((JSON.parse(head.subarray(0, end).toString('utf8')) as { type?: unknown }).type)
      } catch {
        // passed on as it is: the relay says what is wrong with it
      }
      counts.set(type, (counts.get(type) ?? 0) + 1)
      if (options.version1Only === true && type === 'pollEnvelopesV2') {
        client.end(UNKNOWN)
        return
      }
      const relay = connect({ host: '127.0.0.1', port: proxy.target }, () => {
        relay.write(head)
        client.pipe(relay)
        relay.pipe(client)
        client.resume()
      })
      open.add(relay)
      relay.on('close', () => {
        open.delete(relay)
        client.end()
      })
      relay.on('error', () => client.destroy())
    }
    client.on('data', firstLine)
  })
  const proxy: RelayProxy = {
    port: 0,
    origin: '',
    counts,
    target,
    close: () =>
      new Promise<void>((resolve) => {
        for (const socket of open) socket.destroy()
        server.close(() => resolve())
      }),
  }
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      if (address === null || typeof address === 'string') throw new Error('relay proxy: no port')
      Object.assign(proxy, { port: address.port, origin: `127.0.0.1:${address.port}` })
      resolve(proxy)
    })
  })
}
