// A real vorn-relay on two free loopback ports, for the end-to-end suites.

import { spawn, type ChildProcess } from 'node:child_process'
import { createInterface } from 'node:readline'

export interface RunningRelay {
  relay: ChildProcess
  ports: number[]
  /** Stops the relay and waits for it to end. */
  stop(): Promise<void>
}

/** `options` are further command-line options, such as a poll batch size;
 *  `ports` the two to listen on (free ones when not given), so that a relay
 *  stopped and started again answers where it did. */
export function startRelay(program: string, db: string, options: string[] = [], ports: [number, number] = [0, 0]): Promise<RunningRelay> {
  const listen = ports.flatMap((port) => ['--listen', `127.0.0.1:${port}`])
  const relay = spawn(program, [...listen, '--db', db, ...options], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const ended = new Promise<void>((resolve) => relay.once('exit', () => resolve()))
  const stop = async () => {
    if (relay.exitCode === null && relay.signalCode === null) relay.kill()
    await ended
  }
  return new Promise((resolve, reject) => {
    const ports: number[] = []
    const timer = setTimeout(() => reject(new Error('vorn-relay did not report two ports')), 15000)
    relay.once('exit', (code) => reject(new Error(`vorn-relay exited with ${String(code)}`)))
    createInterface({ input: relay.stdout! }).on('line', (line) => {
      const match = /^vorn-relay listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim())
      if (match?.[1] === undefined) return
      ports.push(Number(match[1]))
      if (ports.length === 2) {
        clearTimeout(timer)
        resolve({ relay, ports, stop })
      }
    })
  })
}
