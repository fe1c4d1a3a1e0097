// The desktop around the window, for the notification tests: a stand-in
// notification service on the session bus that records what it is asked
// (and the launcher counts it sees), and the window's title as X shows it.

import { spawn, execFileSync, type ChildProcess } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { eventually, ROOT } from '../lib/app'

export interface Recorded {
  call?: 'Notify' | 'Close'
  signal?: 'LauncherEntry'
  ready?: boolean
  id?: number
  replaces?: number
  summary?: string
  body?: string
  actions?: string[]
  count?: number
  visible?: boolean
  uri?: string
  pid?: number
}

export class NotificationService {
  private constructor(
    private readonly process: ChildProcess,
    private readonly record: string,
  ) {}

  static async start(record: string): Promise<NotificationService> {
    const script = join(ROOT, 'e2e/notify/notification-service.py')
    const child = spawn('/usr/bin/python3', [script, record], { stdio: ['ignore', 'inherit', 'inherit'] })
    const service = new NotificationService(child, record)
    await eventually(() => service.entries(), (e) => e.some((r) => r.ready === true), 'the notification service')
    return service
  }

  entries(): Recorded[] {
    if (!existsSync(this.record)) return []
    return readFileSync(this.record, 'utf8')
      .split('\n')
      .filter((line) => line !== '')
      .map((line) => JSON.parse(line) as Recorded)
  }

  /** The notifications shown by the processes `pids`. */
  notices(pids: Set<number>): Recorded[] {
    return this.entries().filter((e) => e.call === 'Notify' && e.pid !== undefined && pids.has(e.pid))
  }

  launcherCounts(pids: Set<number>): number[] {
    return this.entries()
      .filter((e) => e.signal === 'LauncherEntry' && e.pid !== undefined && pids.has(e.pid))
      .map((e) => e.count ?? -1)
  }

  /** A click on the notification `id`, as the desktop reports it. */
  invoke(id: number, action = 'default'): void {
    execFileSync('gdbus', [
      'call', '--session', '--dest', 'org.freedesktop.Notifications', '--object-path', '/org/freedesktop/Notifications',
      '--method', 'org.vorn.tests.NotificationService.Invoke', String(id), action,
    ])
  }

  async stop(): Promise<void> {
    if (this.process.exitCode !== null) return
    const ended = new Promise((resolve) => this.process.once('exit', resolve))
    this.process.kill()
    await ended
  }
}

/** The titles of the top-level X windows whose title starts with "Vorn". */
export function windowTitles(): string[] {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' })
  return [...tree.matchAll(/^\s+0x[0-9a-f]+ "(Vorn[^"]*)"/gm)].map((m) => m[1] ?? '')
}
